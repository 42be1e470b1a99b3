// The container listener ("container"): one service per Docker or
// containerd container the workload store knows, with the container's AD
// identifiers (its entity name and image names, or the one its
// "com.kelvane.ad.check.id" label asks for), the check names of its labels,
// its addresses, ports, PID and host name. What container listeners share
// is here too: the identifiers of a container and its check names.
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

#include "pkg/autodiscovery/listeners/workloadmeta_listener.h"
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

// The service of one container, or null when the global filter excludes
// it or it stopped more than `container_exclude_stopped_age` hours ago.
std::shared_ptr<WorkloadService> createContainerService(const workloadmeta::Container& c,
                                                        const ContainerFilters& filters, workloadmeta::Store& store);

std::expected<ServiceListenerPtr, util::Error> NewContainerListener(workloadmeta::Store& store);

// Registers "container" over the process-wide store; idempotent.
void RegisterContainerListener();

}  // namespace kelvane::listeners
