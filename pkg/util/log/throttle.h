// The gate of a line that a client can trigger: logged at most once an
// interval (a minute unless told), whichever thread finds the interval over
// claims it; the callers count what the line stands for themselves.
//
//   log::Throttle refusedLog;  // a member beside the count
//   refused++;
//   if (refusedLog.Due()) log::Warnf("refused a client (%d so far)", refused.load());
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kelvane::log {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Throttle(Clock::duration interval = std::chrono::minutes(1)) : interval_(interval.count()) {}

  // True once an interval at most (the first call's included): the caller
  // logs its line.
  bool Due(Clock::time_point now = Clock::now()) {
    const int64_t t = now.time_since_epoch().count();
    int64_t last = last_.load(std::memory_order_relaxed);
    if (last != kNever && t - last < interval_) return false;
    return last_.compare_exchange_strong(last, t, std::memory_order_relaxed);
  }

 private:
  static constexpr int64_t kNever = INT64_MIN;
  const int64_t interval_;  // in Clock ticks
  std::atomic<int64_t> last_{kNever};
};

}  // namespace kelvane::log
