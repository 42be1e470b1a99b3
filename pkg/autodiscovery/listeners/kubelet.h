// The kubelet listener ("kubelet"): one service per pod of the node and one
// per container of the pod, as the workload store learns them from the
// kubelet. Container services are children of their pod's service: a pod
// set again withdraws the container services it no longer yields, and the
// pod's unset withdraws them all.
//
//   auto l = listeners::NewKubeletListener(workloadmeta::GetGlobalStore());
//   (*l)->Listen(&newServices, &delServices);
//   ...
//   (*l)->Stop();
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/autodiscovery/listeners/workloadmeta_listener.h"
#include "pkg/workloadmeta/store.h"

namespace kelvane::listeners {

// Pod annotations read for check names: <prefix><AD identifier>.instances
// and .check_names, and the older form of both.
inline constexpr std::string_view kAgentAnnotationPrefix = "agent.kelvane.com/";
inline constexpr std::string_view kLegacyAnnotationPrefix = "service-discovery.kelvane.com/";
// <prefix><container name>.check.id: the container's custom AD identifier.
inline constexpr std::string_view kADAnnotationPrefix = "ad.kelvane.com/";

// The services of one pod set event: the containers' (children of the
// pod's, announced first) and the pod's own.
struct PodServices {
  IdentifiedService pod;
  std::vector<IdentifiedService> containers;
};
PodServices processPod(const workloadmeta::KubernetesPod& pod, workloadmeta::Store& store,
                       const ContainerFilters& filters, int64_t creationTime);

std::expected<std::vector<std::string>, util::Error> getCheckNamesFromAnnotations(
    const std::map<std::string, std::string>& annotations, const std::string& adIdentifier);

// Fails when the container filters cannot be built.
std::expected<ServiceListenerPtr, util::Error> NewKubeletListener(workloadmeta::Store& store);

// Registers "kubelet" over the process-wide store; idempotent.
void RegisterKubeletListener();

}  // namespace kelvane::listeners
