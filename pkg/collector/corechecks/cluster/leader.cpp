/*
 * Starts the leader election if needed and reports who leads, with an empty error only when the
 * leader is this process's own identity.
 */
#include "pkg/collector/corechecks/cluster/leader.h"

#include <chrono>

#include "pkg/util/kubernetes/apiserver/apiserver.h"
#include "pkg/util/kubernetes/apiserver/leaderelection/leaderelection.h"

namespace kelvane::collector::corechecks::cluster {

LeaderElectionResult RunLeaderElection() {
  auto engine = leaderelection::GetCustomLeaderEngine("", std::chrono::seconds(60));
  if (!engine) return {"", engine.error()};
  if (auto err = (*engine)->EnsureLeaderElectionRuns()) return {"", err};
  std::string leader = (*engine)->GetLeader();
  // A follower gets the leader's name too, next to the error.
  if (leader == (*engine)->HolderIdentity) return {leader, {}};
  return {leader, apiserver::NotLeaderError()};
}

}  // namespace kelvane::collector::corechecks::cluster
