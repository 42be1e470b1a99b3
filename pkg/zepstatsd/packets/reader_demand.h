// When the readers of the packet queue (the statsd workers) run: none
// before the first list is queued, the first with it, one more each time a
// reader takes a list and finds more lists waiting than readers running
// (up to the pool's size), and a reader idle for a while ends unless it is
// the last one running. The senders (the listeners, which must not stop
// reading) start the first reader only, once; after that their check is
// one load, and the readers start and end each other under the demand's
// lock, which no sender takes again.
//
//   ReaderDemand demand(workers, [&](size_t i) { tasks[i] = StartThread(...); });
//   buffer.SetReaderDemand(&demand);       // the sender: Queueing
//   ... in reader i, with a list taken: demand.Taken(queue.Len());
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
  // is called with the demand's lock held, so it must not call back. It
  // runs on a sender's thread for the first reader only, on a reader's for
  // the others.
  ReaderDemand(size_t readers, std::function<void(size_t)> start);
  ReaderDemand(const ReaderDemand&) = delete;
  ReaderDemand& operator=(const ReaderDemand&) = delete;

  // A sender, before a list is queued: starts the first reader, so a
  // sender never waits on a queue that nobody reads. Once one started, it
  // only loads a flag: no lock, no thread started or joined.
  void Queueing() {
    if (!firstStarted_.load(std::memory_order_acquire)) StartFirst();
  }
  // Reader `i`, having taken a list, with the lists still waiting in the
  // queue: starts one more reader when more lists wait than readers run.
  void Taken(size_t waiting) {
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
  void StartFirst();
  void Grow(size_t waiting);

  const size_t readers_;
  const std::function<void(size_t)> start_;
  // Set by the sender that starts the first reader.
  std::atomic<bool> firstStarted_{false};
  // Written under mu_; read without it by the readers' checks.
  std::atomic<size_t> running_{0};
  util::Mutex mu_;
  std::vector<bool> active_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace kelvane::zepstatsd::packets
