// Time values and clocks. `Time` is wall-clock time with nanoseconds;
// components take a `Clock` so tests can drive time by hand.
//
//   util::Clock& clock = util::RealClock();      // or a util::FakeClock in tests
//   util::Ticker t = clock.NewTicker(std::chrono::seconds(15));
//   while (auto now = t.C().Recv()) { ... }
//
// Timers and tickers deliver on a channel of capacity 1: a ticker drops
// ticks a slow receiver has not taken yet. After Stop or Reset returns, no
// value from before that call is received. Destroying a Timer or Ticker
// stops it. Real timers share one scheduling thread; no thread per timer.
// An empty (default-made or moved-from) Timer or Ticker never fires.
//
// FakeClock moves only when a test calls Add or Set; due timers, tickers
// and AfterFunc functions then fire in time order on the caller's thread,
// and Now() reads the firing time while each fires. BlockUntil(n) lets a
// test wait until n timers/tickers/sleepers are registered, so tests never
// sleep to let a component reach its wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "pkg/util/chan.h"
#include "pkg/util/duration.h"

namespace kelvane::util {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current wall-clock time.
inline Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

namespace detail {
struct TimerEntry;
class FakeBackend;
}  // namespace detail

// A single event: C() receives the firing time once (unless stopped), or
// the function of AfterFunc runs (C() then never receives).
class Timer {
 public:
  Timer() = default;
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  ~Timer();

  Chan<Time>& C() const;
  // True when this call stopped a pending timer; false when it had already
  // fired or been stopped.
  bool Stop();
  // Re-arms the timer to fire `d` from now; true when it was still pending.
  bool Reset(Duration d);
  explicit operator bool() const { return e_ != nullptr; }

 private:
  friend class RealClockImpl;
  friend class FakeClock;
  explicit Timer(std::shared_ptr<detail::TimerEntry> e) : e_(std::move(e)) {}
  std::shared_ptr<detail::TimerEntry> e_;
};

// Ticks every period; C() has capacity 1, so a tick that finds the last
// one not yet taken is dropped. A period of zero or less never ticks.
class Ticker {
 public:
  Ticker() = default;
  Ticker(Ticker&&) noexcept = default;
  Ticker& operator=(Ticker&& other) noexcept;
  ~Ticker();

  Chan<Time>& C() const;
  void Stop();
  // New period, counted from now.
  void Reset(Duration period);
  explicit operator bool() const { return e_ != nullptr; }

 private:
  friend class RealClockImpl;
  friend class FakeClock;
  explicit Ticker(std::shared_ptr<detail::TimerEntry> e) : e_(std::move(e)) {}
  std::shared_ptr<detail::TimerEntry> e_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  virtual Ticker NewTicker(Duration period) = 0;
  virtual Timer NewTimer(Duration d) = 0;
  // Runs `fn` once `d` has passed (on the scheduling thread of the real
  // clock: keep it short; on the caller of Add/Set for a fake clock).
  virtual Timer AfterFunc(Duration d, std::function<void()> fn) = 0;
  // A channel that receives the time once `d` has passed.
  virtual std::shared_ptr<Chan<Time>> After(Duration d) = 0;
  virtual void Sleep(Duration d) = 0;

  Duration Since(Time t) const { return Now() - t; }
};

// The process-wide real clock.
Clock& RealClock();

class FakeClock final : public Clock {
 public:
  // Starts at 2021-01-01T00:00:00Z unless told otherwise.
  FakeClock();
  explicit FakeClock(Time start);
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  Time Now() const override;
  Ticker NewTicker(Duration period) override;
  Timer NewTimer(Duration d) override;
  Timer AfterFunc(Duration d, std::function<void()> fn) override;
  std::shared_ptr<Chan<Time>> After(Duration d) override;
  // Blocks until the fake time has been advanced past `d`.
  void Sleep(Duration d) override;

  // Moves time forward by `d`, firing everything that falls due, in order.
  // Add(0) fires what is already due.
  void Add(Duration d);
  // Moves time to `t`; a time in the past just sets the clock back.
  void Set(Time t);

  // Pending timers, tickers and sleepers.
  size_t Waiters() const;
  // Waits (in real time, at most `timeout`) until at least `n` timers,
  // tickers or sleepers are pending; false on time-out.
  bool BlockUntil(size_t n, Duration timeout = std::chrono::seconds(10)) const;

 private:
  std::shared_ptr<detail::FakeBackend> b_;
};

}  // namespace kelvane::util
