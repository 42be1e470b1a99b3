// The container-runtime and kubelet host-name sources, with the engine's
// client behind the "docker" provider and the agent container's UTS mode.
#include <mutex>

#include "pkg/setup/setup.h"
#include "pkg/util/agentutil/agentutil.h"
#include "pkg/util/docker/docker.h"
#include "pkg/util/docker/hostname.h"
#include "pkg/util/docker/network.h"
#include "pkg/util/hostname/sources/sources.h"

namespace kelvane::setup {
namespace {

class DockerUTSMode final : public agentutil::UTSModeSource {
 public:
  std::expected<std::string, util::Error> GetAgentContainerUTSMode(const util::Context& ctx) override {
    return docker::GetAgentContainerUTSMode(ctx);
  }
};

}  // namespace

template <>
void InstallService<Service::kContainerHostname>() {
  static std::once_flag once;
  std::call_once(once, [] {
    hostname::sources::RegisterContainers();
    docker::SetHostnameImpl(&docker::EngineHostname);
    agentutil::SetUTSModeSource(std::make_shared<DockerUTSMode>());
  });
}

}  // namespace kelvane::setup
