/*
 * Admits or refuses whole trace payloads by comparing the share of recent traces kept with a
 * target rate. Permits feeds the counts, decayScore shrinks them, and mu_ guards them together
 * with the target. A separate function computes a new target from resource use.
 */
#include "pkg/trace/api/rate_limiter.h"

#include "pkg/util/clock.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"

namespace kelvane::trace::api {

bool rateLimiter::Permits(int64_t n) {
  if (n <= 0) return true;
  bool refuse = false;
  {
    util::MutexLock lock(mu_);
    const double r = realRateLocked();
    // The rate is taken before this payload is counted; one equal to the target still admits.
    refuse = r > stats_.TargetRate;
    if (refuse) stats_.RecentTracesDropped += static_cast<double>(n);
    stats_.RecentPayloadsSeen += 1;
    stats_.RecentTracesSeen += static_cast<double>(n);
  }
  // TargetRate() locks mu_ itself, so the block above must have released it.
  if (refuse) log::Debugf("Rate limiting at rate %.2f dropped payload with %d traces", TargetRate(), n);
  return !refuse;
}

double rateLimiter::realRateLocked() const {
  if (stats_.RecentTracesSeen > 0) return 1 - stats_.RecentTracesDropped / stats_.RecentTracesSeen;
  // With nothing seen, this equals the target, so Permits admits the first payload.
  return stats_.TargetRate;
}

double rateLimiter::RealRate() const {
  util::MutexLock lock(mu_);
  return realRateLocked();
}

double rateLimiter::TargetRate() const {
  util::MutexLock lock(mu_);
  return stats_.TargetRate;
}

void rateLimiter::SetTargetRate(double r) {
  util::MutexLock lock(mu_);
  stats_.TargetRate = r;
}

bool rateLimiter::Active() const {
  util::MutexLock lock(mu_);
  return stats_.RecentTracesSeen > 0;
}

info::RateLimiterStats rateLimiter::Stats() const {
  util::MutexLock lock(mu_);
  return stats_;
}

void rateLimiter::decayScore() {
  util::MutexLock lock(mu_);
  // Dividing seen and dropped alike keeps their ratio while newer payloads weigh more.
  stats_.RecentPayloadsSeen /= kDecayFactor;
  stats_.RecentTracesSeen /= kDecayFactor;
  stats_.RecentTracesDropped /= kDecayFactor;
}

void rateLimiter::Run() {
  info::UpdateRateLimiter(Stats());
  util::Ticker t = util::RealClock().NewTicker(kDecayPeriod);
  bool done = false;
  while (!done) {
    util::Select().Recv(t.C(), [&] { decayScore(); }).Recv(exit_, [&] { done = true; }).Wait();
  }
  t.Stop();
}

void rateLimiter::Stop() { exit_.Close(); }

double computeRateLimitingRate(double max, double current, double rate) {
  if (max <= 0 || current < 0 || rate < 0 || rate > 1) return 1;
  if (current == 0 || rate == 0) return 1;
  double n = max * rate / current;
  if (n >= 1) return 1;
  // A relative change under 15% keeps the rate: max 100, current 110, rate 1 gives d near -0.09.
  const double d = (n - rate) / rate;
  if (d > -0.15 && d < 0.15) return rate;
  n = (n + rate) / 2;
  return n < 0.05 ? 0.05 : n;
}

}  // namespace kelvane::trace::api
