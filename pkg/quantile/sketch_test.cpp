/*
 * Exercises inserts, merges, quantiles, copies and output, mostly under the default configuration.
 * Expected bins are spelled out as key and count pairs in rising key order, and a key that needs
 * several bins has its partly filled one first. Some tests write bins, count or Basic directly to
 * reach a state without the inserts behind it, or one where the fields disagree.
 */
#include "pkg/quantile/sketch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "pkg/quantile/agent.h"
#include "pkg/quantile/quantile_testutil.h"
#include "pkg/util/json_writer.h"

namespace kelvane::quantile {
namespace {

TEST(SketchTest, ManyEqualValuesSpreadOverFullBins) {
  Sketch s;
  std::vector<double> values(70000, 3.5);
  s.InsertMany(C(), values);
  const Key k = C().key(3.5);
  // 70000 - 65535 = 4465, and the remainder is stored ahead of the full bin.
  const binList want = {{k, 4465}, {k, 65535}};
  EXPECT_EQ(s.bins, want);
  EXPECT_EQ(s.count, 70000);
  EXPECT_EQ(s.Basic.Cnt, 70000);
  // 3.5 and its multiples up to 245000 are exact doubles, so the sum can be compared without a
  // tolerance.
  EXPECT_EQ(s.Basic.Sum, 3.5 * 70000);
}

TEST(SketchTest, InsertVariadicMatchesInsertMany) {
  Sketch a, b;
  a.Insert(C(), 1, 2.5, -3, 0);
  const double vs[] = {1, 2.5, -3, 0};
  b.InsertMany(C(), vs);
  EXPECT_TRUE(a.Equals(b));
  const binList want = {{C().key(-3), 1}, {0, 1}, {1338, 1}, {C().key(2.5), 1}};
  EXPECT_EQ(a.bins, want);
  // An empty argument list compiles to nothing, so the sketch must stay as it was.
  a.Insert(C());
  EXPECT_TRUE(a.Equals(b));
}

TEST(SketchTest, MergeOfSameKeyBeyondOneBin) {
  Sketch a, b;
  const Key k = C().key(42);
  // Sets up 40000 equal values by hand; bins, count and Basic must be changed together, as an
  // insert would do.
  a.bins = {{k, 40000}};
  a.count = 40000;
  a.Basic.InsertN(42, 40000);
  a.CopyTo(b);
  a.Merge(C(), b);
  // 40000 + 40000 = 80000, which leaves 80000 - 65535 = 14465 for the first bin.
  const binList want = {{k, 14465}, {k, 65535}};
  EXPECT_EQ(a.bins, want);
  EXPECT_EQ(a.count, 80000);
  EXPECT_EQ(a.Basic.Cnt, 80000);
}

TEST(SketchTest, MergeTrimsToTheBinLimit) {
  // A limit above 4100 lets the source keep one bin for each key, so that trimming first happens
  // in the merge into dst.
  auto wide = NewConfig(0, 0, 8192);
  ASSERT_TRUE(wide.has_value());
  Sketch src;
  std::vector<double> values;
  for (int k = 1; k <= 4100; ++k) values.push_back(wide->f64(static_cast<Key>(k)));
  src.InsertMany(*wide, values);
  ASSERT_EQ(src.bins.size(), 4100u);

  Sketch dst;
  dst.Merge(C(), src);
  ASSERT_EQ(dst.bins.size(), 4096u);
  // Four bins are too many, so keys 1 to 4 fold their four values into key 5, which already held
  // one. Keys 5 to 4100 make up the 4096 bins left, and the counts below still cover all 4100
  // values.
  EXPECT_EQ(dst.bins.front(), (bin{5, 5}));
  EXPECT_EQ(dst.bins.back(), (bin{4100, 1}));
  EXPECT_EQ(dst.count, 4100);
  EXPECT_EQ(dst.Basic.Cnt, 4100);
}

TEST(SketchTest, MergeWithItself) {
  Sketch s;
  s.Insert(C(), 1, 2, 3);
  // The source is also the target, so the merge has to finish reading the bins before it replaces
  // them.
  s.Merge(C(), s);
  EXPECT_EQ(s.count, 6);
  EXPECT_EQ(s.Basic.Cnt, 6);
  EXPECT_EQ(s.Basic.Sum, 12);
  EXPECT_DOUBLE_EQ(s.Basic.Avg, 2);
  const binList want = {{1338, 2}, {C().key(2), 2}, {C().key(3), 2}};
  EXPECT_EQ(s.bins, want);
}

TEST(SketchTest, QuantileEdges) {
  Sketch empty;
  EXPECT_EQ(empty.Quantile(C(), 0.5), 0);

  Sketch one;
  // ln 2 / gamma.ln is about 44.71 and ln 2.02 / gamma.ln about 45.35, so all three round to 45.
  one.Insert(C(), 2, 2.01, 2.02);  // one bin
  ASSERT_EQ(one.bins.size(), 1u);
  EXPECT_EQ(one.Quantile(C(), 0), 2);
  EXPECT_EQ(one.Quantile(C(), -1), 2);
  EXPECT_EQ(one.Quantile(C(), 1), 2.02);
  EXPECT_EQ(one.Quantile(C(), 7), 2.02);
  // Inside: between the bin's value and Max, weighted by the rank.
  const double low = C().f64(one.bins[0].k);
  // The rank is 0.5 * 2 = 1, so (3 - 1) / 3 of the weight goes to the bin's value and the rest to
  // Max.
  EXPECT_DOUBLE_EQ(one.Quantile(C(), 0.5), low * (2.0 / 3) + 2.02 * (1.0 / 3));
}

TEST(SketchTest, QuantileRanksRoundHalfToEven) {
  Sketch s;
  // Each value gets its own bin and count - 1 is 2, so the rank before rounding is 2q.
  s.Insert(C(), 1, 10, 100);
  // rank 0.5 → 0: the first bin, whose low edge is Min.
  EXPECT_EQ(s.Quantile(C(), 0.25), 1);
  // rank 1: the middle bin's own value.
  EXPECT_DOUBLE_EQ(s.Quantile(C(), 0.5), C().f64(C().key(10)));
  // rank 1.5 → 2: the last bin, all weight on its value.
  EXPECT_DOUBLE_EQ(s.Quantile(C(), 0.75), C().f64(C().key(100)));
}

TEST(SketchTest, QuantileBeyondTheBinsIsMax) {
  Sketch s;
  s.Insert(C(), 1, 2, 3);
  // 0.9 * 9 = 8.1 gives rank 8, but the running total stops at 3, so the loop ends without an
  // answer.
  s.count = 10;  // more values counted than the bins hold
  const double q = s.Quantile(C(), 0.9);
  EXPECT_FALSE(std::isnan(q));
  EXPECT_EQ(q, 3);
}

TEST(SketchTest, QuantilesOfLogNormalValuesWithinOnePercent) {
  // The fixed seed repeats the engine's sequence, but the library chooses how the distribution
  // uses it, so the test checks a tolerance and no fixed quantiles.
  std::mt19937_64 rng(20240607);
  std::lognormal_distribution<double> dist(0.0, 1.5);
  std::vector<double> values(100000);
  for (double& v : values) v = dist(rng);

  Agent agent;
  for (double v : values) agent.Insert(v, 1);
  auto sketch = agent.Finish();
  ASSERT_TRUE(sketch.has_value());
  ASSERT_EQ(sketch->count, 100000);

  std::sort(values.begin(), values.end());
  for (int p = 50; p <= 99; ++p) {
    const double q = p / 100.0;
    // Uses the same rank formula and rounding as Quantile, so both sides refer to the same
    // position in the sorted values.
    const double exact = values[static_cast<size_t>(std::nearbyint(q * (values.size() - 1)))];
    const double got = sketch->Quantile(C(), q);
    EXPECT_LE(std::fabs(got - exact) / exact, 0.01) << "q=" << q << " exact=" << exact << " got=" << got;
  }
}

TEST(SketchTest, CopyResetAndCompare) {
  Sketch a;
  a.Insert(C(), 1, 5, 5, 9);
  Sketch b = a.Copy();
  EXPECT_TRUE(a.Equals(b));
  b.Insert(C(), 5);
  EXPECT_FALSE(a.Equals(b));
  EXPECT_EQ(a.count, 4);

  Sketch target;
  // Room for 100 bins is far more than the three copied, so an unchanged data pointer shows that
  // CopyTo, and later Reset, kept the storage.
  target.bins.reserve(100);
  const bin* storage = target.bins.data();
  a.CopyTo(target);
  EXPECT_TRUE(target.Equals(a));
  EXPECT_EQ(target.bins.data(), storage);

  target.Reset();
  EXPECT_EQ(target.count, 0);
  EXPECT_EQ(target.Basic, summary::Summary{});
  EXPECT_TRUE(target.bins.empty());
  EXPECT_EQ(target.bins.data(), storage);
}

TEST(SketchTest, ApproxEquals) {
  Sketch a;
  a.Insert(C(), 1, 2, 3);
  Sketch b = a.Copy();
  // The shift of 1e-9 lies between the two tolerances tried below, so one comparison passes and
  // the other fails.
  b.Basic.Sum += 1e-9;
  b.Basic.Avg -= 1e-9;
  EXPECT_FALSE(a.Equals(b));
  EXPECT_TRUE(a.ApproxEquals(b, 1e-6));
  EXPECT_FALSE(a.ApproxEquals(b, 1e-12));

  Sketch c = a.Copy();
  // A tolerance of 1 would forgive Sum and Avg; this and the next two copies each alter one field
  // that must match exactly.
  c.bins[1].n = 2;
  EXPECT_FALSE(a.ApproxEquals(c, 1));
  Sketch d = a.Copy();
  d.count = 4;
  EXPECT_FALSE(a.ApproxEquals(d, 1));
  Sketch e = a.Copy();
  e.Basic.Max = 3.5;
  EXPECT_FALSE(a.ApproxEquals(e, 1));
}

TEST(SketchTest, ColsRawBinsAndText) {
  Sketch empty;
  EXPECT_TRUE(empty.Cols().first.empty());
  EXPECT_TRUE(empty.Cols().second.empty());
  EXPECT_EQ(empty.GetRawBins(), (std::pair<int64_t, std::string>{0, ""}));

  Sketch s;
  s.Insert(C(), -1, 1, 1, 10);
  const auto [keys, counts] = s.Cols();
  EXPECT_EQ(keys, (std::vector<int32_t>{-1338, 1338, 1487}));
  EXPECT_EQ(counts, (std::vector<uint32_t>{1, 2, 1}));
  EXPECT_EQ(s.GetRawBins(), (std::pair<int64_t, std::string>{4, "-1338:1 1338:2 1487:1"}));

  const auto [used, allocated] = s.MemSize();
  // Three bins of 4 bytes each.
  EXPECT_EQ(used, sizeof(Sketch) + 12);
  EXPECT_EQ(allocated, sizeof(Sketch) + 4 * s.bins.capacity());

  const std::string text = s.String();
  EXPECT_EQ(text.rfind("sketch:\n  bins:\n    -1338:1 1338:2 1487:1\n  size:\n    used=", 0), 0u) << text;
  EXPECT_NE(text.find("\n    len=3 cap="), std::string::npos) << text;
  // The rank for 1% is 0.03, rounded to 0, so the first bin answers with Min.
  EXPECT_NE(text.find("  stats:\n    01=-1.00 50="), std::string::npos) << text;
  // The 99% rank is 2.97, rounded to 3, so all weight falls on the value of key 1487. That is
  // gamma to the power 149, about 10.08, and so a little above the largest value inserted.
  EXPECT_NE(text.find(" 99=10.08\n    min=-1.0000 max=10.0000 avg=2.7500 sum=11.0000 cnt=4\n"), std::string::npos)
      << text;
}

TEST(SketchTest, JsonShowsOnlyTheSummary) {
  Sketch s;
  s.Insert(C(), 2, 4);
  std::string out;
  util::JsonWriter w(out);
  s.WriteJson(w);
  ASSERT_TRUE(w.Finish().ok());
  EXPECT_EQ(out, R"({"summary":{"Min":2,"Max":4,"Sum":6,"Avg":3,"Cnt":2}})");
}

}  // namespace
}  // namespace kelvane::quantile
