// One job queue of the interval scheduler: a ring of buckets, one per whole
// second of the interval, walked one bucket per 1-second tick by the
// queue's own task. Internal to the scheduler package.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/collector/check/check.h"
#include "pkg/status/health/health.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"

namespace kelvane::collector::scheduler {

class Scheduler;

struct jobBucket {
  std::vector<check::CheckPtr> jobs;
  mutable std::shared_mutex mu;

  void addJob(check::CheckPtr c);
  // Removes the first check with that ID; whether one was found.
  bool removeJob(const check::ID& id);
  size_t size() const;
};

class jobQueue {
 public:
  jobQueue(util::Duration interval, util::Clock& clock);
  ~jobQueue();
  jobQueue(const jobQueue&) = delete;
  jobQueue& operator=(const jobQueue&) = delete;

  void addJob(check::CheckPtr c);
  // "check with id %s is not in this Job Queue" when no bucket holds it.
  util::Error removeJob(const check::ID& id);

  // Starts the queue's task (the caller tracks `running`).
  void start(Scheduler* s);
  // Sends on `stop` and waits for `stopped`, then joins the task.
  void stopAndWait();

  util::Duration interval() const { return interval_; }
  size_t bucketCount() const { return buckets_.size(); }
  uint64_t sparseStep() const { return sparseStep_; }
  // Number of checks in all buckets.
  size_t size() const;
  // The IDs of every bucket, in ring order (tests and status).
  std::vector<std::vector<check::ID>> bucketIDs() const;

  bool running = false;  // guarded by the scheduler's mu

 private:
  void run(Scheduler* s);
  bool process(Scheduler* s);

  const util::Duration interval_;
  util::Clock& clock_;
  util::Chan<bool> stop_{0};
  util::Chan<bool> stopped_{0};
  std::vector<std::unique_ptr<jobBucket>> buckets_;
  util::Ticker bucketTicker_;
  util::Time lastTick_{};
  uint64_t sparseStep_ = 1;
  uint64_t currentBucketIdx_ = 0;
  uint64_t schedulingBucketIdx_ = 0;
  health::Handle health_;
  mutable std::shared_mutex mu_;
  std::thread task_;
};

// The placement step for n buckets (coprime with n).
uint64_t SparseStep(uint64_t n);

}  // namespace kelvane::collector::scheduler
