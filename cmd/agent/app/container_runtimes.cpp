#include "cmd/agent/app/container_runtimes.h"

#include <mutex>

#include "pkg/config/container_roots.h"
#include "pkg/config/keys.h"
#include "pkg/diagnose/diagnosis/diagnosis.h"
#include "pkg/metadata/host/host.h"
#include "pkg/tagger/collectors/garden/garden.h"
#include "pkg/util/agentutil/agentutil.h"
#include "pkg/util/containerd/containerd.h"
#include "pkg/util/containers/collectors/collectors.h"
#include "pkg/util/containers/model.h"
#include "pkg/util/containers/providers/cgroups/cgroups.h"
#include "pkg/util/containers/v2/metrics/containerd/containerd.h"
#include "pkg/util/containers/v2/metrics/docker/docker.h"
#include "pkg/util/containers/v2/metrics/ecsfargate/ecsfargate.h"
#include "pkg/util/docker/docker.h"
#include "pkg/util/docker/hostname.h"
#include "pkg/util/docker/network.h"
#include "pkg/util/ecs/metadata/metadata.h"
#include "pkg/workloadmeta/collectors/containerd/containerd.h"
#include "pkg/workloadmeta/collectors/docker/docker.h"
#include "pkg/workloadmeta/collectors/ecs/ecs.h"

namespace kelvane::agent::app {

namespace {

// The host's folders the container readers take, from the configuration
// (read at their first use: they are registered before it is loaded).
containers::cgroups::Roots ConfiguredRoots() { return config::ContainerRoots(config::Global()); }

class DockerUTSMode final : public agentutil::UTSModeSource {
 public:
  std::expected<std::string, util::Error> GetAgentContainerUTSMode(const util::Context& ctx) override {
    return docker::GetAgentContainerUTSMode(ctx);
  }
};
}  // namespace

void RegisterContainerRuntimes() {
  static std::once_flag once;
  std::call_once(once, [] {
    containers::Register(std::make_shared<containers::cgroups::Provider>(nullptr, &ConfiguredRoots));
    diagnosis::Register("Docker availability", &docker::Diagnose);
    diagnosis::Register("Containerd availability", &containerd::Diagnose);
    metadata::host::RegisterContainerMetadataProvider("docker", &docker::GetMetadata);
    metadata::host::UpdateSources([](metadata::host::Sources& s) { s.dockerTags = &docker::GetTags; });
    docker::SetHostnameImpl(&docker::EngineHostname);
    agentutil::SetUTSModeSource(std::make_shared<DockerUTSMode>());
    workloadmeta::collectors::docker::Register();
    workloadmeta::collectors::containerd::Register();
    containers::collectors::RegisterDockerCollector();
    containers::collectors::RegisterKubeletCollector();
    containers::metrics::docker::Register(&ConfiguredRoots);
    containers::metrics::containerd::Register(&ConfiguredRoots);
    // Amazon ECS: the tasks, the Fargate task's listener, listing and metrics.
    workloadmeta::collectors::ecs::Register();
    ecs::metadata::SetAgentContainerURLsSource(&docker::ECSAgentContainerURLs);
    containers::collectors::RegisterECSFargateCollector();
    containers::metrics::ecsfargate::Register();
    // Cloud Foundry: the Garden containers' tags and listing.
    tagger::collectors::RegisterGardenCollector();
    containers::collectors::RegisterCFCollector();
  });
}

}  // namespace kelvane::agent::app
