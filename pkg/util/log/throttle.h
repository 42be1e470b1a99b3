// The gate of a line that a client can trigger: logged at most once an
// interval (a minute unless told), whichever thread finds the interval over
// claims it. The checks it turns down are counted, and the check that is
// due says how many, so that the line can account for them.
//
//   log::Throttle refusedLog;  // a member beside the count
//   refused++;
//   if (refusedLog.Due()) log::Warnf("refused a client (%d so far)", refused.load());
//
//   if (const auto due = truncationLog.Due()) {
//     log::Warnf("a datagram was cut (%d more not logged)", due.turnedDown);
//   }
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace kelvane::log {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  // A check's answer: whether the line is due, and with a due one, how many
  // checks were turned down since the line before.
  struct Verdict {
    bool due = false;
    uint64_t turnedDown = 0;
    explicit operator bool() const { return due; }
  };

  explicit Throttle(Clock::duration interval = std::chrono::minutes(1)) : interval_(interval.count()) {}

  // Due once an interval at most (the first call's included): the caller
  // logs its line. A check turned down is counted.
  Verdict Due(Clock::time_point now = Clock::now()) {
    const int64_t t = now.time_since_epoch().count();
    int64_t last = last_.load(std::memory_order_relaxed);
    if ((last == kNever || t - last >= interval_) &&
        last_.compare_exchange_strong(last, t, std::memory_order_relaxed)) {
      return {true, turnedDown_.exchange(0, std::memory_order_relaxed)};
    }
    turnedDown_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  // Due whatever the interval (something changed that is logged at once);
  // the interval starts again at `now`.
  Verdict Claim(Clock::time_point now = Clock::now()) {
    last_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    return {true, turnedDown_.exchange(0, std::memory_order_relaxed)};
  }

  // The checks turned down since the last due one, and the same, taken
  // (for a line of its own that says how many, at the interval's end).
  uint64_t TurnedDown() const { return turnedDown_.load(std::memory_order_relaxed); }
  uint64_t TakeTurnedDown() { return turnedDown_.exchange(0, std::memory_order_relaxed); }
  // When the interval of the last due check ends; none before the first.
  std::optional<Clock::time_point> IntervalEnd() const {
    const int64_t last = last_.load(std::memory_order_relaxed);
    if (last == kNever) return std::nullopt;
    return Clock::time_point(Clock::duration(last + interval_));
  }

 private:
  static constexpr int64_t kNever = INT64_MIN;
  const int64_t interval_;  // in Clock ticks
  std::atomic<int64_t> last_{kNever};
  std::atomic<uint64_t> turnedDown_{0};
};

}  // namespace kelvane::log
