/*
 * Feeds samplers hand-made samples with made-up timestamps, flushes them and compares the series
 * or the error that comes back. Small helpers build a sample and unpack a flush result, so a test
 * body is mostly a sequence of addSample and flush calls whose order is the thing under test. Many
 * tests flush a second time, to pin down which state survives a flush and which is reset. The slot
 * tests also check the encoding of the one-word form directly, without a sampler behind it. A
 * shared fixture records log output and puts the process-wide histogram configuration back to its
 * defaults around each test.
 */
#include "pkg/metrics/samplers.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/metrics/context_metrics.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::metrics {
namespace {

// Leaves RawValue alone, so the Set test fills it in afterwards. The flag flushFirst matters to
// the MonotonicCount tests only.
MetricSample S(double value, double rate = 1, bool flushFirst = false) {
  MetricSample s;
  s.Name = "m";
  s.Value = value;
  s.SampleRate = rate;
  s.FlushFirstValue = flushFirst;
  return s;
}

// The one value of a flush that must give exactly one single-point series.
double OneValue(const FlushResult& r) {
  // EXPECT and not ASSERT, because an ASSERT macro can only be used in a function returning void.
  // The error is read only when there is no value, as calling error() on a result that holds one
  // is undefined.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (!r || r->size() != 1 || (*r)[0].Points.size() != 1) {
    ADD_FAILURE() << "want one series with one point";
    // NaN equals nothing, so the caller's own comparison fails as well.
    return std::nan("");
  }
  return (*r)[0].Points[0].Value;
}

// A failed ASSERT here leaves only this helper; the calling test goes on.
void ExpectNoSerie(const FlushResult& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsNoSerieError(r.error())) << r.error().message();
}

// Suffix -> (value, type) of a histogram flush.
std::map<std::string, std::pair<double, APIMetricType>> BySuffix(const FlushResult& r) {
  // The map sorts by suffix and keeps the last of two equal ones, so it can show neither order nor
  // duplicates. Reading a suffix that is absent through operator[] inserts a value of 0, so
  // expecting 0 that way would not notice a missing series.
  std::map<std::string, std::pair<double, APIMetricType>> out;
  EXPECT_TRUE(r.has_value());
  if (!r) return out;
  for (const auto& s : *r) {
    EXPECT_EQ(s.Points.size(), 1u);
    // A sampler fills in only the suffix; the name is left empty at this stage.
    EXPECT_TRUE(s.Name.empty());
    out[s.NameSuffix] = {s.Points[0].Value, s.MType};
  }
  return out;
}

// The histogram configuration is process-wide: without the resets, a test that calls
// SetHistogramConfig would change what NewHistogram gives in the tests after it.
class SamplersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetHistogramConfig();
    log::logtest::ResetForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec_, "trace");
  }
  void TearDown() override {
    ResetHistogramConfig();
    log::logtest::ResetForTest();
  }
  // Shared with the logger, so that a test can still read the messages after the recorder has been
  // handed over.
  std::shared_ptr<log::logtest::Recorder> rec_;
};

// The point carries the flush time 10, not the time 2 of the sample it came from. The second flush
// has nothing to report, since a gauge forgets that it was sampled.
TEST_F(SamplersTest, GaugeKeepsLastValue) {
  Gauge g;
  ExpectNoSerie(g.flush(10));
  g.addSample(S(3), 1);
  g.addSample(S(5), 2);
  auto r = g.flush(10);
  EXPECT_EQ(OneValue(r), 5);
  EXPECT_EQ((*r)[0].Points[0].Ts, 10);
  EXPECT_EQ((*r)[0].MType, APIMetricType::Gauge);
  ExpectNoSerie(g.flush(20));
  EXPECT_TRUE(rec_->Messages().empty());
}

// A gauge held in a slot flushes what the Gauge sampler flushes, bit for
// bit, whatever finite value it holds; other types stay on the heap.
TEST_F(SamplersTest, GaugeInASlotFlushesAsTheSampler) {
  // Covers the three ways a value is kept: the zeros have words of their own, 1, -2.5 and 2^52 + 1
  // (which needs the lowest mantissa bit) fit in place, and the extremes and 1e-300 force the move
  // to the heap.
  const double values[] = {0.0,
                           -0.0,
                           1.0,
                           -2.5,
                           std::numeric_limits<double>::denorm_min(),
                           -std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::lowest(),
                           1e-300,
                           4503599627370497.0};
  for (double v : values) {
    SamplerSlot slot = SamplerSlot::Make(MetricType::Gauge, 10, true);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot.heap(), nullptr);
    EXPECT_FALSE(slot.isStateful());
    std::vector<Serie> out;
    // This flush must also leave `out` untouched, as the size check further down counts a single
    // series.
    EXPECT_TRUE(IsNoSerieError(slot.flushInto(5, out)));
    // The 7 is held in place first, so v has to replace an existing value, and an extreme v moves
    // a slot that already holds one.
    slot.addSample(S(7), 1);
    slot.addSample(S(v), 2);
    Gauge g;
    g.addSample(S(v), 2);
    std::vector<Serie> want;
    // flushInto returns an error that tests false on success, hence ASSERT_FALSE for the good
    // case.
    ASSERT_FALSE(g.flushInto(10, want));
    ASSERT_FALSE(slot.flushInto(10, out));
    ASSERT_EQ(out.size(), 1u);
    // Bits are compared because -0.0 == 0.0 would hide a lost sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(out[0].Points[0].Value), std::bit_cast<uint64_t>(v)) << v;
    EXPECT_EQ(out[0].Points[0].Ts, want[0].Points[0].Ts);
    EXPECT_EQ(out[0].MType, want[0].MType);
    EXPECT_EQ(out[0].NameSuffix, want[0].NameSuffix);
    EXPECT_TRUE(IsNoSerieError(slot.flushInto(20, out)));
    // Moving swaps 0 into the source, so exactly one slot owns a heap sampler and deletes it. The
    // new owner must keep working whether it took over a word in place or an address.
    SamplerSlot moved = std::move(slot);
    EXPECT_FALSE(slot);
    moved.addSample(S(v), 3);
    ASSERT_FALSE(moved.flushInto(30, out));
    // The series of the first flush is still in `out`, so the new one is at the back.
    EXPECT_EQ(std::bit_cast<uint64_t>(out.back().Points[0].Value), std::bit_cast<uint64_t>(v));
  }
  // A gauge given a value not held in place moves to the heap, and keeps
  // the values after it exactly too.
  SamplerSlot moving = SamplerSlot::Make(MetricType::Gauge, 10, true);
  moving.addSample(S(1), 1);
  EXPECT_EQ(moving.heap(), nullptr);
  moving.addSample(S(std::numeric_limits<double>::max()), 2);
  ASSERT_NE(moving.heap(), nullptr);
  // 0.1 would fit in place, but addSample looks for a heap word first, so the slot stays on the
  // heap.
  moving.addSample(S(0.1), 3);
  std::vector<Serie> out;
  ASSERT_FALSE(moving.flushInto(10, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Points[0].Value, 0.1);
  EXPECT_TRUE(IsNoSerieError(moving.flushInto(20, out)));

  // The in-place flag decides only for a gauge: without it a gauge goes to the heap, and with it a
  // Rate goes there all the same. Distribution has no sampler, which leaves the slot empty.
  SamplerSlot onHeap = SamplerSlot::Make(MetricType::Gauge, 10, false);
  EXPECT_NE(onHeap.heap(), nullptr);
  SamplerSlot rate = SamplerSlot::Make(MetricType::Rate, 10, true);
  ASSERT_NE(rate.heap(), nullptr);
  EXPECT_TRUE(rate.isStateful());
  EXPECT_FALSE(SamplerSlot::Make(MetricType::Distribution, 10, true));
}

// A slot's word tells a sampler's address, wherever it lies (above 48 or
// 52 bits: 5-level paging; a tag in the top byte), from a gauge's value;
// a value held in place reads back bit for bit.
TEST_F(SamplersTest, ASlotsWordTellsAnyAlignedAddressFromAValue) {
  // Plain numbers that are never dereferenced. They are nonzero multiples of 8, and the low three
  // bits are all that IsHeapWord looks at, so high bits must not matter.
  const uint64_t addresses[] = {0x10,
                                0x7fff'ffff'fff8,
                                0x0010'0000'0000'0000,
                                0x00ff'ffff'ffff'fff8,
                                0xb400'007f'1234'5670,
                                0xffff'ffff'ffff'fff8};
  for (uint64_t a : addresses) EXPECT_TRUE(SamplerSlot::IsHeapWord(a)) << std::hex << a;
  EXPECT_FALSE(SamplerSlot::IsHeapWord(0));
  // The bounds follow from the two highest exponent bits. 2^-511 has the biased exponent 512
  // (01...) and fits, the value just below has 511 (00...) and does not; just under 2^513 it is
  // 1535 (10...) and fits, while 2^513 has 1536 (11...) and does not.
  struct Case {
    double v;
    bool inPlace;
  } cases[] = {
      {0.0, true},
      {-0.0, true},
      {1.0, true},
      {-2.5, true},
      {0.1, true},
      {1700000000.0, true},
      {4503599627370497.0, true},
      {-1e154, true},
      {std::ldexp(1.0, -511), true},
      {std::nextafter(std::ldexp(1.0, 513), 0.0), true},
      {std::nextafter(std::ldexp(1.0, -511), 0.0), false},
      {std::ldexp(1.0, 513), false},
      {1e-300, false},
      {std::numeric_limits<double>::min(), false},
      {std::numeric_limits<double>::denorm_min(), false},
      {std::numeric_limits<double>::max(), false},
      {std::numeric_limits<double>::lowest(), false},
  };
  for (const Case& c : cases) {
    // For 1.0, bits 0x3FF0000000000000, bit 61 is dropped and the lower 61 bits move up by one,
    // giving the odd word 0x3FE0000000000001. UnfoldValue restores bit 61 as the opposite of bit
    // 62.
    const uint64_t w = SamplerSlot::FoldValue(c.v);
    EXPECT_EQ(w != 0, c.inPlace) << c.v;
    if (w == 0) continue;
    EXPECT_FALSE(SamplerSlot::IsHeapWord(w)) << c.v;
    EXPECT_EQ(std::bit_cast<uint64_t>(SamplerSlot::UnfoldValue(w)), std::bit_cast<uint64_t>(c.v)) << c.v;
  }
}

// The 2 sent at rate 0.5 adds 2 and not 4, so the sum is 5; scaling by the rate is what Counter
// does.
TEST_F(SamplersTest, CountSumsAndIgnoresRate) {
  Count c;
  c.addSample(S(2, 0.5), 1);
  c.addSample(S(3), 2);
  auto r = c.flush(10);
  EXPECT_EQ(OneValue(r), 5);
  EXPECT_EQ((*r)[0].MType, APIMetricType::Count);
  ExpectNoSerie(c.flush(20));
}

TEST_F(SamplersTest, CounterScalesBySampleRate) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> samples;  // value, rate
    double want;
  } cases[] = {
      {"rates 1 and 0.5", {{2, 1}, {3, 0.5}}, 0.8},
      // A rate that would divide by zero or shrink the value counts as 1.
      {"rate 0", {{2, 0}}, 0.2},
      {"rate above 1", {{2, 4}}, 0.2},
      {"negative rate", {{2, -1}}, 0.2},
      {"rate NaN", {{2, std::nan("")}}, 0.2},
  };
  // With an interval of 10 seconds, the first case gives (2 * 1 + 3 * 2) / 10 = 0.8. In the others
  // the rate falls back to 1, giving 2 / 10 = 0.2.
  for (const auto& c : cases) {
    Counter counter(10);
    for (auto [v, rate] : c.samples) counter.addSample(S(v, rate), 1);
    auto r = counter.flush(10);
    EXPECT_DOUBLE_EQ(OneValue(r), c.want) << c.name;
    EXPECT_EQ((*r)[0].MType, APIMetricType::Rate) << c.name;
    ExpectNoSerie(counter.flush(20));
  }
}

// Value is 0 in all three samples, so only RawValue can tell them apart; the repeated "a" counts
// once.
TEST_F(SamplersTest, SetCountsDistinctRawValues) {
  Set set;
  for (const char* v : {"a", "b", "a"}) {
    MetricSample s = S(0);
    s.RawValue = v;
    set.addSample(s, 1);
  }
  EXPECT_EQ(OneValue(set.flush(10)), 2);
  ExpectNoSerie(set.flush(20));
}

TEST_F(SamplersTest, RateBetweenLastTwoSamples) {
  struct Step {
    double value, ts;
  };
  struct Case {
    const char* name;
    std::vector<Step> samples;
    // The error text, not this NaN, selects the branch taken below.
    double want;  // NaN: the error below
    std::string error;
    double wantTs;
  } cases[] = {
      {"increase", {{10, 100}, {30, 110}}, 2, "", 110},
      {"last two of three", {{0, 90}, {10, 100}, {30, 110}}, 2, "", 110},
      {"negative", {{30, 100}, {10, 110}}, std::nan(""),
       "Rate value is negative, discarding it (the underlying counter may have been reset)", 0},
      {"same timestamp", {{10, 100}, {30, 100}}, std::nan(""),
       "Rate was sampled twice at the same timestamp, can't compute a rate", 0},
  };
  // In the three-sample case the last pair gives (30 - 10) / (110 - 100) = 2, while the span from
  // first to last would give 1.5. The point is stamped with the last sample's time, 110, and not
  // the flush time 115.
  for (const auto& c : cases) {
    Rate rate;
    for (auto s : c.samples) rate.addSample(S(s.value), s.ts);
    auto r = rate.flush(115);
    if (c.error.empty()) {
      EXPECT_EQ(OneValue(r), c.want) << c.name;
      EXPECT_EQ((*r)[0].Points[0].Ts, c.wantTs) << c.name;
      EXPECT_EQ((*r)[0].MType, APIMetricType::Gauge) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(SamplersTest, RateWithOneSampleFlushesNothing) {
  Rate rate;
  ExpectNoSerie(rate.flush(10));
  rate.addSample(S(10), 100);
  ExpectNoSerie(rate.flush(105));
  // Across the flush the next sample pairs with the one before it.
  rate.addSample(S(40), 115);
  // (40 - 10) / (115 - 100) = 2: the time between the samples counts, not the time between
  // flushes.
  EXPECT_EQ(OneValue(rate.flush(120)), 2);
}

TEST_F(SamplersTest, RateResetResumesFromTheSampleAfterTheDrop) {
  Rate rate;
  rate.addSample(S(30), 100);
  rate.addSample(S(10), 110);
  ASSERT_FALSE(rate.flush(115).has_value());
  // The failed flush already moved the sample of 110 to the previous one.
  rate.addSample(S(20), 120);
  // (20 - 10) / (120 - 110) = 1. Had 30 stayed the previous sample, this flush would fail as
  // negative too.
  EXPECT_EQ(OneValue(rate.flush(125)), 1);
}

TEST_F(SamplersTest, RateSampledTwiceFailsUntilNewSample) {
  Rate rate;
  rate.addSample(S(10), 100);
  rate.addSample(S(30), 100);
  // The second round shows that the failed flush left the state as it was, so the same error comes
  // again.
  for (int i = 0; i < 2; i++) {
    auto r = rate.flush(105 + i);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Rate was sampled twice at the same timestamp, can't compute a rate");
  }
  rate.addSample(S(50), 110);
  // The later of the two samples at 100 is the base: (50 - 30) / 10 = 2, where the earlier one
  // would give 4.
  EXPECT_EQ(OneValue(rate.flush(115)), 2);
}

TEST_F(SamplersTest, MonotonicCount) {
  struct Case {
    const char* name;
    std::vector<double> feed;
    bool flushFirst;
    double want;  // NaN: nothing to report
  } cases[] = {
      {"drop ignored", {10, 15, 12, 20}, false, 13},
      {"flush first value", {10, 15, 12, 20}, true, 20},
      {"first sample only seeds", {10}, false, std::nan("")},
      {"first sample counts", {10}, true, 10},
      {"no change", {7, 7}, false, 0},
  };
  // Without the flag, 10, 15, 12, 20 adds 5 and 8 and skips the drop, giving 13. With it, the
  // expected 20 equals the latest total, not the 35 that 10 + 5 + 12 + 8 would make. The samples
  // share one timestamp, as time plays no part in the increase.
  for (const auto& c : cases) {
    MonotonicCount mc;
    for (double v : c.feed) mc.addSample(S(v, 1, c.flushFirst), 1);
    auto r = mc.flush(10);
    if (std::isnan(c.want)) {
      ExpectNoSerie(r);
    } else {
      EXPECT_EQ(OneValue(r), c.want) << c.name;
      EXPECT_EQ((*r)[0].MType, APIMetricType::Count) << c.name;
    }
  }
}

TEST_F(SamplersTest, MonotonicCountAcrossFlushes) {
  MonotonicCount mc;
  mc.addSample(S(10), 1);
  ExpectNoSerie(mc.flush(10));
  // The seed of the first interval is the base of the next one.
  mc.addSample(S(25), 11);
  EXPECT_EQ(OneValue(mc.flush(20)), 15);
  // No sample since the last flush means no series, unlike the repeated 25 below, which reports an
  // increase of 0.
  ExpectNoSerie(mc.flush(30));
  mc.addSample(S(25), 31);
  EXPECT_EQ(OneValue(mc.flush(40)), 0);  // an increase of 0 is reported
  // A reset without FlushFirstValue is ignored; with it the new total counts.
  mc.addSample(S(5, 1, true), 41);
  EXPECT_EQ(OneValue(mc.flush(50)), 5);
}

// The values come in unsorted. Their mean is 15 / 5 = 3, and the count is reported per second: 5 /
// 10 = 0.5. Comparing whole maps also catches a series that should not be there.
TEST_F(SamplersTest, HistogramDefaults) {
  auto h = NewHistogram(10);
  for (double v : {4, 2, 5, 1, 3}) h.addSample(S(v), 1);
  auto got = BySuffix(h.flush(10));
  std::map<std::string, std::pair<double, APIMetricType>> want = {
      {".max", {5, APIMetricType::Gauge}},   {".median", {3, APIMetricType::Gauge}},
      {".avg", {3, APIMetricType::Gauge}},   {".count", {0.5, APIMetricType::Rate}},
      {".95percentile", {5, APIMetricType::Gauge}},
  };
  EXPECT_EQ(got, want);
  ExpectNoSerie(h.flush(20));
}

TEST_F(SamplersTest, HistogramSeriesOrderFollowsConfiguration) {
  // Built directly, so the process-wide configuration plays no part. The interval of 1 makes
  // .count the plain number of values.
  Histogram h(1, {"count", "min", "sum", "bogus", "max"}, {10, 50});
  for (double v : {1, 2, 3, 4}) h.addSample(S(v), 1);
  auto r = h.flush(10);
  ASSERT_TRUE(r.has_value());
  // Order is checked on a vector, since BySuffix sorts. Aggregates come first as listed, then
  // percentiles; the unknown aggregate is logged and the ones after it are still reported.
  std::vector<std::string> suffixes;
  for (const auto& s : *r) suffixes.push_back(s.NameSuffix);
  EXPECT_EQ(suffixes, (std::vector<std::string>{".count", ".min", ".sum", ".max", ".10percentile", ".50percentile"}));
  auto got = BySuffix(r);
  EXPECT_EQ(got[".count"].first, 4);
  EXPECT_EQ(got[".min"].first, 1);
  EXPECT_EQ(got[".sum"].first, 10);
  EXPECT_EQ(got[".10percentile"].first, 1);
  EXPECT_EQ(got[".50percentile"].first, 2);
  EXPECT_EQ(rec_->Messages(), std::vector<std::string>{"Configured aggregate 'bogus' is not implemented, skipping"});
}

TEST_F(SamplersTest, HistogramWeights) {
  struct Case {
    const char* name;
    double rate;
    double wantCount;  // .count with interval 1
  } cases[] = {
      {"rate 1", 1, 2},
      {"rate 0.5", 0.5, 4},
      {"rate 0.3", 0.3, 6},  // 1 / 0.3 is 3 whole values
      // A rate that would divide by zero or give weight 0 counts as 1.
      {"rate 0", 0, 2},
      {"rate 2", 2, 2},
      {"rate -0.5", -0.5, 2},
  };
  // The weight is the whole part of 1 / rate. At 0.3 both values weigh 3, so the count is 6 and
  // the sum is 10 * 3 + 20 * 3 = 90, which is 15 * 6.
  for (const auto& c : cases) {
    Histogram h(1, {"count", "avg", "sum"}, {});
    h.addSample(S(10, c.rate), 1);
    h.addSample(S(20, c.rate), 1);
    auto got = BySuffix(h.flush(10));
    EXPECT_EQ(got[".count"].first, c.wantCount) << c.name;
    // The mean of the values whatever their weight.
    EXPECT_DOUBLE_EQ(got[".avg"].first, 15) << c.name;
    EXPECT_DOUBLE_EQ(got[".sum"].first, 15 * c.wantCount) << c.name;
  }
}

TEST_F(SamplersTest, HistogramMedianAndPercentilesUseWeights) {
  // Unweighted, the values 1, 50, 100 would have the median 50. With weights, three quarters of
  // six is 4.5, past the four ones, which lands on 50.
  Histogram h(1, {"median"}, {25, 75, 99});
  h.addSample(S(1, 0.25), 1);  // four values of 1
  h.addSample(S(100), 1);
  h.addSample(S(50), 1);
  auto got = BySuffix(h.flush(10));
  // Sorted: 1 x4, 50, 100; count 6, median threshold 2.
  EXPECT_EQ(got[".median"].first, 1);
  EXPECT_EQ(got[".25percentile"].first, 1);
  EXPECT_EQ(got[".75percentile"].first, 50);
  EXPECT_EQ(got[".99percentile"].first, 100);
}

TEST_F(SamplersTest, HistogramPercentileTexts) {
  // 0.5 becomes 50 (from 50.5) and 0.999 becomes 100 (from 100.4); a bad text costs only its own
  // entry.
  auto p = ParseHistogramPercentiles({"0.5", "abc", "1.5", "0.999"});
  EXPECT_EQ(p, (std::vector<int64_t>{50, 100}));
  EXPECT_EQ(rec_->Messages(),
            (std::vector<std::string>{
                "Could not parse 'abc' from 'histogram_percentiles' (skipping): strconv.ParseFloat: parsing \"abc\": "
                "invalid syntax",
                "histogram_percentiles must be between 0 and 1: skipping 1.500000",
            }));

  // The valid percentiles are given in descending order here. One aggregate and two percentiles
  // make the three series counted below.
  SetHistogramConfig({"max"}, {"0.999", "0.5", "abc", "1.5"});
  auto h = NewHistogram(10);
  h.addSample(S(1), 1);
  auto got = BySuffix(h.flush(10));
  EXPECT_EQ(got.size(), 3u);
  EXPECT_TRUE(got.contains(".max"));
  EXPECT_TRUE(got.contains(".50percentile"));
  EXPECT_TRUE(got.contains(".100percentile"));
}

TEST_F(SamplersTest, HistogramPercentileEdgeTexts) {
  // Both ends of the range are valid. 0.954 gives 95.9 and so 95, while 0.955 reaches 96. The
  // whole text has to be a number, so a leading space or trailing letter drops it.
  struct Case {
    std::string text;
    std::vector<int64_t> want;
  } cases[] = {
      {"0", {0}},      {"1", {100}},  {"0.954", {95}}, {"0.955", {96}}, {"-0.1", {}},
      {"", {}},        {" 0.5", {}},  {"0.5x", {}},    {"NaN", {}},     {"1e-2", {1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseHistogramPercentiles({c.text}), c.want) << c.text;
  }
}

TEST_F(SamplersTest, Historate) {
  Historate h(Histogram(10, {"max", "min", "count"}, {}));
  h.addSample(S(10), 100);
  ExpectNoSerie(h.flush(105));  // one sample has no rate, and is kept
  // Pairs with the sample kept from before the flush. The rates are 1, 1 and (60 - 30) / 10 = 3.
  h.addSample(S(20), 110);
  h.addSample(S(30), 120);
  h.addSample(S(60), 130);
  auto got = BySuffix(h.flush(135));
  EXPECT_EQ(got[".max"].first, 3);
  EXPECT_EQ(got[".min"].first, 1);
  EXPECT_EQ(got[".count"].first, 0.3);  // three rates over 10 seconds
  // The flush reset the previous sample: one sample is no rate again.
  h.addSample(S(60), 140);
  ExpectNoSerie(h.flush(145));
}

TEST_F(SamplersTest, HistorateSameTimestampAddsNoInfiniteRate) {
  Historate h(Histogram(10, {"max", "count"}, {}));
  h.addSample(S(10), 100);
  h.addSample(S(20), 100);
  ExpectNoSerie(h.flush(105));
  // The later sample at a shared timestamp becomes the base. Pairing with the 10 would give a rate
  // of 2 here, and pairing 110 with the 30 would give 8 below.
  h.addSample(S(30), 110);
  h.addSample(S(90), 110);
  h.addSample(S(110), 120);
  auto got = BySuffix(h.flush(125));
  // Rates 1 (20 at 100 to 30 at 110) and 2 (90 at 110 to 110 at 120).
  EXPECT_EQ(got[".max"].first, 2);
  EXPECT_EQ(got[".count"].first, 0.2);
}

// The stateful kinds are those that compare a sample with one from an earlier interval.
TEST_F(SamplersTest, StatefulKinds) {
  struct Case {
    MetricType type;
    bool stateful;
  } cases[] = {
      {MetricType::Gauge, false},         {MetricType::Rate, true},       {MetricType::Count, false},
      {MetricType::MonotonicCount, true}, {MetricType::Counter, false},   {MetricType::Histogram, false},
      {MetricType::Historate, true},      {MetricType::Set, false},
  };
  for (const auto& c : cases) {
    auto m = NewSampler(c.type, 10);
    ASSERT_NE(m, nullptr) << String(c.type);
    EXPECT_EQ(m->isStateful(), c.stateful) << String(c.type);
  }
  EXPECT_EQ(NewSampler(MetricType::Distribution, 10), nullptr);
  // A number outside the enumeration must give null too, and not a default sampler.
  EXPECT_EQ(NewSampler(static_cast<MetricType>(42), 10), nullptr);
}

}  // namespace
}  // namespace kelvane::metrics
