// The collector: owner of every running check instance. It binds the
// interval scheduler and the runner together, accepts configured checks
// (RunCheck), stops them one by one (StopCheck) or all instances of one
// check at once (ReloadAllCheckInstances), and shuts everything down.
//
//   auto c = collector::NewCollector(pythonCheckPaths);
//   auto id = c->RunCheck(chk);          // "a check with ID %s is already running"
//   c->StopCheck(*id);                   // at most about 1 s (500 ms stop + 500 ms cancel)
//   c->Stop();                           // "the collector is not running" from then on
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/collector/check/check.h"
#include "pkg/collector/runner/runner.h"
#include "pkg/collector/scheduler/scheduler.h"
#include "pkg/collector/util/task_group.h"
#include "pkg/util/clock.h"
#include "pkg/util/error.h"

namespace kelvane::collector {

inline constexpr util::Duration kCancelCheckTimeout = std::chrono::milliseconds(500);

// The collector's hooks into the scripting runtime. Unset hooks are
// skipped: without a scripting runtime the collector runs built-in checks
// only.
struct ScriptingRuntimeHooks {
  std::function<util::Error(const std::vector<std::string>& checkPaths)> initialize;
  std::function<void()> destroy;
  std::function<std::string()> embeddedPythonVersion;
  std::function<std::string()> embeddedPythonHome;
  std::function<std::string()> embeddedPythonPath;
  std::function<util::Error(const std::string& procfsPath)> setPythonPsutilProcPath;
};
// Installs the hooks used by later NewCollector and Stop calls; returns the
// previous ones.
ScriptingRuntimeHooks SetScriptingRuntimeHooks(ScriptingRuntimeHooks hooks);

class Collector : public std::enable_shared_from_this<Collector> {
 public:
  // Use NewCollector.
  Collector(runner::RunnerPtr r, scheduler::SchedulerPtr s, util::Clock& clock);
  // Stops; a Cancel that has not returned is let go, not waited for.
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  [[nodiscard]] std::expected<check::ID, util::Error> RunCheck(check::CheckPtr c);
  util::Error StopCheck(const check::ID& id);
  // Returns the IDs that were stopped.
  [[nodiscard]] std::expected<std::vector<check::ID>, util::Error> ReloadAllCheckInstances(
      const std::string& name, const std::vector<check::CheckPtr>& newInstances);
  // The held instances whose String equals `name` exactly.
  std::vector<check::ID> GetAllInstanceIDs(const std::string& name) const;
  void Stop();

  bool started() const { return state_.load() == 1; }
  int64_t CheckInstances() const { return checkInstances_.load(); }
  // The runner (null after Stop); for status pages and tests.
  runner::RunnerPtr Runner() const;

 private:
  check::CheckPtr get(const check::ID& id) const;
  // Removes `id` when it still maps to `c` (or to anything when c is null).
  void remove(const check::ID& id, const check::CheckPtr& c);
  // Cancel with a limit. When the limit passes, the check is forgotten once
  // its late Cancel returns (see StopCheck).
  util::Error cancelCheck(const check::CheckPtr& c, bool forgetWhenDone);

  std::atomic<int64_t> checkInstances_{0};
  std::atomic<uint32_t> state_{1};
  scheduler::SchedulerPtr scheduler_;
  runner::RunnerPtr runner_;
  // Lifecycle: the state transitions and the scheduler and runner pointers.
  mutable std::shared_mutex m_;
  // The check map has a lock of its own, so lookups never wait for a
  // RunCheck that is handing a check over.
  mutable std::shared_mutex checksMu_;
  std::map<check::ID, check::CheckPtr> checks_;
  // Kept from Stop until destruction: dropping the runner waits for the
  // checks still running, which Stop must not do.
  runner::RunnerPtr retiredRunner_;
  scheduler::SchedulerPtr retiredScheduler_;
  util::Clock& clock_;
  collectorutil::TaskGroup cancels_{"check-cancel"};
};

using CollectorPtr = std::shared_ptr<Collector>;

// Creates the runner (`check_runners`), the scheduler over the runner's
// pending queue (started), and the collector in the started state; then
// sets up the scripting runtime with the check paths.
CollectorPtr NewCollector(const std::vector<std::string>& checkPaths, util::Clock& clock = util::RealClock());

}  // namespace kelvane::collector
