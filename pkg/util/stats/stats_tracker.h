// All-time and moving average and peak of values added over time (the logs
// sources track their latency with it: a 24-hour frame in 1-hour buckets).
// Values are kept per bucket, not one by one, so memory stays bounded by
// timeFrame / bucketFrame buckets. All times are nanoseconds since the
// Unix epoch; every operation is serialised by one lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace kelvane::stats {

class StatsTracker {
 public:
  using TimeProvider = std::function<int64_t()>;

  StatsTracker(int64_t timeFrame, int64_t bucketFrame, TimeProvider timeProvider);
  StatsTracker(const StatsTracker&) = delete;
  StatsTracker& operator=(const StatsTracker&) = delete;

  void Add(int64_t value);
  // Add of each value in turn, at one time and under one lock.
  void AddMany(std::span<const int64_t> values);
  int64_t AllTimeAvg();
  int64_t AllTimePeak();
  // Over the open bucket and the closed ones still in the frame; 0 when no
  // bucket is open (nothing added for more than a bucket frame).
  int64_t MovingAvg();
  int64_t MovingPeak();

 private:
  struct taggedPoint {
    int64_t timeStamp = 0;
    int64_t value = 0;
    int64_t count = 0;
  };

  void dropOldPoints(int64_t now);
  void addLocked(int64_t value, int64_t now);

  std::mutex lock_;
  int64_t allTimeAvg_ = 0;
  int64_t allTimePeak_ = 0;
  int64_t totalPoints_ = 0;
  const int64_t timeFrame_;
  const int64_t bucketFrame_;
  std::optional<taggedPoint> avgPointsHead_;
  std::optional<taggedPoint> peakPointsHead_;
  std::deque<taggedPoint> aggregatedAvgPoints_;
  std::deque<taggedPoint> aggregatedPeakPoints_;
  TimeProvider timeProvider_;
};

// With the current Unix time in nanoseconds as time provider.
std::unique_ptr<StatsTracker> NewStatsTracker(int64_t timeFrame, int64_t bucketFrame);
std::unique_ptr<StatsTracker> NewStatsTrackerWithTimeProvider(int64_t timeFrame, int64_t bucketFrame,
                                                              StatsTracker::TimeProvider timeProvider);

}  // namespace kelvane::stats
