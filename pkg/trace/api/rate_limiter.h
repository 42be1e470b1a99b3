// The receiver's defences: the decaying keep-rate admission of trace
// payloads, and the rule the watchdog uses to move its target rate from
// memory and CPU use.
//
//   api::rateLimiter rl;                       // target 1: admits everything
//   if (!rl.Permits(n)) ...                    // refused whole
//   rl.SetTargetRate(api::computeRateLimitingRate(max, cur, rl.RealRate()));
#pragma once

#include <chrono>
#include <cstdint>

#include "pkg/trace/info/info.h"
#include "pkg/util/chan.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::trace::api {

class rateLimiter {
 public:
  rateLimiter() = default;
  // Whether a payload of n traces is admitted (always for n <= 0).
  bool Permits(int64_t n) EXCLUDES(mu_);
  double RealRate() const EXCLUDES(mu_);
  double TargetRate() const EXCLUDES(mu_);
  void SetTargetRate(double r) EXCLUDES(mu_);
  bool Active() const EXCLUDES(mu_);
  info::RateLimiterStats Stats() const EXCLUDES(mu_);
  // One decay step: the recent counts divided by the decay factor.
  void decayScore() EXCLUDES(mu_);
  // Publishes once, then decays every period until Stop.
  void Run();
  void Stop();

  static constexpr std::chrono::seconds kDecayPeriod{5};
  static constexpr double kDecayFactor = 1.125;

 private:
  double realRateLocked() const REQUIRES(mu_);

  mutable util::Mutex mu_;
  info::RateLimiterStats stats_ GUARDED_BY(mu_);
  util::Chan<util::Signal> exit_;
};

// The target rate that would bring `current` use down to `max`, moved
// half-way and floored at 0.05; 1 when no limiting is needed.
double computeRateLimitingRate(double max, double current, double rate);

}  // namespace kelvane::trace::api
