#include "pkg/quantile/summary/summary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "pkg/util/json_writer.h"

namespace kelvane::summary {
namespace {

Summary Of(std::initializer_list<double> vs) {
  Summary s;
  for (double v : vs) s.Insert(v);
  return s;
}

TEST(SummaryTest, InsertTracksExtremesSumAndAverage) {
  Summary s = Of({3, -2, 10, 1});
  EXPECT_EQ(s.Min, -2);
  EXPECT_EQ(s.Max, 10);
  EXPECT_EQ(s.Sum, 12);
  EXPECT_DOUBLE_EQ(s.Avg, 3);
  EXPECT_EQ(s.Cnt, 4);
}

TEST(SummaryTest, EmptySummaryFieldsAreOverwrittenByFirstInsert) {
  // Leftover Min/Max of an empty summary must not survive: a first value
  // of 5 is both the minimum and the maximum even though 5 > Min = -1.
  Summary s{.Min = -1, .Max = -1, .Sum = 0, .Avg = 0, .Cnt = 0};
  s.Insert(5);
  EXPECT_EQ(s, (Summary{5, 5, 5, 5, 1}));
}

TEST(SummaryTest, Merge) {
  struct Case {
    const char* name;
    Summary a, b, want;
  };
  const Case cases[] = {
      {"into empty takes other", {}, Of({1, 2}), Of({1, 2})},
      {"empty other changes nothing", Of({1, 2}), {}, Of({1, 2})},
      {"both", Of({1, 2}), Of({0, 9}), Summary{0, 9, 12, 3, 4}},
      {"weighted average", Of({2}), Of({8, 8, 8}), Summary{2, 8, 26, 6.5, 4}},
  };
  for (const auto& c : cases) {
    Summary a = c.a;
    a.Merge(c.b);
    EXPECT_EQ(a.Min, c.want.Min) << c.name;
    EXPECT_EQ(a.Max, c.want.Max) << c.name;
    EXPECT_EQ(a.Sum, c.want.Sum) << c.name;
    EXPECT_DOUBLE_EQ(a.Avg, c.want.Avg) << c.name;
    EXPECT_EQ(a.Cnt, c.want.Cnt) << c.name;
  }
}

TEST(SummaryTest, MergeWithItselfDoubles) {
  Summary s = Of({1, 3});
  s.Merge(s);
  EXPECT_EQ(s, (Summary{1, 3, 8, 2, 4}));
}

TEST(SummaryTest, InsertNCountsOnlyWholeValues) {
  // Sum, Cnt and Avg must agree: a weight of 2.7 adds two values of v, not
  // 2.7 × v to the sum with 2 to the count.
  Summary s = Of({1});
  s.InsertN(4, 2.7);
  EXPECT_EQ(s.Cnt, 3);
  EXPECT_EQ(s.Sum, 9);
  EXPECT_DOUBLE_EQ(s.Avg, s.Sum / static_cast<double>(s.Cnt));
  EXPECT_EQ(s.Max, 4);
}

TEST(SummaryTest, InsertNBelowOneChangesNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double n : {0.5, 0.0, -3.0, nan}) {
    Summary s = Of({1, 2});
    const Summary before = s;
    s.InsertN(100, n);
    EXPECT_EQ(s, before) << n;

    // On an empty summary too: nothing may linger in Sum for the next value.
    Summary e;
    e.InsertN(100, n);
    e.Insert(3);
    EXPECT_EQ(e, (Summary{3, 3, 3, 3, 1})) << n;
  }
}

TEST(SummaryTest, InsertNHugeWeightStaysDefined) {
  Summary s;
  s.InsertN(1, 1e300);
  EXPECT_GT(s.Cnt, 0);
  EXPECT_EQ(s.Sum, static_cast<double>(s.Cnt));
  const int64_t once = s.Cnt;
  s.InsertN(1, std::numeric_limits<double>::infinity());
  EXPECT_EQ(s.Cnt, 2 * once);
}

TEST(SummaryTest, ResetAndString) {
  Summary s = Of({1.5, 2.5});
  EXPECT_EQ(s.String(), "min=1.5000 max=2.5000 avg=2.0000 sum=4.0000 cnt=2");
  s.Reset();
  EXPECT_EQ(s, Summary{});
  EXPECT_EQ(s.String(), "min=0.0000 max=0.0000 avg=0.0000 sum=0.0000 cnt=0");
}

TEST(SummaryTest, JsonKeepsFieldNames) {
  std::string out;
  util::JsonWriter w(out);
  Of({1, 3}).WriteJson(w);
  ASSERT_TRUE(w.Finish().ok());
  EXPECT_EQ(out, R"({"Min":1,"Max":3,"Sum":4,"Avg":2,"Cnt":2})");
}

}  // namespace
}  // namespace kelvane::summary
