// When the readers of the packet queue (the statsd workers) run: none
// before the first list is queued, the first with it, one more each time a
// list queued finds more lists waiting than readers running (up to the
// pool's size), and a reader idle for a while ends unless it is the last
// one running. The senders' checks are one relaxed load each; the rest
// happens under a lock, only when a reader starts or ends.
//
//   ReaderDemand demand(workers, [&](size_t i) { tasks[i] = StartThread(...); });
//   buffer.SetReaderDemand(&demand);       // the sender: Queueing, Queued
//   ... in reader i, idle for a minute: if (demand.Park(i)) return;
//   demand.Stop();                         // no reader starts any more
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::zepstatsd::packets {

class ReaderDemand {
 public:
  // `start(i)` starts reader `i` (0 <= i < `readers`), one not running; it
  // is called with the demand's lock held, so it must not call back.
  ReaderDemand(size_t readers, std::function<void(size_t)> start);
  ReaderDemand(const ReaderDemand&) = delete;
  ReaderDemand& operator=(const ReaderDemand&) = delete;

  // Before a list is queued: starts the first reader, so a sender never
  // waits on a queue that nobody reads.
  void Queueing() {
    if (running_.load(std::memory_order_relaxed) == 0) Grow(0);
  }
  // After a list is queued, with the lists then waiting in the queue.
  void Queued(size_t waiting) {
    const size_t r = running_.load(std::memory_order_relaxed);
    if (r < readers_ && waiting > r) Grow(waiting);
  }
  // Reader `i`, idle for its idle time: true when it must end now (it is
  // counted out); false for the last reader running, which stays.
  bool Park(size_t i);
  // No reader starts after this.
  void Stop();

  // Readers running now.
  size_t Running() const { return running_.load(std::memory_order_relaxed); }
  size_t Readers() const { return readers_; }

 private:
  void Grow(size_t waiting);

  const size_t readers_;
  const std::function<void(size_t)> start_;
  // Written under mu_; read without it by the senders' checks.
  std::atomic<size_t> running_{0};
  util::Mutex mu_;
  std::vector<bool> active_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace kelvane::zepstatsd::packets
