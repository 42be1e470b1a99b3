/*
 * Keeps an all-time average and peak, and moving ones built from time buckets. New values go into
 * one open bucket; when it grows older than bucketFrame_ it moves to the deques of closed buckets,
 * and those past timeFrame_ are dropped. Adds and moving reads both do this upkeep through
 * dropOldPoints, which expects lock_ to be held.
 */
#include "pkg/util/stats/stats_tracker.h"

#include <algorithm>

#include "pkg/util/clock.h"

namespace kelvane::stats {
namespace {

// Averages are kept as integers: (v + count * avg) / (count + 1). The
// product is formed in 128 bits so large values or long runs cannot
// overflow; the result, an average of 64-bit values, always fits back.
// Division truncates toward zero.
int64_t RunningAvg(int64_t v, int64_t count, int64_t avg) {
  // Adding 2 to an average of 1 over one value gives (2 + 1 * 1) / 2 = 1.
  __int128 total = static_cast<__int128>(v) + static_cast<__int128>(count) * avg;
  return static_cast<int64_t>(total / (static_cast<__int128>(count) + 1));
}

int64_t UnixNanos() { return util::Now().time_since_epoch().count(); }

}  // namespace

StatsTracker::StatsTracker(int64_t timeFrame, int64_t bucketFrame, TimeProvider timeProvider)
    : timeFrame_(timeFrame),
      bucketFrame_(bucketFrame),
      timeProvider_(timeProvider ? std::move(timeProvider) : TimeProvider(&UnixNanos)) {}

void StatsTracker::Add(int64_t value) {
  std::lock_guard<std::mutex> lk(lock_);
  addLocked(value, timeProvider_());
}

void StatsTracker::AddMany(std::span<const int64_t> values) {
  // An empty span returns before the clock is read, so it neither opens nor closes a bucket.
  if (values.empty()) return;
  std::lock_guard<std::mutex> lk(lock_);
  const int64_t now = timeProvider_();
  for (int64_t v : values) addLocked(v, now);
}

void StatsTracker::addLocked(int64_t value, int64_t now) {
  // RunningAvg wants the number of values already averaged, so the count is raised afterwards.
  allTimeAvg_ = RunningAvg(value, totalPoints_, allTimeAvg_);
  ++totalPoints_;
  if (value > allTimePeak_) allTimePeak_ = value;

  // Must run before the value is stored, so that a value arriving after the bucket frame opens a
  // new bucket instead of joining the old one.
  dropOldPoints(now);

  if (!avgPointsHead_) {
    // Count starts at 0: the first value is already the average, so the step below is skipped and
    // only the count rises to 1.
    avgPointsHead_ = taggedPoint{now, value, 0};
    peakPointsHead_ = taggedPoint{now, value, 0};
  } else if (value > peakPointsHead_->value) {
    peakPointsHead_->value = value;
  }

  if (avgPointsHead_->count > 0) {
    avgPointsHead_->value = RunningAvg(value, avgPointsHead_->count, avgPointsHead_->value);
  }
  ++avgPointsHead_->count;
}

int64_t StatsTracker::AllTimeAvg() {
  std::lock_guard<std::mutex> lk(lock_);
  return allTimeAvg_;
}

int64_t StatsTracker::AllTimePeak() {
  std::lock_guard<std::mutex> lk(lock_);
  return allTimePeak_;
}

int64_t StatsTracker::MovingAvg() {
  std::lock_guard<std::mutex> lk(lock_);
  dropOldPoints(timeProvider_());
  if (!avgPointsHead_) return 0;
  // Each bucket's average is weighted by its count: 40 over one value and 30 over three give (40 +
  // 90) / 4 = 32. An open bucket holds at least one value, so the divisor is never 0.
  __int128 sum = static_cast<__int128>(avgPointsHead_->value) * avgPointsHead_->count;
  __int128 count = avgPointsHead_->count;
  for (const auto& p : aggregatedAvgPoints_) {
    sum += static_cast<__int128>(p.value) * p.count;
    count += p.count;
  }
  return static_cast<int64_t>(sum / count);
}

int64_t StatsTracker::MovingPeak() {
  std::lock_guard<std::mutex> lk(lock_);
  dropOldPoints(timeProvider_());
  if (!peakPointsHead_) return 0;
  int64_t peak = peakPointsHead_->value;
  for (const auto& p : aggregatedPeakPoints_) peak = std::max(peak, p.value);
  return peak;
}

// Closes the open bucket once it is older than a bucket frame, first
// dropping the closed buckets that left the time frame.
void StatsTracker::dropOldPoints(int64_t now) {
  // With a bucket frame of 2, a bucket opened at 100 stays open at 102 and closes at 103. Until
  // then closed buckets are not dropped either.
  if (!avgPointsHead_ || avgPointsHead_->timeStamp >= now - bucketFrame_) return;
  size_t drop = 0;
  while (drop < aggregatedAvgPoints_.size() && aggregatedAvgPoints_[drop].timeStamp <= now - timeFrame_) ++drop;
  aggregatedAvgPoints_.erase(aggregatedAvgPoints_.begin(), aggregatedAvgPoints_.begin() + drop);
  // One drop count serves both deques, because average and peak points open and close together
  // with equal times.
  aggregatedPeakPoints_.erase(aggregatedPeakPoints_.begin(), aggregatedPeakPoints_.begin() + drop);
  // Appending at the back keeps the deques oldest first, which the scan from the front relies on.
  aggregatedAvgPoints_.push_back(*avgPointsHead_);
  aggregatedPeakPoints_.push_back(*peakPointsHead_);
  avgPointsHead_.reset();
  peakPointsHead_.reset();
}

std::unique_ptr<StatsTracker> NewStatsTrackerWithTimeProvider(int64_t timeFrame, int64_t bucketFrame,
                                                              StatsTracker::TimeProvider timeProvider) {
  return std::make_unique<StatsTracker>(timeFrame, bucketFrame, std::move(timeProvider));
}

std::unique_ptr<StatsTracker> NewStatsTracker(int64_t timeFrame, int64_t bucketFrame) {
  return NewStatsTrackerWithTimeProvider(timeFrame, bucketFrame, &UnixNanos);
}

}  // namespace kelvane::stats
