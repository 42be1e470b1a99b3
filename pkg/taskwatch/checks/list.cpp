#include "pkg/taskwatch/checks/list.h"

#include "pkg/taskwatch/checks/process.h"

namespace kelvane::taskwatch::checks {

std::vector<std::shared_ptr<Check>> All() {
  return {ProcessCheckInstance(), std::make_shared<RTProcessCheck>(), std::make_shared<ContainerCheck>(false),
          std::make_shared<ContainerCheck>(true)};
}

}  // namespace kelvane::taskwatch::checks
