// The workload metadata store's collectors, and the tag collector over the
// store.
#include <mutex>

#include "pkg/setup/setup.h"
#include "pkg/tagger/collectors/workloadmeta/workloadmeta.h"
#include "pkg/util/docker/network.h"
#include "pkg/util/ecs/metadata/metadata.h"
#include "pkg/workloadmeta/collectors/containerd/containerd.h"
#include "pkg/workloadmeta/collectors/docker/docker.h"
#include "pkg/workloadmeta/collectors/ecs/ecs.h"
#include "pkg/workloadmeta/collectors/kubelet/kubelet.h"

namespace kelvane::setup {

template <>
void InstallService<Service::kWorkloadCollectors>() {
  static std::once_flag once;
  std::call_once(once, [] {
    workloadmeta::collectors::docker::Register();
    workloadmeta::collectors::containerd::Register();
    workloadmeta::collectors::kubelet::Register();
    // Amazon ECS: the tasks, found through the ECS agent's container.
    workloadmeta::collectors::ecs::Register();
    ecs::metadata::SetAgentContainerURLsSource(&docker::ECSAgentContainerURLs);
  });
}

template <>
void InstallService<Service::kWorkloadTags>() {
  tagger::collectors::RegisterWorkloadMetaCollector();
}

}  // namespace kelvane::setup
