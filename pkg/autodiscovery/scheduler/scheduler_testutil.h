// A scheduler that records every call, for the tests of autodiscovery.
//
//   scheduler::RecordingScheduler rec;
//   meta.Register("check", &rec);
//   EXPECT_EQ(rec.ScheduleCalls(), 1);
#pragma once

#include <string>
#include <vector>

#include "pkg/autodiscovery/scheduler/scheduler.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::scheduler {

// Stores a copy of each list it is given and counts the stops, all under one mutex, so a test can
// read while another thread schedules. The readers return copies taken under the lock, which later
// calls do not change.
class RecordingScheduler : public Scheduler {
 public:
  void Schedule(const std::vector<integration::Config>& configs) override {
    util::MutexLock lock(mu_);
    // An empty list is recorded as well, so the outer size is the number of calls.
    scheduled_.push_back(configs);
  }
  void Unschedule(const std::vector<integration::Config>& configs) override {
    util::MutexLock lock(mu_);
    unscheduled_.push_back(configs);
  }
  void Stop() override {
    util::MutexLock lock(mu_);
    ++stops_;
  }
  std::vector<std::vector<integration::Config>> Scheduled() {
    util::MutexLock lock(mu_);
    return scheduled_;
  }
  std::vector<std::vector<integration::Config>> Unscheduled() {
    util::MutexLock lock(mu_);
    return unscheduled_;
  }
  // Every configuration of every Schedule call, flattened.
  std::vector<integration::Config> AllScheduled() {
    util::MutexLock lock(mu_);
    std::vector<integration::Config> out;
    // Calls with {a, b}, {} and {c} give a, b, c: order is kept, but the borders between calls are
    // lost.
    for (const auto& l : scheduled_) out.insert(out.end(), l.begin(), l.end());
    return out;
  }
  // The same flattening for the Unschedule calls.
  std::vector<integration::Config> AllUnscheduled() {
    util::MutexLock lock(mu_);
    std::vector<integration::Config> out;
    for (const auto& l : unscheduled_) out.insert(out.end(), l.begin(), l.end());
    return out;
  }
  int Stops() {
    util::MutexLock lock(mu_);
    return stops_;
  }

 private:
  util::Mutex mu_;
  std::vector<std::vector<integration::Config>> scheduled_ GUARDED_BY(mu_);
  std::vector<std::vector<integration::Config>> unscheduled_ GUARDED_BY(mu_);
  int stops_ GUARDED_BY(mu_) = 0;
};

}  // namespace kelvane::scheduler
