/*
 * Measures how much of a worker's time goes to running checks. CheckStarted and CheckFinished add
 * up busy time, the sliding window calls sample to turn it into a share of the time since the last
 * sample, and publish passes the window's average to the runner's counters. The worker's calls and
 * the window's callbacks share this state under mu_. Start must succeed before Stop, and a stopped
 * tracker cannot be started again.
 */
#include "pkg/collector/worker/utilization_tracker.h"

#include <chrono>
#include <shared_mutex>

#include "pkg/collector/runner/expvars/expvars.h"
#include "pkg/util/stats/sliding_window.h"

namespace kelvane::collector::worker {

namespace {

class utilizationTracker final : public UtilizationTracker {
 public:
  utilizationTracker(std::string workerName, std::unique_ptr<stats::SlidingWindow> window, util::Clock& clock)
      : workerName_(std::move(workerName)), utilizationStats_(std::move(window)), clock_(clock),
        windowStart_(clock.Now()) {}

  ~utilizationTracker() override {
    // The window's task calls back into this object: end it first.
    utilizationStats_.reset();
  }

  util::Error Start() override {
    std::unique_lock lk(mu_);
    if (started_) return util::Error("Attempted to use UtilizationTracker.Start() when the tracker was already started");
    if (stopped_) return util::Error("Attempted to use UtilizationTracker.Start() after the tracker was stopped");
    // Gives the worker a figure of 0 until the window first publishes an average.
    expvars::SetWorkerStats(workerName_, expvars::WorkerStats{0});
    auto err = utilizationStats_->Start([this] { return sample(); },
                                        [this](stats::SlidingWindow& w) { publish(w); });
    if (err) return err;
    // Set only once the window runs, so after a failed start Stop reports that the tracker was
    // never started.
    started_ = true;
    return {};
  }

  util::Error Stop() override {
    {
      std::unique_lock lk(mu_);
      if (!started_) return util::Error("Attempted to use UtilizationTracker.Stop() when the tracker was never started");
      if (stopped_) return util::Error("Attempted to use UtilizationTracker.Stop() when the tracker was already stopped");
      // Set before the window is stopped, so that publish turns away from here on and a second
      // Stop gets an error.
      stopped_ = true;
    }
    // The window is stopped outside the lock: its task may be waiting for
    // the lock in the sampling function, and Stop waits for that task.
    // The figure is deleted after the task has ended so that a last
    // publication cannot bring it back.
    utilizationStats_->Stop();
    expvars::DeleteWorkerStats(workerName_);
    return {};
  }

  void CheckStarted(bool longRunning) override {
    std::unique_lock lk(mu_);
    isRunningLongCheck_ = longRunning;
    checkStart_ = clock_.Now();
  }

  void CheckFinished() override {
    std::unique_lock lk(mu_);
    // A zero checkStart_ means no check is running, so a finish without a start adds nothing.
    if (checkStart_ != util::Time{}) busyDuration_ += clock_.Now() - checkStart_;
    isRunningLongCheck_ = false;
    checkStart_ = util::Time{};
  }

  bool IsRunningLongCheck() override {
    std::shared_lock lk(mu_);
    return isRunningLongCheck_;
  }

 private:
  // Returns the busy share since the previous sample and opens the next interval. A check still
  // running is counted up to now and its start moved to now, so CheckFinished later adds only the
  // rest. With samples every 15 s, a check that runs from second 5 to second 25 gives 10/15 in the
  // first interval and 10/15 in the second.
  double sample() {
    std::unique_lock lk(mu_);
    const util::Time now = clock_.Now();
    if (checkStart_ != util::Time{}) {
      busyDuration_ += now - checkStart_;
      checkStart_ = now;
    }
    const util::Duration elapsed = now - windowStart_;
    windowStart_ = now;
    double s = 0;
    // Two samples at the same clock reading would divide by zero; the share is then 0.
    if (elapsed > util::Duration::zero()) {
      s = std::chrono::duration<double>(busyDuration_).count() / std::chrono::duration<double>(elapsed).count();
    }
    busyDuration_ = util::Duration::zero();
    return s;
  }

  // The lock is released before the average is taken and published. A Stop that comes in between
  // still waits for this task and deletes the figure afterwards.
  void publish(stats::SlidingWindow& w) {
    {
      std::shared_lock lk(mu_);
      if (stopped_) return;
    }
    expvars::SetWorkerStats(workerName_, expvars::WorkerStats{w.Average()});
  }

  mutable std::shared_mutex mu_;
  const std::string workerName_;
  bool started_ = false;
  bool stopped_ = false;
  std::unique_ptr<stats::SlidingWindow> utilizationStats_;
  // Held by reference: the clock must outlive the tracker.
  util::Clock& clock_;
  util::Duration busyDuration_{0};
  util::Time checkStart_{};
  // Start of the interval not sampled yet. It is first set at construction, so idle time before
  // Start counts in the first sample.
  util::Time windowStart_;
  bool isRunningLongCheck_ = false;
};

}  // namespace

std::expected<UtilizationTrackerPtr, util::Error> newUtilizationTrackerWithClock(const std::string& workerName,
                                                                                  util::Duration windowSize,
                                                                                  util::Duration pollingInterval,
                                                                                  util::Clock& clock) {
  // The window and the tracker get the same clock, so a test clock drives both the sampling and
  // the busy time.
  auto w = stats::NewSlidingWindowWithClock(windowSize, pollingInterval, clock);
  if (!w) return std::unexpected(w.error());
  return std::make_unique<utilizationTracker>(workerName, std::move(*w), clock);
}

std::expected<UtilizationTrackerPtr, util::Error> NewUtilizationTracker(const std::string& workerName,
                                                                         util::Duration windowSize,
                                                                         util::Duration pollingInterval) {
  return newUtilizationTrackerWithClock(workerName, windowSize, pollingInterval, util::RealClock());
}

}  // namespace kelvane::collector::worker
