#include "pkg/collector/runner/expvars/expvars.h"

#include <mutex>
#include <shared_mutex>

#include "pkg/expvar/expvar.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/rfc3339.h"
#include "pkg/util/strfmt.h"

namespace kelvane::collector::expvars {

namespace {

class TimestampVar final : public expvar::Var {
 public:
  explicit TimestampVar(util::Time t) : t_(t) {}
  std::string JSON() const override { return "\"" + util::FormatRFC3339(t_) + "\""; }

 private:
  util::Time t_;
};

class WorkerStatsVar final : public expvar::Var {
 public:
  explicit WorkerStatsVar(WorkerStats s) : s_(s) {}
  std::string JSON() const override { return util::Sprintf("{\"Utilization\": %.2f}", s_.Utilization); }
  WorkerStats value() const { return s_; }

 private:
  WorkerStats s_;
};

struct State {
  std::shared_mutex statsLock;
  CheckStatsMap stats;

  std::mutex workersMu;  // makes the presence test and the Count change one step
  std::shared_ptr<expvar::Map> runner = std::make_shared<expvar::Map>();
  std::shared_ptr<expvar::Map> running = std::make_shared<expvar::Map>();
  std::shared_ptr<expvar::Map> workers = std::make_shared<expvar::Map>();
  std::shared_ptr<expvar::Map> instances = std::make_shared<expvar::Map>();
  std::shared_ptr<expvar::Int> count = std::make_shared<expvar::Int>();

  State() {
    runner->Set("Checks", std::make_shared<expvar::Func>([] { return ChecksJSON(); }));
    runner->Set("Running", running);
    workers->Set("Count", count);
    workers->Set("Instances", instances);
    runner->Set("Workers", workers);
    if (auto err = expvar::Publish("runner", runner)) log::Warnf("%v", err);
  }

  static std::string ChecksJSON();
};

State& state() {
  static State s;
  return s;
}

// Published when the program starts, empty, so that the status pages show
// the runner before any check is scheduled.
[[maybe_unused]] const bool published = (state(), true);

std::string State::ChecksJSON() {
  CheckStatsMap copy = GetCheckStats();
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  for (const auto& [name, byID] : copy) {
    w.Key(name).BeginObject();
    for (const auto& [id, s] : byID) {
      w.Key(id);
      s->WriteJson(w);
    }
    w.EndObject();
  }
  w.EndObject();
  if (w.Finish()) return "{}";
  return out;
}

}  // namespace

expvar::Map& RunnerMap() { return *state().runner; }

void AddCheckStats(const check::Check& c, util::Duration elapsed, const util::Error& runErr,
                   const std::vector<util::Error>& warnings, const check::SenderStats& senderStats) {
  auto& st = state();
  const check::ID id = c.ID();
  check::StatsPtr s;
  {
    std::unique_lock lk(st.statsLock);
    log::Tracef("Adding stats for %s", id);
    auto& byID = st.stats[check::IDToCheckName(id)];
    auto& slot = byID[id];
    if (!slot) slot = check::NewStats(c);
    s = slot;
    // Recorded under the lock so that a concurrent removal cannot lose it
    // half-way; Add takes only the record's own mutex.
    s->Add(elapsed, runErr, warnings, senderStats);
  }
}

void RemoveCheckStats(const check::ID& id) {
  auto& st = state();
  std::unique_lock lk(st.statsLock);
  log::Debugf("Removing stats for %s", id);
  auto it = st.stats.find(check::IDToCheckName(id));
  if (it == st.stats.end()) {
    log::Warnf("Stats for check %s not found", id);
    return;
  }
  it->second.erase(id);
  if (it->second.empty()) st.stats.erase(it);
}

check::StatsPtr CheckStats(const check::ID& id) {
  auto& st = state();
  std::shared_lock lk(st.statsLock);
  auto it = st.stats.find(check::IDToCheckName(id));
  if (it == st.stats.end()) return nullptr;
  auto s = it->second.find(id);
  return s == it->second.end() ? nullptr : s->second;
}

CheckStatsMap GetCheckStats() {
  auto& st = state();
  std::shared_lock lk(st.statsLock);
  return st.stats;
}

void SetRunningStats(const check::ID& id, util::Time start) {
  state().running->Set(id, std::make_shared<TimestampVar>(start));
}
void DeleteRunningStats(const check::ID& id) { state().running->Delete(id); }
void AddRunningCheckCount(int64_t delta) { state().runner->Add("RunningChecks", delta); }
void AddRunsCount(int64_t n) { state().runner->Add("Runs", n); }
void AddErrorsCount(int64_t n) { state().runner->Add("Errors", n); }
void AddWarningsCount(int64_t n) { state().runner->Add("Warnings", n); }

void SetWorkerStats(const std::string& workerName, WorkerStats stats) {
  auto& st = state();
  std::lock_guard lk(st.workersMu);
  if (!st.instances->Get(workerName)) st.count->Add(1);
  st.instances->Set(workerName, std::make_shared<WorkerStatsVar>(stats));
}

void DeleteWorkerStats(const std::string& workerName) {
  auto& st = state();
  std::lock_guard lk(st.workersMu);
  if (st.instances->Get(workerName)) st.count->Add(-1);
  st.instances->Delete(workerName);
}

std::optional<WorkerStats> GetWorkerStats(const std::string& workerName) {
  auto v = std::dynamic_pointer_cast<WorkerStatsVar>(state().instances->Get(workerName));
  if (!v) return std::nullopt;
  return v->value();
}

int64_t GetCounter(const std::string& name) {
  auto v = std::dynamic_pointer_cast<expvar::Int>(state().runner->Get(name));
  return v ? v->Value() : 0;
}

int64_t GetWorkerCount() { return state().count->Value(); }

void ResetForTest() {
  auto& st = state();
  {
    std::unique_lock lk(st.statsLock);
    st.stats.clear();
  }
  std::lock_guard lk(st.workersMu);
  for (const char* k : {"RunningChecks", "Runs", "Errors", "Warnings"}) st.runner->Delete(k);
  st.running->Init();
  st.instances->Init();
  st.count->Set(0);
}

}  // namespace kelvane::collector::expvars
