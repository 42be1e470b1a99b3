/*
 * Checks the delay arithmetic against values worked out by hand, replacing the policy's random
 * source with a constant so that each delay is exact. One test keeps the default generator and
 * checks bounds and spread instead, and the last one follows the error count up to its cap and
 * back to zero.
 */
#include "pkg/util/backoff/backoff.h"

#include <gtest/gtest.h>

namespace kelvane::backoff {
namespace {

using namespace std::chrono_literals;

TEST(NewPolicy, ErrorCapAndRecovery) {
  struct Case {
    double factor, base, max;
    int recovery;
    bool reset;
    int wantMaxErrors, wantRecovery;
  };
  // Base 2 and max 120 have a ratio of 60, so floor(5.9) + 1 gives 6; equal base and max give log2
  // 1 = 0, hence a cap of 1. Where reset is true the wanted recovery equals the cap, not the value
  // passed in.
  const Case cases[] = {
      {2, 2, 120, 2, false, 6, 2},  // log2 60 ≈ 5.9
      {2, 2, 120, 2, true, 6, 6},
      {2, 1, 64, 1, false, 7, 1},  // an exact power of two
      {2, 1, 300, 3, true, 9, 9},  // log2 300 ≈ 8.2
      {2, 10, 10, 1, false, 1, 1},
  };
  for (const auto& c : cases) {
    Policy p = NewPolicy(c.factor, c.base, c.max, c.recovery, c.reset);
    EXPECT_EQ(p.MaxErrors, c.wantMaxErrors) << c.base << " " << c.max;
    EXPECT_EQ(p.RecoveryInterval, c.wantRecovery) << c.base << " " << c.max;
    EXPECT_EQ(p.MinBackoffFactor, c.factor);
    EXPECT_EQ(p.BaseBackoffTime, c.base);
    EXPECT_EQ(p.MaxBackoffTime, c.max);
  }
}

TEST(GetBackoffDuration, RangeEnds) {
  struct Case {
    double factor, base, max;
    int errors;
    double r;
    util::Duration want;
  };
  // One error with base 2 makes b = 4s and, with factor 2, a lower end of 2s, so r = 0.75 gives 2
  // + 2 × 0.75 = 3.5s. Six errors make b = 128s, above the max, and r stops mattering.
  const Case cases[] = {
      {2, 2, 120, 0, 0.5, 0s},
      {2, 2, 120, -3, 0.5, 0s},
      {2, 2, 120, 1, 0, 2s},  // between 2s and 4s
      {2, 2, 120, 1, 0.5, 3s},
      {2, 2, 120, 1, 0.75, 3500ms},
      {2, 2, 120, 5, 0, 32s},  // between 32s and 64s
      {2, 2, 120, 5, 0.5, 48s},
      {2, 2, 120, 6, 0, 120s},  // MaxErrors: the cap exactly
      {2, 2, 120, 6, 0.99, 120s},
      {2, 2, 120, 100000, 0.5, 120s},  // 2^n is infinite
      {1, 2, 120, 3, 0.7, 16s},        // factor 1: exactly b
      {1, 0.1, 10, 1, 0.3, 200ms},     // fractions of a second
      {3, 1, 100, 2, 0, 1333333333ns},  // truncated, not rounded
  };
  for (const auto& c : cases) {
    Policy p = NewPolicy(c.factor, c.base, c.max, 1, false);
    p.random = [r = c.r] { return r; };
    EXPECT_EQ(p.GetBackoffDuration(c.errors), c.want) << c.errors << " errors, r " << c.r;
  }
}

TEST(GetBackoffDuration, DefaultGeneratorStaysInRange) {
  Policy p = NewPolicy(2, 2, 120, 1, false);
  util::Duration lo = util::Duration::max(), hi = util::Duration::min();
  // Over 2000 uniform draws, missing the lowest or highest quarter of the range is practically
  // impossible.
  for (int i = 0; i < 2000; ++i) {
    util::Duration d = p.GetBackoffDuration(1);
    ASSERT_GE(d, 2s);
    ASSERT_LT(d, 4s);
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  // Draws spread over the range rather than sitting on one value.
  EXPECT_LT(lo, 2500ms);
  EXPECT_GT(hi, 3500ms);
}

TEST(ErrorCount, IncreaseAndDecrease) {
  Policy p = NewPolicy(2, 2, 120, 2, false);  // MaxErrors 6
  EXPECT_EQ(p.IncError(0), 1);
  EXPECT_EQ(p.IncError(5), 6);
  EXPECT_EQ(p.IncError(6), 6);
  EXPECT_EQ(p.IncError(100), 6);
  EXPECT_EQ(p.DecError(6), 4);
  EXPECT_EQ(p.DecError(2), 0);
  EXPECT_EQ(p.DecError(1), 0);
  EXPECT_EQ(p.DecError(0), 0);

  Policy reset = NewPolicy(2, 2, 120, 2, true);
  EXPECT_EQ(reset.DecError(6), 0);

  // Twenty rises stop at 6, where b = 128s is cut to 120s.
  int n = 0;
  for (int i = 0; i < 20; ++i) n = p.IncError(n);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(p.GetBackoffDuration(n), 120s);
}

}  // namespace
}  // namespace kelvane::backoff
