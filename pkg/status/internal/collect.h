// Steps of the status collection, open to the package's tests.
//
//   nlohmann::json s = status::internal::ExpvarStats();   // the counter maps
//   s["endpointsInfos"] = status::internal::EndpointsInfos(cfg);
#pragma once

#include "pkg/util/nlohmann/json.h"

#include "pkg/config/config.h"
#include "pkg/sysinfo/host/host.h"

namespace kelvane::status::internal {

// "hostinfo": the host record read under `roots` (the host's roots,
// `config::ContainerRoots`, as the host metadata payload reads them), each
// fact that could be read (one that could not is left out).
nlohmann::json HostInfo(const sysinfo::host::Roots& roots);
// The published counter maps under their record keys.
nlohmann::json ExpvarStats();
// The "inventories" map reduced to check ID -> text entries.
nlohmann::json InventoriesByHash(const nlohmann::json& inventories);
// Destination -> API keys cut to their last 5 characters; null when the
// destinations cannot be resolved.
nlohmann::json EndpointsInfos(const config::Config& cfg);
// The logs status of a logs agent that does not run.
nlohmann::json EmptyLogsStatus();
// "fleetwardStatus": {"DetectionError"} when there is no client, else
// {"Endpoint"} with "Version" or "ConnectionError".
nlohmann::json FleetwardStatus();
// "filterErrors": the container filters' errors as the keys of an object.
nlohmann::json FilterErrors();

}  // namespace kelvane::status::internal
