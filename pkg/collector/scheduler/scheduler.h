// The interval scheduler: one job queue per distinct check interval, each
// ticking once a second over a ring of buckets (one per whole second of the
// interval) and handing the checks of the current bucket to the runner's
// pending queue. A check with interval 0 is handed over once.
//
//   util::Chan<check::CheckPtr> pending(0);           // the runner's queue
//   auto s = scheduler::NewScheduler(&pending);
//   s->Run();
//   s->Enter(chk);            // "Schedule interval must be greater than 1s or 0"
//   s->Cancel(chk->ID());
//   s->Stop();                // before the runner closes `pending`
//
// Published: the map "scheduler" with QueuesCount, ChecksEntered and the
// Queues listing; telemetry scheduler__checks_entered and
// scheduler__queues_count. Each job queue is registered in the health
// catalog as "collector-queue-<interval>s".
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/collector/check/check.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/error.h"

namespace kelvane::collector::scheduler {

class jobQueue;

// The minimum interval accepted by Enter (besides 0): 1 second.
util::Duration MinAllowedInterval();

class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  // Use NewScheduler.
  Scheduler(util::Chan<check::CheckPtr>* checksPipe, util::Clock& clock);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  util::Error Enter(check::CheckPtr c);
  util::Error Cancel(const check::ID& id);
  bool IsCheckScheduled(const check::ID& id) const;
  // Starts the loop; returns once the job queues run.
  void Run();
  // Ends the loop, stops every job queue, releases pending one-time
  // hand-overs and waits for all of that.
  void Stop();

  // The IDs in each bucket of the queue of `interval` (empty when there is
  // no such queue).
  std::vector<std::vector<check::ID>> BucketIDs(util::Duration interval) const;
  // The JSON listing published as "Queues".
  std::string QueuesJSON() const;

 private:
  friend class jobQueue;

  void enqueueOnce(check::CheckPtr c);
  void startQueues();
  void stopQueues();
  void startQueue(jobQueue& q);
  void publishQueues();

  std::atomic<uint32_t> running_{0};
  util::Chan<check::CheckPtr>* checksPipe_;
  util::Clock& clock_;
  std::map<util::Duration, std::unique_ptr<jobQueue>> jobQueues_;
  // Readers of the Queues listing take this lock only; Enter takes it for
  // writing while it adds a queue (under mu_).
  mutable std::shared_mutex queuesMu_;
  std::map<check::ID, std::string> tlmTrackedChecks_;
  std::mutex mu_;
  std::map<check::ID, jobQueue*> checkToQueue_;
  mutable std::shared_mutex checkToQueueMutex_;
  util::Chan<bool> cancelOneTime_{0};
  std::mutex oneTimeMu_;
  std::vector<std::thread> oneTimeTasks_;
  // Set by the first Run: a scheduler is not restarted. Its queues run on
  // tasks of their own; the scheduler itself holds no thread.
  std::atomic<bool> ran_{false};
};

using SchedulerPtr = std::shared_ptr<Scheduler>;

SchedulerPtr NewScheduler(util::Chan<check::CheckPtr>* checksPipe, util::Clock& clock = util::RealClock());

}  // namespace kelvane::collector::scheduler
