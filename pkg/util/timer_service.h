// Periodic and one-shot callbacks (janitors, pollers, heartbeats, retry
// tickers) served by a few shared threads instead of a thread each.
//
//   util::TimerTask janitor = util::Timers().Every(clock, std::chrono::minutes(5), [this] { Purge(); });
//   ...
//   janitor.Stop();   // waits for a call in progress; never fires again
//
// With the real clock, a due callback runs on one of the service's threads
// (named "timers"; the first starts on first use, more start, up to a
// small limit, only while every one is held up in a callback that blocks).
// With any other clock (a util::FakeClock in tests) it runs on the thread
// that moves the clock (FakeClock::Add), in time order, like AfterFunc.
//
// A periodic task keeps its phase: the next call is due one period after
// the last one was due; calls missed while one ran long are skipped, not
// run back to back. One task never runs two calls at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "pkg/util/clock.h"
#include "pkg/util/duration.h"

namespace kelvane::util {

namespace detail {
struct TimerTaskState;
class TimerPool;
}  // namespace detail

// A scheduled callback. Destroying it stops it.
class TimerTask {
 public:
  TimerTask() = default;
  TimerTask(TimerTask&&) noexcept = default;
  TimerTask& operator=(TimerTask&& other) noexcept;
  ~TimerTask();

  // After Stop returns the callback is not running (unless Stop was called
  // from inside it) and is never called again.
  void Stop();
  // True until stopped; a one-shot task also ends once it has run.
  bool Active() const;
  explicit operator bool() const { return s_ != nullptr; }

 private:
  friend class TimerService;
  explicit TimerTask(std::shared_ptr<detail::TimerTaskState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::TimerTaskState> s_;
};

class TimerService {
 public:
  // Callbacks run on up to `maxThreads` threads named `name`.
  explicit TimerService(std::string name = "timers", size_t maxThreads = 4);
  // Joins the threads; tasks still scheduled never fire again.
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Calls `fn` every `period`, first after `first`. A period of zero or
  // less calls it once.
  [[nodiscard]] TimerTask Every(Clock& clock, Duration first, Duration period, std::function<void()> fn);
  [[nodiscard]] TimerTask Every(Clock& clock, Duration period, std::function<void()> fn) {
    return Every(clock, period, period, std::move(fn));
  }
  // Calls `fn` once, after `d`.
  [[nodiscard]] TimerTask After(Clock& clock, Duration d, std::function<void()> fn) {
    return Every(clock, d, Duration::zero(), std::move(fn));
  }

  // Threads started so far.
  size_t Threads() const;

 private:
  std::shared_ptr<detail::TimerPool> pool_;
};

// The process-wide service (never destroyed: tasks may be stopped while the
// process exits).
TimerService& Timers();

}  // namespace kelvane::util
