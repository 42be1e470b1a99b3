#include "pkg/zepstatsd/packets/reader_demand.h"

#include <utility>

namespace kelvane::zepstatsd::packets {

ReaderDemand::ReaderDemand(size_t readers, std::function<void(size_t)> start)
    : readers_(readers), start_(std::move(start)), active_(readers, false) {}

void ReaderDemand::StartFirst() {
  bool expected = false;
  // Of senders racing here one starts it; the others queue their list for it.
  if (!firstStarted_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  // No reader runs yet, so no reader holds the lock: a sender takes it
  // this once.
  Grow(0);
}

void ReaderDemand::Grow(size_t waiting) {
  util::MutexLock lock(mu_);
  const size_t r = running_.load(std::memory_order_relaxed);
  // Another reader may have started one since its check.
  if (stopped_ || r >= readers_ || (r > 0 && waiting <= r)) return;
  size_t slot = 0;
  while (active_[slot]) ++slot;
  active_[slot] = true;
  running_.store(r + 1, std::memory_order_relaxed);
  start_(slot);
}

bool ReaderDemand::Park(size_t i) {
  util::MutexLock lock(mu_);
  const size_t r = running_.load(std::memory_order_relaxed);
  if (i >= readers_ || !active_[i] || r <= 1) return false;
  active_[i] = false;
  running_.store(r - 1, std::memory_order_relaxed);
  return true;
}

void ReaderDemand::Stop() {
  util::MutexLock lock(mu_);
  stopped_ = true;
}

}  // namespace kelvane::zepstatsd::packets
