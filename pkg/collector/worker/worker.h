// A check worker: one task of a runner's pool. It takes checks from the
// runner's pending queue one at a time, runs them, and keeps the
// bookkeeping around each run: the running-checks tracker, the runner's
// counters and statistics, the service check "kelvane.agent.check_status"
// for checks on an interval, and its utilization figure.
//
//   auto w = worker::NewWorker(runnerID, id, &pending, tracker, shouldAddStats);
//   auto t = util::StartThread("check-runner", [&] { (*w)->Run(); });   // returns once `pending` is closed
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <utility>

#include "pkg/collector/check/check.h"
#include "pkg/collector/check/stats.h"
#include "pkg/collector/runner/tracker/tracker.h"
#include "pkg/collector/worker/utilization_tracker.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/error.h"

namespace kelvane::aggregator {
class Sender;
}

namespace kelvane::collector::worker {

inline constexpr const char* kServiceCheckStatusKey = "kelvane.agent.check_status";
inline constexpr util::Duration kUtilizationWindow = std::chrono::seconds(300);
inline constexpr util::Duration kUtilizationPollingInterval = std::chrono::seconds(15);

using GetDefaultSenderFunc = std::function<std::expected<std::shared_ptr<aggregator::Sender>, util::Error>()>;
using ShouldAddCheckStatsFunc = std::function<bool(const check::ID&)>;
using HostnameFunc = std::function<std::string()>;

// The agent's resolved host name for the status service check (empty when
// resolution fails). Start-up and tests may replace it; returns the
// previous function.
HostnameFunc SetHostnameFunc(HostnameFunc fn);

class Worker {
 public:
  const int ID;
  const std::string Name;

  // The worker loop; returns when the pending queue is closed.
  void Run();

  Worker(int runnerID, int id, util::Chan<check::CheckPtr>* pendingChecksChan,
         std::shared_ptr<tracker::RunningChecksTracker> checksTracker, ShouldAddCheckStatsFunc shouldAddCheckStatsFunc,
         GetDefaultSenderFunc getDefaultSenderFunc, UtilizationTrackerPtr utilizationTracker, util::Clock& clock);

 private:
  void runOne(const check::CheckPtr& c);

  std::shared_ptr<tracker::RunningChecksTracker> checksTracker_;
  GetDefaultSenderFunc getDefaultSenderFunc_;
  util::Chan<check::CheckPtr>* pendingChecksChan_;
  const int runnerID_;
  ShouldAddCheckStatsFunc shouldAddCheckStatsFunc_;
  UtilizationTrackerPtr utilizationTracker_;
  util::Clock& clock_;
};

using WorkerPtr = std::shared_ptr<Worker>;

// Errors, tested in this order: "worker cannot initialize using a nil
// checksTracker", "... nil pendingChecksChan", "... nil
// shouldAddCheckStatsFunc". Uses the aggregator's default sender and a
// 300 s / 15 s utilization window.
[[nodiscard]] std::expected<WorkerPtr, util::Error> NewWorker(
    int runnerID, int id, util::Chan<check::CheckPtr>* pendingChecksChan,
    std::shared_ptr<tracker::RunningChecksTracker> checksTracker, ShouldAddCheckStatsFunc shouldAddCheckStatsFunc);

// The same with the sender function ("worker cannot initialize using a nil
// getDefaultSenderFunc"), the window, the sampling interval and the clock.
[[nodiscard]] std::expected<WorkerPtr, util::Error> newWorkerWithOptions(
    int runnerID, int id, util::Chan<check::CheckPtr>* pendingChecksChan,
    std::shared_ptr<tracker::RunningChecksTracker> checksTracker, ShouldAddCheckStatsFunc shouldAddCheckStatsFunc,
    GetDefaultSenderFunc getDefaultSenderFunc, util::Duration windowSize, util::Duration pollingInterval,
    util::Clock& clock = util::RealClock());

// Whether a line about the check's run goes at info (first) and whether it
// is the last verbose one (second), by the check's recorded run count and
// `logging_frequency`.
std::pair<bool, bool> shouldLogCheck(const check::ID& id);

// Logs the start, end and failure of one run of a check, verbosely for the
// first runs and then every `logging_frequency` runs. One logger serves one
// run: it finds the check's statistics and reads the frequency once.
class CheckLogger {
 public:
  explicit CheckLogger(check::CheckPtr c) : Check(std::move(c)), name_(Check->String()) {}
  void CheckStarted(std::source_location at = std::source_location::current());
  void CheckFinished(std::source_location at = std::source_location::current());
  void Error(const util::Error& err, std::source_location at = std::source_location::current());

  check::CheckPtr Check;

 private:
  // shouldLogCheck for this run.
  std::pair<bool, bool> shouldLog();
  uint64_t frequency();

  const std::string name_;
  std::shared_ptr<check::Stats> stats_;
  std::optional<uint64_t> frequency_;
};

}  // namespace kelvane::collector::worker
