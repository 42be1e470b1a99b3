// The built-in check "orchestrator": every 10 seconds, on the elected
// leader (or a cluster-check runner told to skip the election), snapshots
// of the collected Kubernetes kinds from informer caches, handed to the
// sender as orchestrator payload messages.
//
//   orchestrator::RegisterOrchestratorCheck();    // once, before configurations load
//
// conf.d/orchestrator.d/conf.yaml:
//   instances:
//     - skip_leader_election: true
//       collectors: [deployments, pods, nodes]
#pragma once

#include <memory>

#include "pkg/collector/check/check.h"

namespace kelvane::collector::corechecks::cluster::orchestrator {

inline constexpr const char* kCheckName = "orchestrator";

// The factory the catalog holds.
check::CheckPtr OrchestratorFactory();
void RegisterOrchestratorCheck();

}  // namespace kelvane::collector::corechecks::cluster::orchestrator
