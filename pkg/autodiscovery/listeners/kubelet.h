// The kubelet listener ("kubelet"): one service per pod of the node and one
// per container of the pod, as the workload store learns them from the
// kubelet. Container services are children of their pod's service: a pod
// set again withdraws the container services it no longer yields, and the
// pod's unset withdraws them all.
//
//   auto l = listeners::NewKubeletListener(workloadmeta::GetGlobalStore());
//   l->Listen(&newServices, &delServices);
//   ...
//   l->Stop();
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/autodiscovery/listeners/container_filters.h"
#include "pkg/autodiscovery/listeners/service.h"
#include "pkg/workloadmeta/store.h"

namespace kelvane::listeners {

// Pod annotations read for check names: <prefix><AD identifier>.instances
// and .check_names, and the older form of both.
inline constexpr std::string_view kAgentAnnotationPrefix = "agent.kelvane.com/";
inline constexpr std::string_view kLegacyAnnotationPrefix = "service-discovery.kelvane.com/";
// <prefix><container name>.check.id: the container's custom AD identifier.
inline constexpr std::string_view kADAnnotationPrefix = "ad.kelvane.com/";

// A service of a workload-store entity.
class WorkloadService final : public Service {
 public:
  std::string entity;
  std::string taggerEntity;
  std::vector<std::string> adIdentifiers;
  std::map<std::string, std::string> hosts;
  std::vector<ContainerPort> ports;
  std::optional<std::vector<std::string>> checkNames;
  std::map<std::string, std::string> extraConfig;
  int64_t creationTime = 0;
  bool ready = false;
  bool metricsExcluded = false;
  bool logsExcluded = false;

  std::expected<std::vector<std::string>, util::Error> GetADIdentifiers(const util::Context&) override {
    return adIdentifiers;
  }
  std::optional<std::vector<std::string>> GetCheckNames(const util::Context&) override { return checkNames; }
  int64_t GetCreationTime() const override { return creationTime; }
  std::string GetEntity() const override { return entity; }
  std::expected<std::string, util::Error> GetExtraConfig(std::string_view key) override;
  std::expected<std::string, util::Error> GetHostname(const util::Context&) override {
    return std::unexpected(ErrNotSupported());
  }
  std::expected<std::map<std::string, std::string>, util::Error> GetHosts(const util::Context&) override {
    return hosts;
  }
  std::expected<int64_t, util::Error> GetPid(const util::Context&) override {
    return std::unexpected(ErrNotSupported());
  }
  std::expected<std::vector<ContainerPort>, util::Error> GetPorts(const util::Context&) override { return ports; }
  std::string GetTaggerEntity() const override { return taggerEntity; }
  std::expected<ServiceTags, util::Error> GetTags() override;
  bool HasFilter(std::string_view filter) const override;
  bool IsReady(const util::Context&) override { return ready; }

  bool SameAs(const WorkloadService& o) const;
};

// The services of one pod set event (children first, the pod last).
struct PodServices {
  std::shared_ptr<WorkloadService> pod;
  std::vector<std::shared_ptr<WorkloadService>> containers;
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
