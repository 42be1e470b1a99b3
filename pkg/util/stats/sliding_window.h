// A sliding window: polls a value at a fixed interval and keeps the mean
// of the last window of polls (the check workers report their utilisation
// with it).
//
//   auto w = stats::NewSlidingWindowWithClock(std::chrono::seconds(60), std::chrono::seconds(15), clock);
//   (*w)->Start([&] { return busy_fraction(); }, nullptr);
//   double avg = (*w)->Average();
//   (*w)->Stop();
//
// The polling task is a thread owned by the window. Stop ends it (and
// waits for it, unless called from the update function on that task);
// destroying the window stops it too.
#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "pkg/util/clock.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"

namespace kelvane::stats {

class SlidingWindow {
 public:
  // Called at every poll, without any lock held.
  using PollingFunc = std::function<double()>;
  // Called after every poll with the window, without any lock held; it
  // may call Average and WindowSize.
  using StatsUpdateFunc = std::function<void(SlidingWindow&)>;

  virtual ~SlidingWindow() = default;

  // The mean of the polls in the window so far; 0 before the first poll.
  // Before Start: 0 and a warning.
  virtual double Average() = 0;
  // Starts polling. Errors: "SlidingWindow already initialized" (also
  // after Stop: a window runs once), "SlidingWindow pollingFunc must not
  // be nil".
  virtual util::Error Start(PollingFunc polling, StatsUpdateFunc update) = 0;
  // Stops polling; later calls do nothing. Before Start: a warning.
  virtual void Stop() = 0;
  // The window size given at creation.
  virtual util::Duration WindowSize() = 0;
};

// Checks, in order: window size 0 ("SlidingWindow windowSize cannot be
// 0"), polling interval 0 ("SlidingWindow pollingInterval cannot be 0"),
// either negative, window smaller than the interval, window not a whole
// multiple of the interval ("SlidingWindow windowSize must be a multiple
// of polling interval"). The window holds windowSize / pollingInterval
// buckets and does not run until Start.
[[nodiscard]] std::expected<std::unique_ptr<SlidingWindow>, util::Error> NewSlidingWindowWithClock(
    util::Duration windowSize, util::Duration pollingInterval, util::Clock& clock);

}  // namespace kelvane::stats
