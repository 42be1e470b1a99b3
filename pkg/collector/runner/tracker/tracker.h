// The checks running at this moment, shared by a runner and its workers:
// a check ID is never run twice at the same time, and the runner can reach
// running checks to stop them.
//
//   auto t = std::make_shared<tracker::RunningChecksTracker>();
//   if (!t->AddCheck(chk)) { /* still running: skip */ }
//   ... run ...
//   t->DeleteCheck(chk->ID());
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "pkg/collector/check/check.h"

namespace kelvane::collector::tracker {

class RunningChecksTracker {
 public:
  // False when the check's ID is already running; otherwise records it.
  bool AddCheck(const check::CheckPtr& c) {
    std::unique_lock lk(accessLock_);
    return runningChecks_.emplace(c->ID(), c).second;
  }
  // The running check of that ID, or null.
  check::CheckPtr Check(const check::ID& id) const {
    std::shared_lock lk(accessLock_);
    auto it = runningChecks_.find(id);
    return it == runningChecks_.end() ? nullptr : it->second;
  }
  void DeleteCheck(const check::ID& id) {
    std::unique_lock lk(accessLock_);
    runningChecks_.erase(id);
  }
  // A copy of the map.
  std::map<check::ID, check::CheckPtr> RunningChecks() const {
    std::shared_lock lk(accessLock_);
    return runningChecks_;
  }
  // Calls `fn` with a copy of the map; no lock is held during the call.
  void WithRunningChecks(const std::function<void(const std::map<check::ID, check::CheckPtr>&)>& fn) const {
    fn(RunningChecks());
  }
  // Calls `fn` with the running check of that ID under the read lock and
  // returns true; false when it is not running. `fn` must not call
  // AddCheck or DeleteCheck.
  bool WithCheck(const check::ID& id, const std::function<void(const check::CheckPtr&)>& fn) const {
    std::shared_lock lk(accessLock_);
    auto it = runningChecks_.find(id);
    if (it == runningChecks_.end()) return false;
    fn(it->second);
    return true;
  }

 private:
  mutable std::shared_mutex accessLock_;
  std::map<check::ID, check::CheckPtr> runningChecks_;
};

inline std::shared_ptr<RunningChecksTracker> NewRunningChecksTracker() {
  return std::make_shared<RunningChecksTracker>();
}

}  // namespace kelvane::collector::tracker
