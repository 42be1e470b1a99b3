// Last-seen tracking for pull collectors that get full listings: which
// entities have not been seen for `duration` (checked at most once per
// `duration`).
//
//   workloadmeta::Expire exp(std::chrono::seconds(15));
//   bool isNew = exp.Update(id, clock.Now());
//   for (const auto& gone : exp.ComputeExpires()) store.Notify(unset of gone);
#pragma once

#include <map>
#include <vector>

#include "pkg/util/clock.h"
#include "pkg/util/mutex.h"
#include "pkg/workloadmeta/types.h"

namespace kelvane::workloadmeta {

class Expire {
 public:
  // `clock` (nullptr: real) gives "now" for ComputeExpires.
  explicit Expire(util::Duration duration, util::Clock* clock = nullptr);

  // Records `id` seen at `t`; true when it was not tracked before.
  bool Update(const EntityID& id, util::Time t);
  void Remove(const EntityID& id);
  // The entities unseen for `duration` or more (forgotten now); empty when
  // the last computation is less than `duration` old.
  std::vector<EntityID> ComputeExpires();

 private:
  util::Clock* clock_;
  util::Mutex mu_;
  util::Duration duration_;
  std::map<EntityID, util::Time> lastSeen_ GUARDED_BY(mu_);
  util::Time lastExpire_ GUARDED_BY(mu_);
};

}  // namespace kelvane::workloadmeta
