// The container listener ("container"): one service per Docker or
// containerd container the workload store knows, with the container's AD
// identifiers (its entity name and image names, or the one its
// "com.kelvane.ad.check.id" label asks for), the check names of its labels,
// its addresses, ports, PID and host name. What container listeners share
// is here too: the identifiers of a container, its check names and the
// three container filters.
//
//   auto l = listeners::NewContainerListener(workloadmeta::GetGlobalStore());  // or why not
//   (*l)->Listen(&newServices, &delServices);
//   ...
//   (*l)->Stop();        // also while the task waits to hand over a service
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/autodiscovery/listeners/service.h"
#include "pkg/util/containers/filter.h"
#include "pkg/workloadmeta/store.h"

namespace kelvane::listeners {

// Container label prefixes: "<prefix>.check.id", "<prefix>.check_names";
// the container config provider reads its templates under the first.
inline constexpr std::string_view kADLabelPrefix = "com.kelvane.ad";
inline constexpr std::string_view kLegacyADLabelPrefix = "com.kelvane.sd";

// The AD identifiers of a container: the custom one of its labels, else the
// entity name (even empty), the image's long name and its short name.
std::vector<std::string> ComputeContainerServiceIDs(const std::string& entity, const std::string& image,
                                                    const std::map<std::string, std::string>& labels);

// The check names of "<prefix>.check_names"; nullopt when the label is
// absent; "Cannot parse check names: %v" when it is not a JSON array of strings.
std::expected<std::optional<std::vector<std::string>>, util::Error> getCheckNamesFromLabels(
    const std::map<std::string, std::string>& labels);

// The global, metrics and logs filters of one listener.
class containerFilters {
 public:
  // The filter types in order; the first that cannot be built is the error.
  static std::expected<containerFilters, util::Error> New();
  // False for any other filter type than the three.
  bool IsExcluded(std::string_view filterType, std::string_view name, std::string_view image,
                  std::string_view ns) const;

 private:
  std::shared_ptr<const containers::Filter> global_, metrics_, logs_;
};

// The service record of the workload listeners.
class ContainerService final : public Service {
 public:
  std::string entity;        // runtime://id
  std::string taggerEntity;  // container_id://id
  std::vector<std::string> adIdentifiers;
  std::optional<std::map<std::string, std::string>> hosts;
  std::vector<ContainerPort> ports;
  int64_t pid = 0;
  std::string hostname;
  int64_t creationTime = 1;
  bool ready = false;
  std::optional<std::vector<std::string>> checkNames;
  bool metricsExcluded = false;
  bool logsExcluded = false;

  std::expected<std::vector<std::string>, util::Error> GetADIdentifiers(const util::Context&) override {
    return adIdentifiers;
  }
  std::optional<std::vector<std::string>> GetCheckNames(const util::Context&) override { return checkNames; }
  int64_t GetCreationTime() const override { return creationTime; }
  std::string GetEntity() const override { return entity; }
  std::expected<std::string, util::Error> GetExtraConfig(std::string_view key) override;
  std::expected<std::string, util::Error> GetHostname(const util::Context&) override { return hostname; }
  std::expected<std::map<std::string, std::string>, util::Error> GetHosts(const util::Context&) override {
    return hosts.value_or(std::map<std::string, std::string>{});
  }
  std::expected<int64_t, util::Error> GetPid(const util::Context&) override { return pid; }
  std::expected<std::vector<ContainerPort>, util::Error> GetPorts(const util::Context&) override { return ports; }
  std::string GetTaggerEntity() const override { return taggerEntity; }
  std::expected<ServiceTags, util::Error> GetTags() override;
  bool HasFilter(std::string_view filter) const override;
  bool IsReady(const util::Context&) override { return ready; }

  // Same entity, hosts, ports, identifiers, check names, host name, PID,
  // creation time and readiness (tags, extra config and exclusions are not
  // compared).
  bool Equal(const ContainerService& o) const;
};

// The service of one container, or null when the global filter excludes
// it or it stopped more than `container_exclude_stopped_age` hours ago.
std::shared_ptr<ContainerService> createContainerService(const workloadmeta::Container& c,
                                                         const containerFilters& filters, workloadmeta::Store& store);

std::expected<ServiceListenerPtr, util::Error> NewContainerListener(workloadmeta::Store& store);

// Registers "container" over the process-wide store; idempotent.
void RegisterContainerListener();

}  // namespace kelvane::listeners
