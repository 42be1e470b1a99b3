/*
 * Checks the target-rate formula against a table, then drives limiters directly, with no ticker or
 * thread, to check admission, counting and decay.
 */
#include "pkg/trace/api/rate_limiter.h"

#include <gtest/gtest.h>

namespace kelvane::trace::api {
namespace {

// For 100, 10000, 0.1, n is 0.001 and its mean with 0.1 is 0.0505; for 100, 100000, 0.05 the mean
// is about 0.025, so the floor applies.
TEST(ComputeRateLimitingRateTest, Table) {
  struct Case {
    double max, current, rate, want;
  } cases[] = {
      {100, 200, 1, 0.75},       {100, 110, 1, 1},          {100, 120, 0.8, 0.73333333},
      {100, 10000, 0.1, 0.0505}, {100, 100000, 0.05, 0.05}, {100, 50, 0.5, 1},
      {100, 0, 0.5, 1},          {100, 200, 0, 1},          {0, 200, 0.5, 1},
      {100, 200, 1.5, 1},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(computeRateLimitingRate(c.max, c.current, c.rate), c.want, 1e-6)
        << c.max << " " << c.current << " " << c.rate;
  }
}

TEST(RateLimiterTest, HalfTargetAlternates) {
  rateLimiter rl;
  EXPECT_TRUE(rl.Permits(10));  // a fresh limiter admits everything
  rateLimiter half;
  half.SetTargetRate(0.5);
  EXPECT_TRUE(half.Permits(10));
  // The kept share is 1 here, above 0.5; this refusal brings it to 10 of 20, which admits the
  // next.
  EXPECT_FALSE(half.Permits(10));
  EXPECT_TRUE(half.Permits(10));
  EXPECT_FALSE(half.Permits(10));
  auto st = half.Stats();
  EXPECT_EQ(st.RecentTracesSeen, 40);
  EXPECT_EQ(st.RecentTracesDropped, 20);
  EXPECT_EQ(st.RecentPayloadsSeen, 4);
}

TEST(RateLimiterTest, ZeroTracesCountNothingAndDecayKeepsTarget) {
  rateLimiter rl;
  EXPECT_FALSE(rl.Active());
  EXPECT_EQ(rl.RealRate(), 1);
  EXPECT_TRUE(rl.Permits(0));
  EXPECT_FALSE(rl.Active());
  rl.SetTargetRate(0.4);
  EXPECT_TRUE(rl.Permits(9));
  rl.decayScore();
  auto st = rl.Stats();
  // One step turns 9 into 9 / 1.125 = 8.
  EXPECT_DOUBLE_EQ(st.RecentTracesSeen, 8);
  EXPECT_EQ(st.TargetRate, 0.4);
  EXPECT_TRUE(rl.Active());
}

}  // namespace
}  // namespace kelvane::trace::api
