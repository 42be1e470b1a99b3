#include "pkg/collector/runner/runner.h"

#include "pkg/config/keys.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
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
    : id_(++runnerIDGenerator), checksTracker_(tracker::NewRunningChecksTracker()), clock_(clock) {}

RunnerPtr NewRunner(util::Clock& clock) {
  const int64_t numWorkers = config::Global().GetInt("check_runners");
  auto r = std::make_shared<Runner>(clock);
  r->isStaticWorkerCount_ = numWorkers != 0;
  r->ensureMinWorkers(r->isStaticWorkerCount_ ? numWorkers : 4);
  return r;
}

Runner::~Runner() {
  Stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(workersLock_);
    threads.swap(workerThreads_);
  }
  for (auto& t : threads) t.join();
  background_.Wait();
}

void Runner::SetScheduler(scheduler::SchedulerPtr s) {
  std::unique_lock lk(schedulerLock_);
  scheduler_ = std::move(s);
}

bool Runner::ShouldAddCheckStats(const check::ID& id) const {
  std::shared_lock lk(schedulerLock_);
  return !scheduler_ || scheduler_->IsCheckScheduled(id);
}

size_t Runner::WorkerCount() const {
  std::lock_guard lk(workersLock_);
  return workers_.size();
}

void Runner::ensureMinWorkers(int64_t desired) {
  std::lock_guard lk(workersLock_);
  const int64_t current = static_cast<int64_t>(workers_.size());
  if (current >= desired) return;
  const int64_t toAdd = desired - current;
  for (int64_t i = 0; i < toAdd; ++i) newWorker();
  log::Infof("Runner %d added %d workers (total: %d)", id_, toAdd, workers_.size());
}

void Runner::AddWorker() {
  std::lock_guard lk(workersLock_);
  newWorker();
}

worker::WorkerPtr Runner::newWorker() {
  const int workerID = ++workerIDGenerator;
  auto w = worker::NewWorker(id_, workerID, &pendingChecksChan_, checksTracker_,
                             [this](const check::ID& id) { return ShouldAddCheckStats(id); });
  if (!w) {
    log::Errorf("Runner %d was unable to instantiate a worker: %s", id_, w.error());
    return nullptr;
  }
  worker::WorkerPtr wp = *w;
  workers_[workerID] = wp;
  workerThreads_.emplace_back([this, wp] {
    wp->Run();
    removeWorker(wp->ID);
  });
  return wp;
}

void Runner::removeWorker(int id) {
  std::lock_guard lk(workersLock_);
  workers_.erase(id);
}

void Runner::UpdateNumWorkers(int64_t numChecks) {
  if (isStaticWorkerCount_) return;
  ensureMinWorkers(DynamicWorkerTarget(numChecks));
}

util::Error Runner::StopCheck(const check::ID& id) {
  auto stopDone = std::make_shared<util::Chan<util::Signal>>(1);
  const bool running = checksTracker_->WithCheck(id, [&](const check::CheckPtr& c) {
    log::Debugf("Stopping running check %s...", c->ID());
    background_.Go([c, stopDone] {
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
  pendingChecksChan_.Close();
  // What the scheduler queued and no worker has taken yet is not run: the
  // workers leave as soon as the queue is empty.
  size_t dropped = 0;
  while (pendingChecksChan_.TryRecv()) ++dropped;
  if (dropped > 0) log::Debugf("Runner %d dropped %d queued check(s)", id_, dropped);

  auto wg = std::make_shared<util::WaitGroup>();
  checksTracker_->WithRunningChecks([&](const std::map<check::ID, check::CheckPtr>& running) {
    terminateChecksRunningProcesses();
    for (const auto& [id, c] : running) {
      wg->Add(1);
      background_.Go([this, c, wg] {
        if (auto err = StopCheck(c->ID())) {
          log::Warnf("Check %v not responding after %v: %s", c->String(), kStopCheckTimeout, err);
        }
        wg->Done();
      });
    }
  });

  auto allStopped = std::make_shared<util::Chan<util::Signal>>(1);
  background_.Go([this, wg, allStopped] {
    log::Debugf("Runner %d waiting for all the workers to exit...", id_);
    wg->Wait();
    log::Debugf("All runner %d workers have been shut down", id_);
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
