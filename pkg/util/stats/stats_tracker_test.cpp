#include "pkg/util/stats/stats_tracker.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelvane::stats {
namespace {

class StatsTrackerTest : public testing::Test {
 protected:
  // A 10 ns frame in 2 ns buckets, on a hand-driven clock.
  std::unique_ptr<StatsTracker> t_ = NewStatsTrackerWithTimeProvider(10, 2, [this] { return now_; });
  int64_t now_ = 100;
};

TEST_F(StatsTrackerTest, AveragesAndPeaksWithinOneBucket) {
  struct Case {
    std::vector<int64_t> values;
    int64_t avg, peak, allAvg, allPeak;
  } cases[] = {
      {{10, 20, 30}, 20, 30, 20, 30},
      {{1, 2}, 1, 2, 1, 2},           // integer averages truncate
      {{-1, -2}, -1, -1, -1, 0},      // toward zero; the all-time peak starts at 0
      {{-5}, -5, -5, -5, 0},
  };
  for (const auto& c : cases) {
    auto t = NewStatsTrackerWithTimeProvider(10, 2, [] { return int64_t{0}; });
    for (int64_t v : c.values) t->Add(v);
    // The same values added at once.
    auto many = NewStatsTrackerWithTimeProvider(10, 2, [] { return int64_t{0}; });
    many->AddMany(c.values);
    for (auto* tracker : {t.get(), many.get()}) {
      EXPECT_EQ(tracker->MovingAvg(), c.avg);
      EXPECT_EQ(tracker->MovingPeak(), c.peak);
      EXPECT_EQ(tracker->AllTimeAvg(), c.allAvg);
      EXPECT_EQ(tracker->AllTimePeak(), c.allPeak);
    }
  }
}

TEST_F(StatsTrackerTest, EmptyTrackerIsZero) {
  EXPECT_EQ(t_->MovingAvg(), 0);
  EXPECT_EQ(t_->MovingPeak(), 0);
  EXPECT_EQ(t_->AllTimeAvg(), 0);
  EXPECT_EQ(t_->AllTimePeak(), 0);
}

TEST_F(StatsTrackerTest, BucketsCloseAndLeaveTheFrame) {
  t_->Add(10);
  t_->Add(20);  // bucket opened at 100: avg 15 over 2 values, peak 20
  now_ = 102;   // not yet older than a bucket frame
  t_->Add(60);  // same bucket: avg (60 + 2*15)/3 = 30, peak 60
  EXPECT_EQ(t_->MovingAvg(), 30);
  now_ = 103;
  t_->Add(40);  // the bucket of 100 closes; a new one opens at 103
  EXPECT_EQ(t_->MovingAvg(), (40 + 30 * 3) / 4);
  EXPECT_EQ(t_->MovingPeak(), 60);
  now_ = 112;
  t_->Add(1);  // 103 closes; 100 is at or before 112-10 and leaves the frame
  EXPECT_EQ(t_->MovingAvg(), (1 + 40) / 2);
  EXPECT_EQ(t_->MovingPeak(), 40);
  // Kept as a running integer average: 10, 15, 30, 32, then (1 + 4*32)/5.
  EXPECT_EQ(t_->AllTimeAvg(), 25);
  EXPECT_EQ(t_->AllTimePeak(), 60);
}

TEST_F(StatsTrackerTest, NoAddForLongerThanABucketFrameReadsZero) {
  t_->Add(10);
  t_->Add(30);
  now_ += 3;
  EXPECT_EQ(t_->MovingAvg(), 0);
  EXPECT_EQ(t_->MovingPeak(), 0);
  EXPECT_EQ(t_->AllTimeAvg(), 20);
  EXPECT_EQ(t_->AllTimePeak(), 30);
  // The closed bucket still counts once a new one opens within the frame.
  t_->Add(50);
  EXPECT_EQ(t_->MovingAvg(), (50 + 20 * 2) / 3);
  EXPECT_EQ(t_->MovingPeak(), 50);
}

TEST_F(StatsTrackerTest, LargeValuesDoNotOverflow) {
  const int64_t big = std::numeric_limits<int64_t>::max() - 1;
  for (int i = 0; i < 1000; ++i) t_->Add(big);
  EXPECT_EQ(t_->AllTimeAvg(), big);
  EXPECT_EQ(t_->MovingAvg(), big);
  now_ += 3;
  t_->Add(big);
  EXPECT_EQ(t_->MovingAvg(), big);
}

}  // namespace
}  // namespace kelvane::stats
