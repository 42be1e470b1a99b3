// The competing for a lock kept in the annotation
// "control-plane.alpha.kubernetes.io/leader" of a ConfigMap: the common
// leader-election record (holderIdentity, leaseDurationSeconds,
// acquireTime, renewTime, leaderTransitions).
//
// A candidate takes the lock only when the record it reads has stayed
// unchanged for a whole lease on its own clock (or is free or its own);
// each take and renewal is an update carrying the resource version read,
// so that of two writers one gets "Conflict" and loses. A leader that has
// not renewed for the renew deadline stops leading before anyone else may
// take over (renew deadline < lease).
//
//   Elector e(client, "kelvane", "zephrel-leader-election", "node-a", {60s, 30s, 15s}, callbacks);
//   e.Run(ctx);     // returns when this candidate stops leading, or ctx ends
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/util/clock.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/kubernetes/apiserver/kubeclient.h"

namespace kelvane::leaderelection {

inline constexpr const char* kLeaderAnnotation = "control-plane.alpha.kubernetes.io/leader";

struct LeaderElectionRecord {
  std::string holderIdentity;
  int64_t leaseDurationSeconds = 0;
  std::string acquireTime;  // RFC 3339
  std::string renewTime;
  int64_t leaderTransitions = 0;

  std::string ToJSON() const;
  static std::expected<LeaderElectionRecord, util::Error> Parse(std::string_view text);
};

struct Timings {
  util::Duration leaseDuration;
  util::Duration renewDeadline;
  util::Duration retryPeriod;
};

struct Callbacks {
  std::function<void()> onStartedLeading;
  std::function<void()> onStoppedLeading;
  std::function<void(const std::string& identity)> onNewLeader;
};

class Elector {
 public:
  Elector(std::shared_ptr<apiserver::Client> client, std::string ns, std::string name, std::string identity,
          Timings timings, Callbacks callbacks);
  // Competes until leading, leads until a renewal fails for the renew
  // deadline (or ctx ends), then calls onStoppedLeading and returns.
  void Run(const util::Context& ctx);
  // One try to take or renew the lock (exposed for the tests).
  bool tryAcquireOrRenew();
  bool IsLeader() const;

 private:
  void observe(const std::string& holder);

  std::shared_ptr<apiserver::Client> client_;
  const std::string ns_, name_, identity_;
  const Timings t_;
  const Callbacks cb_;
  std::string observedRaw_;
  std::chrono::steady_clock::time_point observedTime_{};
  std::string reportedLeader_;
  bool leading_ = false;
  util::Context ctx_;  // of the current Run: its end cuts the requests short
};

}  // namespace kelvane::leaderelection
