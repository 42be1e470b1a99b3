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
      SetOf(it->second).erase({it->second.since, old});
      victim = std::move(it->second.close);
      conns_.erase(it);
      stats_.evicted++;
    }
    id = nextId_++;
    const uint64_t seq = nextSeq_++;
    auto it = conns_.emplace(id, Entry{State::Waiting, seq, now + grace_, std::move(close)}).first;
    SetOf(it->second).emplace(seq, id);
    stats_.admitted++;
  }
  if (victim) victim();
  return id;
}

void ConnLimiter::Refused() {
  util::MutexLock l(mu_);
  stats_.refused++;
}

ConnLimiter::Id ConnLimiter::FirstPastGrace(const Order& waiting, std::chrono::steady_clock::time_point now) const {
  for (const auto& [since, id] : waiting) {
    const Entry& e = conns_.at(id);
    if (e.asked || now >= e.graceEnd) return id;
  }
  return 0;
}

ConnLimiter::Id ConnLimiter::Victim(std::chrono::steady_clock::time_point now) const {
  // Those that never showed the token first (without a token asked for,
  // every one): the longest-waiting one past its grace (new ones in theirs
  // are passed over), else the longest-queued one (a whole request has had
  // its grace).
  const Order* without = sets_[0];
  if (const Id id = FirstPastGrace(without[kWaiting], now)) return id;
  if (!without[kQueued].empty()) return without[kQueued].begin()->second;
  if (proof_ == Proof::kNone) return 0;
  // Else the one served longest.
  if (!without[kBusy].empty()) return without[kBusy].begin()->second;
  // The ones left without the token are new, in their grace: no token
  // holder makes room while they hold a place (RoomIn: Later).
  if (!without[kWaiting].empty()) return 0;
  // Every place is a token holder's: one waiting past its grace, else
  // one queued. A served one never makes room.
  const Order* proven = sets_[1];
  if (const Id id = FirstPastGrace(proven[kWaiting], now)) return id;
  if (!proven[kQueued].empty()) return proven[kQueued].begin()->second;
  return 0;
}

ConnLimiter::Room ConnLimiter::RoomIn(std::chrono::steady_clock::time_point now) const {
  util::MutexLock l(mu_);
  if (conns_.size() < max_ || Victim(now) != 0) return {};
  // Those that could make room are new, in their grace: the first grace to
  // end.
  auto end = std::chrono::steady_clock::time_point::max();
  for (const Order* by : sets_) {
    for (const auto& [since, id] : by[kWaiting]) {
      const Entry& e = conns_.at(id);
      if (!e.asked && e.graceEnd > now) end = std::min(end, e.graceEnd);
    }
  }
  if (end == std::chrono::steady_clock::time_point::max()) return {.kind = Room::Full};
  return {.kind = Room::Later, .wait = end - now};
}

ConnLimiter::Order& ConnLimiter::SetOf(const Entry& e) { return sets_[e.proven ? 1 : 0][static_cast<size_t>(e.state)]; }

void ConnLimiter::Set(Id id, Entry& e, State to) {
  SetOf(e).erase({e.since, id});
  e.state = to;
  e.since = nextSeq_++;
  SetOf(e).emplace(e.since, id);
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
  if (it == conns_.end() || it->second.proven) return;
  Entry& e = it->second;
  SetOf(e).erase({e.since, id});
  e.proven = true;
  SetOf(e).emplace(e.since, id);
}

void ConnLimiter::Remove(Id id) {
  util::MutexLock l(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  SetOf(it->second).erase({it->second.since, id});
  conns_.erase(it);
}

void ConnLimiter::CloseAll() {
  std::vector<std::function<void()>> closers;
  {
    util::MutexLock l(mu_);
    for (auto& [id, e] : conns_) closers.push_back(std::move(e.close));
    conns_.clear();
    for (Order* by : sets_) {
      for (size_t i = 0; i < kStates; i++) by[i].clear();
    }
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
  return sets_[0][kWaiting].size() + sets_[1][kWaiting].size();
}

ConnLimiter::Stats ConnLimiter::GetStats() const {
  util::MutexLock l(mu_);
  return stats_;
}

}  // namespace kelvane::asioutil
