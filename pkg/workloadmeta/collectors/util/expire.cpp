/*
 * Keeps one last-seen time per entity behind a mutex, and returns and forgets those whose time is
 * at least `duration` old.
 */
#include "pkg/workloadmeta/collectors/util/expire.h"

namespace kelvane::workloadmeta {

// clock_ is declared before lastExpire_, so it is already set when lastExpire_ reads it.
Expire::Expire(util::Duration duration, util::Clock* clock)
    : clock_(clock ? clock : &util::RealClock()), duration_(duration), lastExpire_(clock_->Now()) {}

bool Expire::Update(const EntityID& id, util::Time t) {
  util::MutexLock lock(mu_);
  auto [it, inserted] = lastSeen_.insert_or_assign(id, t);
  return inserted;
}

void Expire::Remove(const EntityID& id) {
  util::MutexLock lock(mu_);
  lastSeen_.erase(id);
}

std::vector<EntityID> Expire::ComputeExpires() {
  const util::Time now = clock_->Now();
  util::MutexLock lock(mu_);
  std::vector<EntityID> out;
  if (now - lastExpire_ < duration_) return out;
  for (auto it = lastSeen_.begin(); it != lastSeen_.end();) {
    if (now - it->second >= duration_) {
      out.push_back(it->first);
      it = lastSeen_.erase(it);
    } else {
      ++it;
    }
  }
  // Moves even when nothing expired: the next sweep is a full `duration` away.
  lastExpire_ = now;
  return out;
}

}  // namespace kelvane::workloadmeta
