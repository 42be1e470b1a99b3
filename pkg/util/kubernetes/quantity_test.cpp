/*
 * Checks which texts parse as quantities and how they round, then that adding and subtracting
 * loses no precision.
 */
#include "pkg/util/kubernetes/quantity.h"

#include <gtest/gtest.h>

namespace kelvane::kubernetes {
namespace {

TEST(QuantityTest, ParsesTheUnitsAndRoundsThousandthsUp) {
  struct Case {
    const char* text;
    int64_t milli;
    int64_t value;
  };
  // Rounding goes towards positive infinity, not away from zero: 1500m has the whole value 2,
  // while -1500m has -1.
  for (const Case& c : std::vector<Case>{
           {"10", 10000, 10},
           {"1500m", 1500, 2},
           {"2Gi", 2147483648000, 2147483648},
           {"128Mi", 134217728000, 134217728},
           {"1k", 1000000, 1000},
           {"0.5", 500, 1},
           {"1e3", 1000000, 1000},
           {"100n", 1, 1},  // a fraction of a thousandth counts as one
           {"-1500m", -1500, -1},
           {"0", 0, 0},
       }) {
    auto q = ParseQuantity(c.text);
    ASSERT_TRUE(q) << c.text;
    EXPECT_EQ(q->MilliValue(), c.milli) << c.text;
    EXPECT_EQ(q->Value(), c.value) << c.text;
  }
  // None of these may parse: empty text, no number, an unknown suffix, two points, two signs, a
  // suffix alone.
  for (const char* bad : {"", "abc", "1x", "1.2.3Gi", "--1", "Gi"}) EXPECT_FALSE(ParseQuantity(bad)) << bad;
}

TEST(QuantityTest, DifferencesAreExact) {
  auto hard = ParseQuantity("10"), used = ParseQuantity("1500m");
  // 10000 less 1500 thousandths is 8500, read back as 8.5.
  EXPECT_DOUBLE_EQ((*hard - *used).AsDouble(), 8.5);
  EXPECT_DOUBLE_EQ((*used - *hard).AsDouble(), -8.5);
  EXPECT_DOUBLE_EQ((*ParseQuantity("0.1") + *ParseQuantity("0.2")).AsApproximateDouble(), 0.3);
}

}  // namespace
}  // namespace kelvane::kubernetes
