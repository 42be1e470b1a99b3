#include "pkg/collector/runner/runner.h"

#include "pkg/config/keys.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/thread.h"
#include "pkg/util/waitgroup.h"

namespace kelvane::collector::runner {

namespace {

std::atomic<int> runnerIDGenerator{0};
std::atomic<int> workerIDGenerator{0};

std::mutex terminateMu;
std::function<void()>& TerminateFunc() {
  static std::function<void()> fn;
  return fn;
}

}  // namespace

void SetTerminateRunningProcessesFunc(std::function<void()> fn) {
  std::lock_guard lk(terminateMu);
  TerminateFunc() = std::move(fn);
}

int64_t DynamicWorkerTarget(int64_t numChecks) {
  if (numChecks <= 10) return 4;
  if (numChecks <= 15) return 10;
  if (numChecks <= 20) return 15;
  if (numChecks <= 25) return 20;
  return 25;
}

Runner::Runner(util::Clock& clock)
    : id_(++runnerIDGenerator),
      pool_(std::make_shared<Pool>()),
      checksTracker_(tracker::NewRunningChecksTracker()),
      clock_(clock) {}

RunnerPtr NewRunner(util::Clock& clock) {
  const int64_t numWorkers = config::Global().GetInt("check_runners");
  auto r = std::make_shared<Runner>(clock);
  r->isStaticWorkerCount_ = numWorkers != 0;
  // They start with the first check scheduled (StartWorkers).
  r->initialWorkers_ = r->isStaticWorkerCount_ ? numWorkers : 4;
  return r;
}

Runner::~Runner() {
  Stop();
  // The waits on the checks' Stop calls end within their time limit.
  stopWaits_.Wait();
  std::vector<WorkerThread> threads;
  {
    std::lock_guard lk(pool_->workersLock);
    threads.swap(workerThreads_);
  }
  // A worker without a running check leaves as soon as the queue closes;
  // one still inside its check's Run is not waited for.
  const auto idleDeadline = std::chrono::steady_clock::now() + kWorkerExitGrace;
  for (auto& t : threads) {
    while (!t.done->load() && std::chrono::steady_clock::now() < idleDeadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (t.done->load()) {
      t.thread.join();
    } else {
      util::LetGo(t.thread);
    }
  }
  if (const size_t n = stopCalls_.LetGo(); n > 0) {
    log::Warnf("Runner %d: %d check(s) did not return from Stop, left in the background", id_, n);
  }
}

void Runner::SetScheduler(scheduler::SchedulerPtr s) {
  std::unique_lock lk(pool_->schedulerLock);
  pool_->scheduler = std::move(s);
}

bool Runner::ShouldAddCheckStats(const check::ID& id) const {
  std::shared_lock lk(pool_->schedulerLock);
  return !pool_->scheduler || pool_->scheduler->IsCheckScheduled(id);
}

size_t Runner::WorkerCount() const {
  std::lock_guard lk(pool_->workersLock);
  return pool_->workers.size();
}

void Runner::ensureMinWorkers(int64_t desired) {
  std::lock_guard lk(pool_->workersLock);
  const int64_t current = static_cast<int64_t>(pool_->workers.size());
  if (current >= desired) return;
  const int64_t toAdd = desired - current;
  for (int64_t i = 0; i < toAdd; ++i) newWorker();
  log::Infof("Runner %d added %d workers (total: %d)", id_, toAdd, pool_->workers.size());
}

void Runner::StartWorkers() {
  {
    std::lock_guard lk(pool_->workersLock);
    if (workersStarted_) return;
    workersStarted_ = true;
  }
  ensureMinWorkers(initialWorkers_);
}

void Runner::AddWorker() {
  StartWorkers();
  std::lock_guard lk(pool_->workersLock);
  newWorker();
}

worker::WorkerPtr Runner::newWorker() {
  const int workerID = ++workerIDGenerator;
  std::weak_ptr<Pool> weakPool = pool_;
  auto w = worker::NewWorker(id_, workerID, &pool_->pendingChecksChan, checksTracker_, [weakPool](const check::ID& id) {
    auto pool = weakPool.lock();
    if (!pool) return false;
    std::shared_lock lk(pool->schedulerLock);
    return !pool->scheduler || pool->scheduler->IsCheckScheduled(id);
  });
  if (!w) {
    log::Errorf("Runner %d was unable to instantiate a worker: %s", id_, w.error());
    return nullptr;
  }
  worker::WorkerPtr wp = *w;
  pool_->workers[workerID] = wp;
  auto done = std::make_shared<std::atomic<bool>>(false);
  workerThreads_.push_back(WorkerThread{util::StartThread("check-runner",
                                                          [pool = pool_, wp, done] {
                                                            wp->Run();
                                                            {
                                                              std::lock_guard lk(pool->workersLock);
                                                              pool->workers.erase(wp->ID);
                                                            }
                                                            done->store(true);
                                                          }),
                                        done});
  return wp;
}

void Runner::UpdateNumWorkers(int64_t numChecks) {
  StartWorkers();
  if (isStaticWorkerCount_) return;
  ensureMinWorkers(DynamicWorkerTarget(numChecks));
}

util::Error Runner::StopCheck(const check::ID& id) {
  auto stopDone = std::make_shared<util::Chan<util::Signal>>(1);
  const bool running = checksTracker_->WithCheck(id, [&](const check::CheckPtr& c) {
    log::Debugf("Stopping running check %s...", c->ID());
    stopCalls_.Go([c, stopDone] {
      c->Stop();
      stopDone->TrySend(util::Signal{});
    });
  });
  if (!running) {
    log::Debugf("Check %s is not running, not stopping it", id);
    return {};
  }
  util::Timer timer = clock_.NewTimer(kStopCheckTimeout);
  bool stopped = false;
  util::Select().Recv(*stopDone, [&] { stopped = true; }).Recv(timer.C(), [] {}).Wait();
  if (stopped) return {};
  // The Stop call goes on in the background.
  return util::Errorf("timeout during stop operation on check id %s", id);
}

void Runner::terminateChecksRunningProcesses() {
  std::function<void()> fn;
  {
    std::lock_guard lk(terminateMu);
    fn = TerminateFunc();
  }
  if (fn) fn();
}

void Runner::Stop() {
  uint32_t expected = 1;
  if (!isRunning_.compare_exchange_strong(expected, 0)) {
    log::Debugf("Runner %d already stopped, nothing to do here...", id_);
    return;
  }
  log::Infof("Runner %d is shutting down...", id_);
  pool_->pendingChecksChan.Close();
  // What the scheduler queued and no worker has taken yet is not run: the
  // workers leave as soon as the queue is empty.
  size_t dropped = 0;
  while (pool_->pendingChecksChan.TryRecv()) ++dropped;
  if (dropped > 0) log::Debugf("Runner %d dropped %d queued check(s)", id_, dropped);

  auto wg = std::make_shared<util::WaitGroup>();
  checksTracker_->WithRunningChecks([&](const std::map<check::ID, check::CheckPtr>& running) {
    terminateChecksRunningProcesses();
    for (const auto& [id, c] : running) {
      wg->Add(1);
      stopWaits_.Go([this, c, wg] {
        if (auto err = StopCheck(c->ID())) {
          log::Warnf("Check %v not responding after %v: %s", c->String(), kStopCheckTimeout, err);
        }
        wg->Done();
      });
    }
  });

  auto allStopped = std::make_shared<util::Chan<util::Signal>>(1);
  stopWaits_.Go([id = id_, wg, allStopped] {
    log::Debugf("Runner %d waiting for all the workers to exit...", id);
    wg->Wait();
    log::Debugf("All runner %d workers have been shut down", id);
    allStopped->TrySend(util::Signal{});
  });

  util::Timer timer = clock_.NewTimer(kStopTimeout);
  bool done = false;
  util::Select().Recv(*allStopped, [&] { done = true; }).Recv(timer.C(), [] {}).Wait();
  if (done) {
    log::Infof("Runner %d shut down", id_);
  } else {
    log::Errorf("Some checks on runner %d not responding after %v, timing out...", id_, kStopTimeout);
  }
}

}  // namespace kelvane::collector::runner
