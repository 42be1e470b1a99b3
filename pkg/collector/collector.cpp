#include "pkg/collector/collector.h"

#include "pkg/collector/runner/expvars/expvars.h"
#include "pkg/config/keys.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"

namespace kelvane::collector {

namespace {

std::mutex hooksMu;
ScriptingRuntimeHooks& Hooks() {
  static ScriptingRuntimeHooks h;
  return h;
}
ScriptingRuntimeHooks CurrentHooks() {
  std::lock_guard lk(hooksMu);
  return Hooks();
}

void pySetup(const std::vector<std::string>& paths) {
  auto h = CurrentHooks();
  if (h.initialize) {
    if (auto err = h.initialize(paths)) log::Errorf("Could not initialize Python: %s", err);
  }
  const std::string version = h.embeddedPythonVersion ? h.embeddedPythonVersion() : std::string();
  if (!version.empty()) {
    log::Infof("Embedding Python %s", version);
    log::Debugf("Python Home: %s", h.embeddedPythonHome ? h.embeddedPythonHome() : std::string());
    log::Debugf("Python path: %s", h.embeddedPythonPath ? h.embeddedPythonPath() : std::string());
  }
}

void pyPrepareEnv() {
  const std::string procfs = config::Global().GetString("procfs_path");
  if (procfs.empty()) return;
  auto h = CurrentHooks();
  if (!h.setPythonPsutilProcPath) return;
  if (auto err = h.setPythonPsutilProcPath(procfs)) {
    log::Errorf("Unable to perform additional configuration of the python environment: %v", err);
  }
}

// What StopCheck and the cancel task agree on when a Cancel outlives its
// time limit.
struct CancelState {
  std::mutex mu;
  bool done = false;
  bool abandoned = false;
};

}  // namespace

ScriptingRuntimeHooks SetScriptingRuntimeHooks(ScriptingRuntimeHooks h) {
  std::lock_guard lk(hooksMu);
  return std::exchange(Hooks(), std::move(h));
}

Collector::Collector(runner::RunnerPtr r, scheduler::SchedulerPtr s, util::Clock& clock)
    : scheduler_(std::move(s)), runner_(std::move(r)), clock_(clock) {}

Collector::~Collector() {
  Stop();
  if (const size_t n = cancels_.LetGo(); n > 0) {
    log::Warnf("%d check(s) did not return from Cancel, left in the background", n);
  }
}

CollectorPtr NewCollector(const std::vector<std::string>& checkPaths, util::Clock& clock) {
  auto r = runner::NewRunner(clock);
  auto s = scheduler::NewScheduler(r->GetChan(), clock);
  r->SetScheduler(s);
  s->Run();
  auto c = std::make_shared<Collector>(r, s, clock);
  pySetup(checkPaths);
  pyPrepareEnv();
  log::Debugf("Collector up and running!");
  return c;
}

runner::RunnerPtr Collector::Runner() const {
  std::shared_lock lk(m_);
  return runner_;
}

check::CheckPtr Collector::get(const check::ID& id) const {
  std::shared_lock lk(checksMu_);
  auto it = checks_.find(id);
  return it == checks_.end() ? nullptr : it->second;
}

void Collector::remove(const check::ID& id, const check::CheckPtr& c) {
  std::unique_lock lk(checksMu_);
  auto it = checks_.find(id);
  if (it != checks_.end() && (!c || it->second == c)) checks_.erase(it);
}

std::expected<check::ID, util::Error> Collector::RunCheck(check::CheckPtr c) {
  std::unique_lock lk(m_);
  if (!started()) return std::unexpected(util::Error("the collector is not running"));
  const check::ID id = c->ID();
  {
    std::shared_lock clk(checksMu_);
    if (checks_.contains(id)) return std::unexpected(util::Errorf("a check with ID %s is already running", id));
  }
  if (auto err = scheduler_->Enter(c)) {
    return std::unexpected(util::Errorf("unable to schedule the check: %s", err));
  }
  const int64_t instances = ++checkInstances_;
  if (c->Interval() == util::Duration::zero()) {
    log::Infof("Adding an extra runner for the '%s' long running check", c->String());
    runner_->AddWorker();
  } else {
    runner_->UpdateNumWorkers(instances);
  }
  std::unique_lock clk(checksMu_);
  checks_[id] = std::move(c);
  return id;
}

util::Error Collector::cancelCheck(const check::CheckPtr& c, bool forgetWhenDone) {
  auto st = std::make_shared<CancelState>();
  auto finished = std::make_shared<util::Chan<util::Signal>>(1);
  const check::ID id = c->ID();
  // The task may outlive the collector (a Cancel that never returns).
  cancels_.Go([self = weak_from_this(), c, id, st, finished] {
    c->Cancel();
    bool forget = false;
    {
      std::lock_guard lk(st->mu);
      st->done = true;
      forget = st->abandoned;
    }
    finished->TrySend(util::Signal{});
    if (forget) {
      // StopCheck gave up on this check: now that its Cancel has returned,
      // its ID is released so the configuration can be scheduled again.
      log::Infof("check %s was cancelled after its stop timed out, releasing its ID", id);
      expvars::RemoveCheckStats(id);
      if (auto me = self.lock()) me->remove(id, c);
    }
  });
  util::Timer timer = clock_.NewTimer(kCancelCheckTimeout);
  util::Select().Recv(*finished, [] {}).Recv(timer.C(), [] {}).Wait();
  std::lock_guard lk(st->mu);
  if (st->done) return {};
  st->abandoned = forgetWhenDone;
  return util::Errorf("timeout while calling check.Cancel() on check ID %s", id);
}

util::Error Collector::StopCheck(const check::ID& id) {
  if (!started()) return util::Error("the collector is not running");
  scheduler::SchedulerPtr sched;
  runner::RunnerPtr run;
  {
    std::shared_lock lk(m_);
    sched = scheduler_;
    run = runner_;
  }
  if (!sched || !run) return util::Error("the collector is not running");  // stopped meanwhile
  check::CheckPtr c = get(id);
  if (!c) return util::Errorf("cannot find a check with ID %s", id);

  if (auto err = sched->Cancel(id)) {
    return util::Errorf("an error occurred while canceling the check schedule: %s", err);
  }
  if (auto err = run->StopCheck(id)) {
    // The check is unscheduled but its Stop did not return in time. It is
    // still cancelled; once that Cancel has returned the ID is released
    // (at once, or later by the cancel task).
    if (!cancelCheck(c, true)) {
      expvars::RemoveCheckStats(id);
      remove(id, c);
    }
    return util::Errorf("an error occurred while stopping the check: %s", err);
  }
  if (auto err = cancelCheck(c, true)) {
    return util::Errorf("an error occurred while calling check.Cancel(): %s", err);
  }
  expvars::RemoveCheckStats(id);
  remove(id, c);
  return {};
}

std::vector<check::ID> Collector::GetAllInstanceIDs(const std::string& name) const {
  std::shared_lock lk(checksMu_);
  std::vector<check::ID> ids;
  for (const auto& [id, c] : checks_) {
    if (c->String() == name) ids.push_back(id);
  }
  return ids;
}

std::expected<std::vector<check::ID>, util::Error> Collector::ReloadAllCheckInstances(
    const std::string& name, const std::vector<check::CheckPtr>& newInstances) {
  if (!started()) return std::unexpected(util::Error("The collector is not running"));
  const std::vector<check::ID> stopped = GetAllInstanceIDs(name);
  for (const auto& id : stopped) {
    if (auto err = StopCheck(id)) return std::unexpected(util::Errorf("Error stopping check %s: %s", id, err));
  }
  for (const auto& c : newInstances) {
    auto id = RunCheck(c);
    if (!id) return std::unexpected(util::Errorf("Error adding check %s: %s", c->ID(), id.error()));
  }
  return stopped;
}

void Collector::Stop() {
  std::unique_lock lk(m_);
  if (!started()) return;
  retiredScheduler_ = std::move(scheduler_);
  retiredRunner_ = std::move(runner_);
  retiredScheduler_->Stop();
  retiredRunner_->Stop();
  if (auto h = CurrentHooks(); h.destroy) h.destroy();
  state_.store(0);
}

}  // namespace kelvane::collector
