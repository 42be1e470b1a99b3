#include "cmd/agent/app/container_runtimes.h"

#include <mutex>

#include "pkg/config/container_roots.h"
#include "pkg/config/keys.h"
#include "pkg/diagnose/diagnosis/diagnosis.h"
#include "pkg/metadata/host/host.h"
#include "pkg/util/containerd/containerd.h"
#include "pkg/util/containers/collectors/collectors.h"
#include "pkg/util/containers/model.h"
#include "pkg/util/containers/providers/cgroups/cgroups.h"
#include "pkg/util/containers/v2/metrics/containerd/containerd.h"
#include "pkg/util/containers/v2/metrics/docker/docker.h"
#include "pkg/util/containers/v2/metrics/ecsfargate/ecsfargate.h"
#include "pkg/util/docker/docker.h"
#include "pkg/util/docker/network.h"

namespace kelvane::agent::app {

namespace {

// The host's folders the container readers take, from the configuration
// (read at their first use: they are registered before it is loaded).
containers::cgroups::Roots ConfiguredRoots() { return config::ContainerRoots(config::Global()); }

}  // namespace

void RegisterContainerRuntimes() {
  static std::once_flag once;
  std::call_once(once, [] {
    diagnosis::Register("Docker availability", &docker::Diagnose);
    diagnosis::Register("Containerd availability", &containerd::Diagnose);
    metadata::host::RegisterContainerMetadataProvider("docker", &docker::GetMetadata);
    metadata::host::UpdateSources([](metadata::host::Sources& s) { s.dockerTags = &docker::GetTags; });
    containers::collectors::RegisterDockerCollector();
    containers::collectors::RegisterKubeletCollector();
    containers::metrics::docker::Register(&ConfiguredRoots);
    containers::metrics::containerd::Register(&ConfiguredRoots);
    // Amazon ECS: the Fargate task's listener, listing and metrics.
    containers::collectors::RegisterECSFargateCollector();
    containers::metrics::ecsfargate::Register();
  });
}

}  // namespace kelvane::agent::app
