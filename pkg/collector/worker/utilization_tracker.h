// The share of time a worker spends running checks, sampled every 15 s and
// averaged over the last 5 minutes, published as the worker's figure in
// the runner's counters.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "pkg/util/clock.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"

namespace kelvane::collector::worker {

class UtilizationTracker {
 public:
  virtual ~UtilizationTracker() = default;
  virtual void CheckFinished() = 0;
  virtual void CheckStarted(bool longRunning) = 0;
  virtual bool IsRunningLongCheck() = 0;
  virtual util::Error Start() = 0;
  virtual util::Error Stop() = 0;
};

using UtilizationTrackerPtr = std::unique_ptr<UtilizationTracker>;

// Errors: those of the sliding window's creation.
[[nodiscard]] std::expected<UtilizationTrackerPtr, util::Error> NewUtilizationTracker(const std::string& workerName,
                                                                                      util::Duration windowSize,
                                                                                      util::Duration pollingInterval);
[[nodiscard]] std::expected<UtilizationTrackerPtr, util::Error> newUtilizationTrackerWithClock(
    const std::string& workerName, util::Duration windowSize, util::Duration pollingInterval, util::Clock& clock);

}  // namespace kelvane::collector::worker
