// One leader among the agents of a cluster, through the ConfigMap
// "zephrel-leader-election" of the resources namespace. The process-wide
// engine is made on first use and initialised behind the retrier
// "leaderElection"; its one election task competes for the rest of the
// process's life and publishes the gauge leader_election_is_leader.
//
//   auto le = leaderelection::GetLeaderEngine();
//   if (!le) return le.error();
//   if (auto err = (*le)->EnsureLeaderElectionRuns()) return err;
//   if (!(*le)->IsLeader()) return apiserver::NotLeaderError();
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/chan.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"
#include "pkg/util/kubernetes/apiserver/kubeclient.h"
#include "pkg/util/kubernetes/apiserver/leaderelection/elector.h"
#include "pkg/util/mutex.h"
#include "pkg/util/retry/retry.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::telemetry {
class Gauge;
}

namespace kelvane::leaderelection {

inline constexpr const char* kLeaseName = "zephrel-leader-election";

class LeaderEngine {
 public:
  LeaderEngine();
  ~LeaderEngine();

  retry::Retrier initRetry;
  std::string HolderIdentity;
  util::Duration LeaseDuration{};
  std::string LeaseName = kLeaseName;
  std::string LeaderNamespace;
  std::string ServiceName;

  util::Error EnsureLeaderElectionRuns();
  void StartLeaderElectionRun();
  std::string GetLeader() const;
  bool IsLeader() const { return GetLeader() == HolderIdentity; }
  std::shared_ptr<util::Chan<util::Signal>> Subscribe();
  void Stop();

  // The attempt of the retrier (exposed for the tests).
  util::Error init();
  // lease, renew deadline, retry period.
  Timings timings() const;
  std::expected<std::pair<std::string, apiserver::Object>, util::Error> getCurrentLeader();
  void reportLeaderMetric(bool isLeader);

 private:
  util::Error newElection();
  void runLeaderElection();
  void updateLeaderIdentity(const std::string& id);
  void notify();

  std::shared_ptr<apiserver::Client> coreClient_;
  std::shared_ptr<telemetry::Gauge> leaderMetric_;
  std::unique_ptr<Elector> leaderElector_;
  util::Mutex m_;  // running_, the wait of EnsureLeaderElectionRuns, subscribers_
  bool running_ GUARDED_BY(m_) = false;
  std::vector<std::shared_ptr<util::Chan<util::Signal>>> subscribers_ GUARDED_BY(m_);
  util::Mutex runMu_;  // the election task's start and stop
  bool started_ GUARDED_BY(runMu_) = false;
  bool stopped_ GUARDED_BY(runMu_) = false;
  std::thread election_ GUARDED_BY(runMu_);
  util::CancelFunc stop_ GUARDED_BY(runMu_);
  mutable util::SharedMutex leaderIdentityMutex_;
  std::string leaderIdentity_ GUARDED_BY(leaderIdentityMutex_);
};

std::expected<LeaderEngine*, util::Error> GetCustomLeaderEngine(const std::string& holderIdentity,
                                                                util::Duration ttl);
std::expected<LeaderEngine*, util::Error> GetLeaderEngine();
// Ends the election task of the process-wide engine, if one runs (the
// agent's stop); the lock is not released.
void StopLeaderElection();

// The lease of `leader_lease_duration` (below 1: 60 s).
util::Duration LeaseFromConfig();

}  // namespace kelvane::leaderelection
