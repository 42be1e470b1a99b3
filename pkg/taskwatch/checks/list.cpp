/*
 * Builds a new list on each call: the process check in it is the common instance, the other four
 * checks are created afresh.
 */
#include "pkg/taskwatch/checks/list.h"

#include "pkg/taskwatch/checks/connections.h"
#include "pkg/taskwatch/checks/process.h"

namespace kelvane::taskwatch::checks {

std::vector<std::shared_ptr<Check>> All() {
  return {ProcessCheckInstance(), std::make_shared<RTProcessCheck>(), std::make_shared<ContainerCheck>(false),
          std::make_shared<ContainerCheck>(true), std::make_shared<ConnectionsCheck>(ProcessCheckInstance())};
}

}  // namespace kelvane::taskwatch::checks
