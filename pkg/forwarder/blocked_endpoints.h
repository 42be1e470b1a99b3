// The endpoint breaker shared by a domain's workers: after a failed attempt
// a target is kept away for a randomised, exponentially growing time, and
// recovers gradually after successes.
//
//   auto b = newBlockedEndpoints(config::Global());
//   if (b->isBlock(target)) ...; else if (failed) b->close(target); else b->recover(target);
#pragma once

#include <map>
#include <memory>
#include <string>

#include "pkg/util/backoff/backoff.h"
#include "pkg/util/clock.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::config {
class Config;
}

namespace kelvane::forwarder {

class blockedEndpoints {
 public:
  blockedEndpoints(backoff::Policy policy, util::Clock& clock) : backoffPolicy(std::move(policy)), clock_(clock) {}

  // Records a failure: the error count grows (up to MaxErrors) and the
  // target is blocked for the back-off of the new count.
  void close(const std::string& target) EXCLUDES(mu_);
  // Records a success: the count drops by RecoveryInterval (not below 0)
  // and the target is blocked for the back-off of the lowered count.
  void recover(const std::string& target) EXCLUDES(mu_);
  // Blocked while now is before the target's `until`.
  bool isBlock(const std::string& target) const EXCLUDES(mu_);

  // Tests: the target's error count and `until` (0 and the epoch when none).
  int errorCount(const std::string& target) const EXCLUDES(mu_);
  util::Time blockedUntil(const std::string& target) const EXCLUDES(mu_);

  const backoff::Policy backoffPolicy;

 private:
  struct block {
    int nbError = 0;
    util::Time until{};
  };
  util::Clock& clock_;
  mutable util::SharedMutex mu_;
  std::map<std::string, block, std::less<>> errorPerEndpoint_ GUARDED_BY(mu_);
};

// Reads and checks forwarder_backoff_factor, forwarder_backoff_base,
// forwarder_backoff_max, forwarder_recovery_interval and
// forwarder_recovery_reset, warning and falling back on invalid values.
std::shared_ptr<blockedEndpoints> newBlockedEndpoints(const config::Config& cfg,
                                                      util::Clock& clock = util::RealClock());

}  // namespace kelvane::forwarder
