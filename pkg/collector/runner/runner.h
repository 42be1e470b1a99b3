// The runner: the pool of workers that run checks and the pending queue
// through which the scheduler gives them checks. The queue is bounded and
// buffered: a scheduler tick lays its whole bucket down at once and the
// workers drain it, so a busy worker takes its next check without being
// woken for it. A check whose previous run has not finished is skipped by
// the worker that takes it (the running-checks tracker), and checks still
// queued when the runner stops are dropped.
//
//   auto r = runner::NewRunner();            // `check_runners` workers (4 when 0)
//   auto s = scheduler::NewScheduler(r->GetChan());
//   r->SetScheduler(s);
//   r->UpdateNumWorkers(n);                  // dynamic mode: 4 .. 25 by instances
//   r->StopCheck(id);                        // "timeout during stop operation on check id %s"
//   s->Stop(); r->Stop();                    // the scheduler first
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "pkg/collector/check/check.h"
#include "pkg/collector/runner/tracker/tracker.h"
#include "pkg/collector/scheduler/scheduler.h"
#include "pkg/collector/util/task_group.h"
#include "pkg/collector/worker/worker.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/error.h"

namespace kelvane::collector::runner {

inline constexpr util::Duration kStopCheckTimeout = std::chrono::milliseconds(500);
inline constexpr util::Duration kStopTimeout = std::chrono::seconds(2);
// Checks the pending queue holds before the scheduler waits for a worker.
inline constexpr size_t kPendingChecksCapacity = 1024;

// The scripting side's clean-up of the subprocesses its checks started,
// called when a runner stops. None until the scripting runtime sets it.
void SetTerminateRunningProcessesFunc(std::function<void()> fn);

class Runner {
 public:
  // Use NewRunner.
  explicit Runner(util::Clock& clock);
  // Stops the runner and joins every worker (waiting for running checks).
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  util::Chan<check::CheckPtr>* GetChan() { return &pendingChecksChan_; }
  void SetScheduler(scheduler::SchedulerPtr s);
  // True without a scheduler; else whether the scheduler holds the ID.
  bool ShouldAddCheckStats(const check::ID& id) const;
  void AddWorker();
  void UpdateNumWorkers(int64_t numChecks);
  util::Error StopCheck(const check::ID& id);
  void Stop();

  int ID() const { return id_; }
  size_t WorkerCount() const;
  const std::shared_ptr<tracker::RunningChecksTracker>& Tracker() const { return checksTracker_; }

 private:
  friend std::shared_ptr<Runner> NewRunner(util::Clock& clock);
  void ensureMinWorkers(int64_t desired);
  // With workersLock_ held.
  worker::WorkerPtr newWorker();
  void removeWorker(int id);
  void terminateChecksRunningProcesses();

  std::atomic<uint32_t> isRunning_{1};
  const int id_;
  std::map<int, worker::WorkerPtr> workers_;
  mutable std::mutex workersLock_;
  std::vector<std::thread> workerThreads_;  // guarded by workersLock_
  bool isStaticWorkerCount_ = true;
  util::Chan<check::CheckPtr> pendingChecksChan_{kPendingChecksCapacity};
  std::shared_ptr<tracker::RunningChecksTracker> checksTracker_;
  scheduler::SchedulerPtr scheduler_;
  mutable std::shared_mutex schedulerLock_;
  util::Clock& clock_;
  collectorutil::TaskGroup background_;
};

using RunnerPtr = std::shared_ptr<Runner>;

// Reads `check_runners`: a non-zero value is a static pool of that many
// workers (none when negative); 0 starts 4 and grows with the instances.
RunnerPtr NewRunner(util::Clock& clock = util::RealClock());

// The dynamic pool size for a number of check instances.
int64_t DynamicWorkerTarget(int64_t numChecks);

}  // namespace kelvane::collector::runner
