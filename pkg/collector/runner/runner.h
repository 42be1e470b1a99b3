// The runner: the pool of workers that run checks and the pending queue
// through which the scheduler gives them checks. The queue is bounded and
// buffered: a scheduler tick lays its whole bucket down at once and the
// workers drain it, so a busy worker takes its next check without being
// woken for it. A check whose previous run has not finished is skipped by
// the worker that takes it (the running-checks tracker), and checks still
// queued when the runner stops are dropped.
//
//   auto r = runner::NewRunner();            // no worker yet
//   auto s = scheduler::NewScheduler(r->GetChan());
//   r->SetScheduler(s);
//   r->UpdateNumWorkers(n);                  // with the first check: `check_runners`
//                                            // workers (4 when 0); dynamic mode: 4 .. 25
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
// How long the runner's end waits for its idle workers to leave.
inline constexpr std::chrono::milliseconds kWorkerExitGrace{200};

// The scripting side's clean-up of the subprocesses its checks started,
// called when a runner stops. None until the scripting runtime sets it.
void SetTerminateRunningProcessesFunc(std::function<void()> fn);

class Runner {
 public:
  // Use NewRunner.
  explicit Runner(util::Clock& clock);
  // Stops the runner and joins the workers that have ended; a worker whose
  // check is still running (it did not return from Run or Stop in time) is
  // let go: it ends in the background once its check returns.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  util::Chan<check::CheckPtr>* GetChan() { return &pool_->pendingChecksChan; }
  void SetScheduler(scheduler::SchedulerPtr s);
  // True without a scheduler; else whether the scheduler holds the ID.
  bool ShouldAddCheckStats(const check::ID& id) const;
  // Starts the pool's first workers (`check_runners`, 4 when 0), once; a
  // runner has no thread before. AddWorker and UpdateNumWorkers, which the
  // collector calls with each check it schedules, call it first.
  void StartWorkers();
  void AddWorker();
  void UpdateNumWorkers(int64_t numChecks);
  util::Error StopCheck(const check::ID& id);
  void Stop();

  int ID() const { return id_; }
  size_t WorkerCount() const;
  const std::shared_ptr<tracker::RunningChecksTracker>& Tracker() const { return checksTracker_; }

 private:
  friend std::shared_ptr<Runner> NewRunner(util::Clock& clock);
  // What the worker threads use: it lives as long as the last of them, so
  // that a worker let go at the runner's end (its check never returned)
  // still finds its queue and its bookkeeping when the check does return.
  struct Pool {
    util::Chan<check::CheckPtr> pendingChecksChan{kPendingChecksCapacity};
    std::mutex workersLock;
    std::map<int, worker::WorkerPtr> workers;  // guarded by workersLock
    scheduler::SchedulerPtr scheduler;         // guarded by schedulerLock
    std::shared_mutex schedulerLock;
  };
  struct WorkerThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void ensureMinWorkers(int64_t desired);
  // With the pool's workersLock held.
  worker::WorkerPtr newWorker();
  void terminateChecksRunningProcesses();

  std::atomic<uint32_t> isRunning_{1};
  const int id_;
  const std::shared_ptr<Pool> pool_;
  std::vector<WorkerThread> workerThreads_;  // guarded by pool_->workersLock
  bool isStaticWorkerCount_ = true;
  int64_t initialWorkers_ = 0;      // set by NewRunner
  bool workersStarted_ = false;     // guarded by pool_->workersLock
  std::shared_ptr<tracker::RunningChecksTracker> checksTracker_;
  util::Clock& clock_;
  // The checks' Stop calls: one that never returns is let go at the end.
  collectorutil::TaskGroup stopCalls_{"check-stop"};
  // The waits on them, each bounded by kStopCheckTimeout.
  collectorutil::TaskGroup stopWaits_{"check-stop-wait"};
};

using RunnerPtr = std::shared_ptr<Runner>;

// Reads `check_runners`: a non-zero value is a static pool of that many
// workers (none when negative); 0 starts 4 and grows with the instances.
RunnerPtr NewRunner(util::Clock& clock = util::RealClock());

// The dynamic pool size for a number of check instances.
int64_t DynamicWorkerTarget(int64_t numChecks);

}  // namespace kelvane::collector::runner
