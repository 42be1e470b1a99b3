/*
 * Keeps the number of open connections within a bound by closing those that have waited longest
 * for a request head. Reserve takes a slot, Add turns it into an entry, and HeadDone and
 * WaitingHead move that entry out of and back into waiting_. An id in waiting_ must have an entry
 * whose waitingSince equals its key there; both change together under mu_.
 */
#include "pkg/trace/api/connection_table.h"

#include <sys/resource.h>

#include <algorithm>

namespace kelvane::trace::api {

std::optional<ConnectionTable::Clock::duration> ConnectionTable::Reserve(Clock::time_point now) {
  Closer evicted;
  {
    util::MutexLock lock(mu_);
    if (max_ == 0 || entries_.size() + reserved_ < max_) {
      reserved_++;
      return std::nullopt;
    }
    if (waiting_.empty()) {
      counts_.waited++;
      return grace_;
    }
    // The set sorts by time, then id, so its first element has waited longest. After 10 ms of a
    // 250 ms grace the answer is 240 ms.
    const auto [since, oldest] = *waiting_.begin();
    if (now - since < grace_) {
      counts_.waited++;
      return grace_ - (now - since);
    }
    waiting_.erase(waiting_.begin());
    auto it = entries_.find(oldest);
    evicted = std::move(it->second.close);
    entries_.erase(it);
    counts_.evicted++;
    reserved_++;
  }
  // Called after the lock is dropped, so a closer may call back into the table.
  if (evicted) evicted();
  return std::nullopt;
}

void ConnectionTable::Release() {
  util::MutexLock lock(mu_);
  if (reserved_ > 0) reserved_--;
}

ConnectionTable::Id ConnectionTable::Add(Closer close, Clock::time_point now) {
  util::MutexLock lock(mu_);
  if (reserved_ > 0) reserved_--;
  const Id id = nextId_++;
  entries_.emplace(id, Entry{std::move(close), now});
  waiting_.emplace(now, id);
  return id;
}

void ConnectionTable::StopWaitingLocked(Id id, Entry& e) {
  // Needs the exact time stored at insertion, so it must run before waitingSince changes.
  if (e.waitingSince) waiting_.erase({*e.waitingSince, id});
  e.waitingSince.reset();
}

void ConnectionTable::HeadDone(Id id) {
  util::MutexLock lock(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) StopWaitingLocked(id, it->second);
}

void ConnectionTable::WaitingHead(Id id, Clock::time_point now) {
  util::MutexLock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  StopWaitingLocked(id, it->second);
  it->second.waitingSince = now;
  waiting_.emplace(now, id);
}

void ConnectionTable::Remove(Id id) {
  util::MutexLock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  StopWaitingLocked(id, it->second);
  entries_.erase(it);
}

size_t ConnectionTable::CloseWaiting() {
  std::vector<Closer> closers;
  {
    util::MutexLock lock(mu_);
    for (const auto& [since, id] : waiting_) {
      auto it = entries_.find(id);
      closers.push_back(std::move(it->second.close));
      // Erasing here makes the connection's own later Remove a no-op.
      entries_.erase(it);
    }
    waiting_.clear();
  }
  for (auto& c : closers) {
    if (c) c();
  }
  return closers.size();
}

size_t ConnectionTable::Size() const {
  util::MutexLock lock(mu_);
  return entries_.size() + reserved_;
}

ConnectionTable::Counts ConnectionTable::TakeCounts() {
  util::MutexLock lock(mu_);
  return std::exchange(counts_, Counts{});
}

size_t DefaultMaxConnections() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 4096;
  // A limit of 1024 gives 512; a limit of 100 gives 64, not 50.
  return std::clamp<size_t>(static_cast<size_t>(rl.rlim_cur) / 2, 64, 4096);
}

}  // namespace kelvane::trace::api
