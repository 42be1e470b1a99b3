// The pace of a pipeline stage that drains its queue in batches (the
// processor, the stream sender, the auditor). A producer that hands values
// over one or a few at a time would wake the stage for each: the wake-up
// costs both threads more than the work. While values keep coming (the
// last drain was under `busyGap` ago) in small drains, the stage pauses
// briefly before it waits again, so that they gather in its queue and the
// producer finds it awake or sleeping without a waiter to wake; a large
// drain (the queue was filling) is followed by none, an idle stage by none.
//
//   message::DrainPacer pacer(/*smallBelow=*/64);
//   for (;;) {
//     pacer.Pause();                       // before waiting for the next batch
//     ... n = queue.RecvMany(batch, max) ...
//     pacer.Drained(n);
//   }
//
// The pause is a few hundred microseconds: a stop or a flush is never held
// up longer than that.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

namespace kelvane::logs::message {

class DrainPacer {
 public:
  static constexpr auto kPause = std::chrono::microseconds(500);
  static constexpr auto kBusyGap = std::chrono::milliseconds(1);

  explicit DrainPacer(size_t smallBelow, std::chrono::microseconds pause = kPause,
                      std::chrono::microseconds busyGap = kBusyGap)
      : smallBelow_(smallBelow), pause_(pause), busyGap_(busyGap) {}

  // Records a drain of `n` values.
  void Drained(size_t n) {
    const auto now = std::chrono::steady_clock::now();
    // The first drain has none before it (the clock's zero is the boot,
    // which may be moments ago).
    due_ = n < smallBelow_ && drained_ && now - lastDrain_ < busyGap_;
    lastDrain_ = now;
    drained_ = true;
  }
  // Whether the next Pause sleeps.
  bool Due() const { return due_; }
  // Sleeps when the last drain asked for it.
  void Pause() {
    if (!due_) return;
    due_ = false;
    std::this_thread::sleep_for(pause_);
  }

 private:
  const size_t smallBelow_;
  const std::chrono::microseconds pause_;
  const std::chrono::microseconds busyGap_;
  std::chrono::steady_clock::time_point lastDrain_{};
  bool drained_ = false;  // lastDrain_ is a drain's
  bool due_ = false;
};

}  // namespace kelvane::logs::message
