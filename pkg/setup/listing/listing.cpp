// The container listing's cgroup figures and processes over the host's
// folders the configuration names, and the Cloud Foundry cell's containers.
#include <mutex>

#include "pkg/config/container_roots.h"
#include "pkg/config/keys.h"
#include "pkg/setup/setup.h"
#include "pkg/util/containers/collectors/collectors.h"
#include "pkg/util/containers/model.h"
#include "pkg/util/containers/providers/cgroups/cgroups.h"

namespace kelvane::setup {
namespace {

// Read at their first use: they are registered before the configuration
// is loaded.
containers::cgroups::Roots ConfiguredRoots() { return config::ContainerRoots(config::Global()); }

}  // namespace

template <>
void InstallService<Service::kCloudFoundryContainers>() {
  static std::once_flag once;
  std::call_once(once, [] {
    containers::Register(std::make_shared<containers::cgroups::Provider>(nullptr, &ConfiguredRoots));
    containers::collectors::RegisterCFCollector();
  });
}

}  // namespace kelvane::setup
