#include "pkg/util/asio/conn_limiter.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kelvane::asioutil {

std::chrono::milliseconds GraceOf(std::chrono::milliseconds readTimeout) {
  return std::clamp(readTimeout / 10, std::chrono::milliseconds(100), std::chrono::milliseconds(1000));
}

ConnLimiter::Id ConnLimiter::Admit(std::function<void()> close) {
  std::function<void()> victim;
  Id id = 0;
  {
    util::MutexLock l(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (conns_.size() >= max_) {
      const Id old = Victim(now);
      if (old == 0) return 0;
      auto it = conns_.find(old);
      if (it->second.state == State::Queued) stats_.shed++;
      if (auto* from = SetOf(it->second.state)) from->erase({it->second.since, old});
      victim = std::move(it->second.close);
      conns_.erase(it);
      stats_.evicted++;
    }
    id = nextId_++;
    const uint64_t seq = nextSeq_++;
    conns_.emplace(id, Entry{State::Waiting, seq, now + grace_, std::move(close)});
    waiting_.emplace(seq, id);
    stats_.admitted++;
  }
  if (victim) victim();
  return id;
}

void ConnLimiter::Refused() {
  util::MutexLock l(mu_);
  stats_.refused++;
}

ConnLimiter::Id ConnLimiter::FirstWaitingPastGrace(std::chrono::steady_clock::time_point now) const {
  for (const auto& [since, id] : waiting_) {
    const Entry& e = conns_.at(id);
    if (e.asked || now >= e.graceEnd) return id;
  }
  return 0;
}

ConnLimiter::Id ConnLimiter::Victim(std::chrono::steady_clock::time_point now) const {
  // The longest-waiting one past its grace (new ones in theirs are passed
  // over), else the longest-queued one: a whole request has had its grace.
  if (const Id id = FirstWaitingPastGrace(now)) return id;
  if (!queued_.empty()) return queued_.begin()->second;
  if (proof_ == Proof::kNone) return 0;
  // Else the one served longest that has not shown the token (a served one
  // has had its grace). At most the limit's entries are looked at.
  Id victim = 0;
  uint64_t since = UINT64_MAX;
  for (const auto& [id, e] : conns_) {
    if (e.state == State::Busy && !e.proven && e.since < since) {
      victim = id;
      since = e.since;
    }
  }
  return victim;
}

ConnLimiter::Room ConnLimiter::RoomIn(std::chrono::steady_clock::time_point now) const {
  util::MutexLock l(mu_);
  if (conns_.size() < max_ || Victim(now) != 0) return {};
  if (waiting_.empty()) return {.kind = Room::Full};
  // Every one that could make room is new, in its grace: the first grace to
  // end (none of them has asked yet).
  auto end = std::chrono::steady_clock::time_point::max();
  for (const auto& [since, id] : waiting_) end = std::min(end, conns_.at(id).graceEnd);
  return {.kind = Room::Later, .wait = end - now};
}

std::set<std::pair<uint64_t, ConnLimiter::Id>>* ConnLimiter::SetOf(State state) {
  switch (state) {
    case State::Waiting:
      return &waiting_;
    case State::Queued:
      return &queued_;
    case State::Busy:
      break;
  }
  return nullptr;
}

void ConnLimiter::Set(Id id, Entry& e, State to) {
  if (auto* from = SetOf(e.state)) from->erase({e.since, id});
  e.state = to;
  e.since = nextSeq_++;
  if (auto* into = SetOf(to)) into->emplace(e.since, id);
  // A whole request: the grace has done its work.
  if (to != State::Waiting) e.asked = true;
}

void ConnLimiter::Queued(Id id) {
  util::MutexLock l(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second.state == State::Queued) return;
  Set(id, it->second, State::Queued);
}

void ConnLimiter::Busy(Id id) {
  util::MutexLock l(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second.state == State::Busy) return;
  Set(id, it->second, State::Busy);
}

void ConnLimiter::Waiting(Id id) {
  util::MutexLock l(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Set(id, it->second, State::Waiting);
}

void ConnLimiter::Proven(Id id) {
  util::MutexLock l(mu_);
  auto it = conns_.find(id);
  if (it != conns_.end()) it->second.proven = true;
}

void ConnLimiter::Remove(Id id) {
  util::MutexLock l(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  if (auto* from = SetOf(it->second.state)) from->erase({it->second.since, id});
  conns_.erase(it);
}

void ConnLimiter::CloseAll() {
  std::vector<std::function<void()>> closers;
  {
    util::MutexLock l(mu_);
    for (auto& [id, e] : conns_) closers.push_back(std::move(e.close));
    conns_.clear();
    waiting_.clear();
    queued_.clear();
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
