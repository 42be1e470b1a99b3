/*
 * Checks the sketch builder through its public buffers, its bins and its summary. The summary is
 * updated during each insert, while the bins change only at a flush, so the two can differ until
 * the buffers are emptied. After Finish their totals must agree, and most tests here compare them,
 * including for extreme rates, bounds and counts.
 */
#include "pkg/quantile/agent.h"
#include "pkg/quantile/quantile_testutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelvane::quantile {
namespace {

TEST(AgentTest, UnweightedValuesAreBufferedUntil512) {
  Agent a;
  // Values 0 to 510 make 511 keys, one short of the buffer size, so nothing has reached the bins
  // yet.
  for (int i = 0; i < 511; ++i) a.Insert(i, 1);
  EXPECT_EQ(a.Buf.size(), 511u);
  EXPECT_TRUE(a.Sketch.bins.empty());
  EXPECT_EQ(a.Sketch.Basic.Cnt, 511);
  EXPECT_FALSE(a.IsEmpty());

  // This is the 512th key; it fills the buffer, and the same call flushes it.
  a.Insert(511, 1);
  EXPECT_TRUE(a.Buf.empty());
  EXPECT_EQ(a.Sketch.count, 512);

  a.Insert(1000, 1);
  EXPECT_EQ(a.Buf.size(), 1u);
  auto s = a.Finish();
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(a.Buf.empty());
  EXPECT_EQ(s->count, 513);
  // The 512 values of the first batch plus the one that Finish flushed.
  EXPECT_EQ(Total(s->bins), 513u);
  EXPECT_EQ(s->Basic.Max, 1000);
}

TEST(AgentTest, SampleRates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Rates 0, -2, 1.5 and NaN fail the range check in Insert and count as 1, while 0.25 gives a
  // weight of 1 / 0.25 = 4.
  const struct {
    double rate;
    uint16_t n;  // values the single insert stands for
  } cases[] = {
      {1, 1}, {0, 1}, {-2, 1}, {1.5, 1}, {nan, 1}, {0.5, 2}, {0.25, 4}, {0.1, 10},
      // 1 / 0.3 = 3.33: whole values only, in the bins and in the summary alike.
      {0.3, 3},
  };
  for (const auto& c : cases) {
    Agent a;
    a.Insert(7, c.rate);
    auto s = a.Finish();
    ASSERT_TRUE(s.has_value()) << c.rate;
    EXPECT_EQ(s->bins, (binList{{C().key(7), c.n}})) << c.rate;
    EXPECT_EQ(s->count, c.n) << c.rate;
    EXPECT_EQ(s->Basic.Cnt, c.n) << c.rate;
    // For rate 0.3 the weight is cut to 3 before it reaches the summary, so the sum is 21 and not
    // 23.3.
    EXPECT_EQ(s->Basic.Sum, 7.0 * c.n) << c.rate;
    EXPECT_EQ(s->Basic.Avg, 7) << c.rate;
  }
}

TEST(AgentTest, WeightedInsertFlushesBufferedKeysToo) {
  Agent a;
  a.Insert(1, 1);
  a.Insert(1, 1);
  // A rate below 1 flushes at once, and that flush takes the two waiting keys along.
  a.Insert(1, 0.5);
  EXPECT_TRUE(a.Buf.empty());
  EXPECT_TRUE(a.CountBuf.empty());
  // Two values of weight 1 and one of weight 1 / 0.5 = 2 share a key, which makes 4.
  EXPECT_EQ(a.Sketch.bins, (binList{{1338, 4}}));
  EXPECT_EQ(a.Sketch.count, 4);
}

TEST(AgentTest, TinyRateIsBounded) {
  Agent a;
  a.Insert(3, 1e-300);
  // Here 1 / rate overflows to infinity, and the cap brings it down to MaxCount just like the
  // 1e300 of the insert before.
  a.Insert(3, std::numeric_limits<double>::denorm_min());
  auto s = a.Finish();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->count, 2 * C().MaxCount());
  EXPECT_EQ(s->Basic.Cnt, 2 * C().MaxCount());
  EXPECT_EQ(Total(s->bins), static_cast<uint64_t>(s->count));
}

TEST(AgentTest, InterpolateEqualBoundsPutsAllOnOneKey) {
  Agent a;
  // Both bounds have the same key, so the loop over the keys does not run and the zero width is
  // never used for a share. The remainder step puts all 5 on that key.
  a.InsertInterpolate(10, 10, 5);
  auto s = a.Finish();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->bins, (binList{{C().key(10), 5}}));
  // The summary receives the value that stands for the key, not the bound 10 itself.
  EXPECT_EQ(s->Basic.Min, C().f64(C().key(10)));
  EXPECT_EQ(s->Basic.Max, C().f64(C().key(10)));
  EXPECT_EQ(s->Basic.Cnt, 5);
}

TEST(AgentTest, InterpolateSpreadsCountOverTheRange) {
  const struct {
    double lower, upper;
    uint64_t count;
  } cases[] = {
      {1, 2, 1000},
      {0, 100, 1000},
      {-10, 10, 77},
      {5, 6, 3},  // shares below one: the rest lands on the last key reached
      {1, 1e300, 1000},     // upper bound maps to the +Inf key
      {1e300, 1e308, 7},    // both bounds on the +Inf key
      {-1e300, -1, 50},     // lower bound on the -Inf key
      {-1e300, 1e300, 50},  // the whole key range
  };
  for (const auto& c : cases) {
    Agent a;
    a.InsertInterpolate(c.lower, c.upper, c.count);
    auto s = a.Finish();
    ASSERT_TRUE(s.has_value()) << c.lower << ".." << c.upper;
    // Whatever rounding leaves over goes in with the last insert, so the count is exact for each
    // case.
    EXPECT_EQ(s->count, static_cast<int64_t>(c.count)) << c.lower << ".." << c.upper;
    EXPECT_EQ(Total(s->bins), c.count) << c.lower << ".." << c.upper;
    EXPECT_EQ(s->Basic.Cnt, static_cast<int64_t>(c.count)) << c.lower << ".." << c.upper;
    for (const bin& b : s->bins) {
      // Bins may lie only between the keys of the two bounds, both included.
      EXPECT_GE(b.k, C().key(c.lower)) << c.lower << ".." << c.upper;
      EXPECT_LE(b.k, C().key(c.upper)) << c.lower << ".." << c.upper;
    }
  }
}

TEST(AgentTest, InterpolateFollowsBinWidths) {
  // 1..2 spans about 45 keys of growing width: the share of the upper half
  // of the range (1.5..2) must be about half of the count.
  Agent a;
  a.InsertInterpolate(1, 2, 10000);
  auto s = a.Finish();
  ASSERT_TRUE(s.has_value());
  uint64_t upper = 0;
  for (const bin& b : s->bins) {
    if (C().f64(b.k) >= 1.5) upper += b.n;
  }
  EXPECT_NEAR(static_cast<double>(upper), 5000, 300);
  EXPECT_GT(s->bins.size(), 30u);
}

TEST(AgentTest, InterpolateHugeCountIsBounded) {
  Agent a;
  // The count is cut to MaxCount before it is converted or spread, so the largest 64-bit value is
  // accepted.
  a.InsertInterpolate(1, 1, std::numeric_limits<uint64_t>::max());
  auto s = a.Finish();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->count, C().MaxCount());
  EXPECT_EQ(Total(s->bins), static_cast<uint64_t>(C().MaxCount()));
}

TEST(AgentTest, InterpolateZeroCountAddsNothing) {
  Agent a;
  // With nothing left to place, neither the loop nor the remainder step inserts, and the summary's
  // count stays 0.
  a.InsertInterpolate(1, 100, 0);
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_FALSE(a.Finish().has_value());
}

TEST(AgentTest, FinishReturnsACopyAndKeepsTheSketch) {
  Agent empty;
  EXPECT_FALSE(empty.Finish().has_value());

  Agent a;
  a.Insert(2, 1);
  auto first = a.Finish();
  ASSERT_TRUE(first.has_value());
  a.Insert(3, 1);
  auto second = a.Finish();
  ASSERT_TRUE(second.has_value());
  // The first result is a separate copy, so it stays at 1 while the agent's own sketch goes on to
  // 2.
  EXPECT_EQ(first->count, 1);
  EXPECT_EQ(second->count, 2);
  EXPECT_EQ(a.Sketch.count, 2);
}

}  // namespace
}  // namespace kelvane::quantile
