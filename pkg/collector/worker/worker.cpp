/*
 * Builds workers and runs their loop. The factory functions check the arguments and create the
 * utilization tracker; Run then starts that tracker, passes each check from the pending queue to
 * runOne, and stops the tracker once the queue is closed. runOne claims the check in the
 * running-checks tracker, runs it, reports its status and statistics, and releases it. The host
 * name for the status report comes from a replaceable function shared by all workers under a
 * mutex.
 */
#include "pkg/collector/worker/worker.h"

#include <mutex>
#include <optional>

#include "pkg/aggregator/sender.h"
#include "pkg/collector/runner/expvars/expvars.h"
#include "pkg/util/context.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::collector::worker {

namespace {

// Must be held for each use of the function object that hostnameFunc returns by reference.
std::mutex hostnameMu;

// A local static is built on first use, so SetHostnameFunc works even when called during the
// start-up of other static objects.
HostnameFunc& hostnameFunc() {
  static HostnameFunc fn = [] {
    auto h = hostname::GetHostname(util::Background());
    return h ? *h : std::string();
  };
  return fn;
}

std::string ResolveHostname() {
  HostnameFunc fn;
  {
    // Only the copy is made under the lock. The call itself may be slow, and would deadlock here
    // if the function called SetHostnameFunc.
    std::lock_guard lk(hostnameMu);
    fn = hostnameFunc();
  }
  return fn ? fn() : std::string();
}

}  // namespace

HostnameFunc SetHostnameFunc(HostnameFunc fn) {
  std::lock_guard lk(hostnameMu);
  return std::exchange(hostnameFunc(), std::move(fn));
}

// Checks none of its arguments; the factory functions do that. The queue and the clock are not
// owned and must outlive the worker.
Worker::Worker(int runnerID, int id, util::Chan<check::CheckPtr>* pendingChecksChan,
               std::shared_ptr<tracker::RunningChecksTracker> checksTracker,
               ShouldAddCheckStatsFunc shouldAddCheckStatsFunc, GetDefaultSenderFunc getDefaultSenderFunc,
               UtilizationTrackerPtr utilizationTracker, util::Clock& clock)
    : ID(id),
      Name(util::Sprintf("worker_%d", id)),
      checksTracker_(std::move(checksTracker)),
      getDefaultSenderFunc_(std::move(getDefaultSenderFunc)),
      pendingChecksChan_(pendingChecksChan),
      runnerID_(runnerID),
      shouldAddCheckStatsFunc_(std::move(shouldAddCheckStatsFunc)),
      utilizationTracker_(std::move(utilizationTracker)),
      clock_(clock) {}

std::expected<WorkerPtr, util::Error> NewWorker(int runnerID, int id, util::Chan<check::CheckPtr>* pendingChecksChan,
                                                std::shared_ptr<tracker::RunningChecksTracker> checksTracker,
                                                ShouldAddCheckStatsFunc shouldAddCheckStatsFunc) {
  if (!checksTracker) return std::unexpected(util::Error("worker cannot initialize using a nil checksTracker"));
  if (!pendingChecksChan) return std::unexpected(util::Error("worker cannot initialize using a nil pendingChecksChan"));
  if (!shouldAddCheckStatsFunc) {
    return std::unexpected(util::Error("worker cannot initialize using a nil shouldAddCheckStatsFunc"));
  }
  return newWorkerWithOptions(runnerID, id, pendingChecksChan, std::move(checksTracker),
                              std::move(shouldAddCheckStatsFunc), [] { return aggregator::GetDefaultSender(); },
                              kUtilizationWindow, kUtilizationPollingInterval);
}

std::expected<WorkerPtr, util::Error> newWorkerWithOptions(
    int runnerID, int id, util::Chan<check::CheckPtr>* pendingChecksChan,
    std::shared_ptr<tracker::RunningChecksTracker> checksTracker, ShouldAddCheckStatsFunc shouldAddCheckStatsFunc,
    GetDefaultSenderFunc getDefaultSenderFunc, util::Duration windowSize, util::Duration pollingInterval,
    util::Clock& clock) {
  // The first missing argument decides the error, and nothing is created before all four have
  // passed.
  if (!checksTracker) return std::unexpected(util::Error("worker cannot initialize using a nil checksTracker"));
  if (!pendingChecksChan) return std::unexpected(util::Error("worker cannot initialize using a nil pendingChecksChan"));
  if (!shouldAddCheckStatsFunc) {
    return std::unexpected(util::Error("worker cannot initialize using a nil shouldAddCheckStatsFunc"));
  }
  if (!getDefaultSenderFunc) {
    return std::unexpected(util::Error("worker cannot initialize using a nil getDefaultSenderFunc"));
  }
  // The same text as Worker::Name, so the utilization of worker 3 is published under "worker_3".
  auto ut = newUtilizationTrackerWithClock(util::Sprintf("worker_%d", id), windowSize, pollingInterval, clock);
  if (!ut) return std::unexpected(ut.error());
  return std::make_shared<Worker>(runnerID, id, pendingChecksChan, std::move(checksTracker),
                                  std::move(shouldAddCheckStatsFunc), std::move(getDefaultSenderFunc), std::move(*ut),
                                  clock);
}

void Worker::Run() {
  log::Debugf("Runner %d, worker %d: Ready to process checks...", runnerID_, ID);
  // A tracker that fails to start costs only the utilization figure: the checks still run, and
  // Stop at the end logs a second warning.
  if (auto err = utilizationTracker_->Start()) log::Warnf("Runner %d, worker %d: %s", runnerID_, ID, err);
  for (;;) {
    // Trying first shows whether the queue is empty, so that BetweenRuns(nullptr) is called before
    // the worker may block in Recv. After such a wait BetweenRuns is called again with the check
    // that arrived.
    std::optional<check::CheckPtr> c = pendingChecksChan_->TryRecv();
    if (!c) {
      check::BetweenRuns(nullptr);
      c = pendingChecksChan_->Recv();
      // An empty result from the blocking Recv means the queue is closed; this is the loop's only
      // normal way out.
      if (!c) break;
    }
    check::BetweenRuns(c->get());
    runOne(*c);
  }
  check::BetweenRuns(nullptr);
  log::Debugf("Runner %d, worker %d: Finished processing checks.", runnerID_, ID);
  if (auto err = utilizationTracker_->Stop()) log::Warnf("Runner %d, worker %d: %s", runnerID_, ID, err);
}

void Worker::runOne(const check::CheckPtr& c) {
  const util::Duration interval = c->Interval();
  // An interval of zero marks a check that is run once and may go on for long.
  const bool longRunning = interval == util::Duration::zero();
  const check::ID id = c->ID();

  // A refused check is still held by an earlier run. Returning here leaves the counters untouched
  // and, by not reaching DeleteCheck, leaves that run's entry in place.
  if (!checksTracker_->AddCheck(c)) {
    log::Warnf("Check %s did not finish execution with the defined collection_interval time '%s', skipping "
               "execution...",
               c->String(), util::FormatDuration(interval));
    return;
  }

  const util::Time t0 = clock_.Now();
  CheckLogger logger(c);
  logger.CheckStarted();

  expvars::AddRunningCheckCount(1);
  expvars::SetRunningStats(id, t0);

  // Only Run lies between the two tracker calls, so the bookkeeping around it does not count as
  // busy time.
  utilizationTracker_->CheckStarted(longRunning);
  const util::Error runErr = c->Run();
  utilizationTracker_->CheckFinished();

  expvars::DeleteRunningStats(id);
  const std::vector<util::Error> warnings = c->GetWarnings();

  std::shared_ptr<aggregator::Sender> sender;
  // Without a sender only the status report is dropped; the counters and statistics below are
  // still updated.
  if (auto s = getDefaultSenderFunc_()) {
    sender = *s;
  } else {
    log::Errorf("Error getting default sender: %v. Not sending status check for %s", s.error(), c->String());
  }

  if (!warnings.empty()) expvars::AddWarningsCount(static_cast<int64_t>(warnings.size()));

  metrics::ServiceCheckStatus status =
      warnings.empty() ? metrics::ServiceCheckStatus::OK : metrics::ServiceCheckStatus::Warning;
  // An error outranks warnings: a run with two warnings and an error is reported as Critical, and
  // both counters go up.
  if (runErr) {
    logger.Error(runErr);
    expvars::AddErrorsCount(1);
    status = metrics::ServiceCheckStatus::Critical;
  }

  if (sender && !longRunning) {
    const std::vector<std::string> serviceCheckTags = {"check:" + c->String()};
    sender->ServiceCheck(kServiceCheckStatusKey, status, ResolveHostname(), serviceCheckTags, "");
    sender->Commit();
  }

  // Releases the ID, so from here the same check can be accepted for another run. Each path after
  // a successful AddCheck must reach this line, or later runs would be skipped.
  checksTracker_->DeleteCheck(id);
  expvars::AddRunningCheckCount(-1);
  expvars::AddRunsCount(1);

  // A long-running check that ends with neither warnings nor an error records no statistics. The
  // filter function is asked only when the first part holds.
  if ((!longRunning || !warnings.empty() || runErr) && shouldAddCheckStatsFunc_(id)) {
    auto senderStats = c->GetSenderStats();
    // The time recorded runs from t0, so it also covers the status report and not just the check's
    // own Run.
    expvars::AddCheckStats(*c, clock_.Now() - t0, runErr, warnings,
                           senderStats ? *senderStats : check::NewSenderStats());
  }

  // Comes after AddCheckStats because the logger goes by the recorded runs: on the fifth recorded
  // run the start line sees 4 and this one sees 5, which adds the note on logging frequency.
  logger.CheckFinished();
}

}  // namespace kelvane::collector::worker
