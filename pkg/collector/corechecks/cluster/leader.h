// What the cluster checks share: which agent of the cluster runs them.
//
//   auto [leader, err] = cluster::RunLeaderElection();
//   if (err == apiserver::NotLeaderError()) return {};  // another agent runs it
#pragma once

#include <string>

#include "pkg/util/error.h"

namespace kelvane::collector::corechecks::cluster {

struct LeaderElectionResult {
  std::string leader;  // the current leader's identity ("" on an engine error)
  util::Error err;     // apiserver::NotLeaderError() when another agent leads
};

// Makes sure the process-wide election runs (waiting up to 10 s for a first
// leader) and tells who leads.
[[nodiscard]] LeaderElectionResult RunLeaderElection();

}  // namespace kelvane::collector::corechecks::cluster
