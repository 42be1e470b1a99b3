// The tag collector of Cloud Foundry cells.
#include "pkg/setup/setup.h"
#include "pkg/tagger/collectors/garden/garden.h"

namespace kelvane::setup {

template <>
void InstallService<Service::kCloudFoundryTags>() {
  tagger::collectors::RegisterGardenCollector();
}

}  // namespace kelvane::setup
