#include "pkg/util/asio/conn_limiter.h"

#include <vector>

namespace kelvane::asioutil {

ConnLimiter::Id ConnLimiter::Admit(std::function<void()> close) {
  std::function<void()> victim;
  Id id = 0;
  {
    util::MutexLock l(mu_);
    if (conns_.size() >= max_) {
      if (waiting_.empty()) {
        stats_.refused++;
        return 0;
      }
      const Id old = waiting_.begin()->second;
      waiting_.erase(waiting_.begin());
      auto it = conns_.find(old);
      victim = std::move(it->second.close);
      conns_.erase(it);
      stats_.evicted++;
    }
    id = nextId_++;
    const uint64_t seq = nextSeq_++;
    conns_.emplace(id, Entry{true, seq, std::move(close)});
    waiting_.emplace(seq, id);
    stats_.admitted++;
  }
  if (victim) victim();
  return id;
}

void ConnLimiter::Busy(Id id) {
  util::MutexLock l(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end() || !it->second.waiting) return;
  waiting_.erase({it->second.since, id});
  it->second.waiting = false;
}

void ConnLimiter::Waiting(Id id) {
  util::MutexLock l(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  if (it->second.waiting) waiting_.erase({it->second.since, id});
  it->second.waiting = true;
  it->second.since = nextSeq_++;
  waiting_.emplace(it->second.since, id);
}

void ConnLimiter::Remove(Id id) {
  util::MutexLock l(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  if (it->second.waiting) waiting_.erase({it->second.since, id});
  conns_.erase(it);
}

void ConnLimiter::CloseAll() {
  std::vector<std::function<void()>> closers;
  {
    util::MutexLock l(mu_);
    for (auto& [id, e] : conns_) closers.push_back(std::move(e.close));
    conns_.clear();
    waiting_.clear();
  }
  for (auto& c : closers) {
    if (c) c();
  }
}

size_t ConnLimiter::Open() const {
  util::MutexLock l(mu_);
  return conns_.size();
}

size_t ConnLimiter::WaitingNow() const {
  util::MutexLock l(mu_);
  return waiting_.size();
}

ConnLimiter::Stats ConnLimiter::GetStats() const {
  util::MutexLock l(mu_);
  return stats_;
}

}  // namespace kelvane::asioutil
