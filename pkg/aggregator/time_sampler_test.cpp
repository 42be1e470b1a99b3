#include "pkg/aggregator/time_sampler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/aggregator/tagset_telemetry.h"
#include "pkg/config/config.h"
#include "pkg/metrics/samplers.h"
#include "pkg/quantile/sketch.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::aggregator {
namespace {

using metrics::MetricSample;
using metrics::MetricType;
using metrics::Point;

MetricSample S(std::string name, MetricType type, double value, std::vector<std::string> tags = {"env:x"}) {
  MetricSample s;
  s.Name = std::move(name);
  s.Mtype = type;
  s.Value = value;
  s.RawValue = "v";
  s.Host = "h";
  s.Tags = std::move(tags);
  return s;
}

// Name -> points of a flush.
std::map<std::string, std::vector<Point>> ByName(const metrics::Series& series) {
  std::map<std::string, std::vector<Point>> out;
  for (const auto& s : series) {
    EXPECT_FALSE(out.contains(s.Name)) << "two series named " << s.Name;
    out[s.Name] = s.Points;
  }
  return out;
}

class TimeSamplerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::logtest::ResetForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec_, "debug");
  }
  void TearDown() override { log::logtest::ResetForTest(); }
  // A fresh recorder, for one case of a table.
  void Relog() {
    log::logtest::ResetForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec_, "debug");
  }

  std::shared_ptr<log::logtest::Recorder> rec_;
};

TEST_F(TimeSamplerTest, BucketStart) {
  TimeSampler ts(10);
  struct Case {
    double t;
    int64_t want;
  } cases[] = {{1000.0, 1000}, {1009.9, 1000}, {1010.0, 1010}, {1019.999, 1010}, {5.5, 0}};
  for (auto c : cases) EXPECT_EQ(ts.calculateBucketStart(c.t), c.want) << c.t;
  EXPECT_EQ(TimeSampler(0).interval(), 10);
  EXPECT_TRUE(ts.isBucketStillOpen(1000, 1009));
  EXPECT_FALSE(ts.isBucketStillOpen(1000, 1010));
}

TEST_F(TimeSamplerTest, FlushEmitsClosedBucketsOnly) {
  TimeSampler ts(10);
  ts.addSample(S("g", MetricType::Gauge, 1), 1000.0);
  ts.addSample(S("g", MetricType::Gauge, 2), 1009.9);
  ts.addSample(S("g", MetricType::Gauge, 3), 1010.0);
  EXPECT_EQ(ts.bucketCount(), 2u);

  auto [first, s1] = ts.flush(1015);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Name, "g");
  EXPECT_EQ(first[0].Host, "h");
  EXPECT_EQ(first[0].Tags, std::vector<std::string>{"env:x"});
  EXPECT_EQ(first[0].Interval, 10);
  EXPECT_EQ(first[0].MType, metrics::APIMetricType::Gauge);
  EXPECT_EQ(first[0].Points, (std::vector<Point>{{1000, 2}}));

  auto [second, s2] = ts.flush(1020);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].Points, (std::vector<Point>{{1010, 3}}));
  EXPECT_EQ(ts.bucketCount(), 0u);
}

TEST_F(TimeSamplerTest, OneSeriesPerSignatureWithPointsInTimeOrder) {
  TimeSampler ts(10);
  ts.addSample(S("g", MetricType::Gauge, 1), 1000);
  ts.addSample(S("g", MetricType::Gauge, 2), 1010);
  ts.addSample(S("g", MetricType::Gauge, 3), 1020);
  for (double t : {1001, 1011}) ts.addSample(S("h", MetricType::Histogram, t - 1000), t);
  // A rate's point carries its latest sample's time.
  ts.addSample(S("r", MetricType::Rate, 0), 1002);
  ts.addSample(S("r", MetricType::Rate, 10), 1007);
  ts.addSample(S("r", MetricType::Rate, 30), 1017);

  auto got = ByName(ts.flush(1030).first);
  EXPECT_EQ(got["g"], (std::vector<Point>{{1000, 1}, {1010, 2}, {1020, 3}}));
  EXPECT_EQ(got["h.max"], (std::vector<Point>{{1000, 1}, {1010, 11}}));
  EXPECT_EQ(got["h.count"], (std::vector<Point>{{1000, 0.1}, {1010, 0.1}}));
  EXPECT_EQ(got["r"], (std::vector<Point>{{1007, 2}}));  // the bucket 1010 has one sample only
}

TEST_F(TimeSamplerTest, CounterZeroFillUntilExpiry) {
  TimeSampler ts(10);
  ts.addSample(S("c", MetricType::Counter, 5), 1003);
  auto first = ts.flush(1010).first;
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].MType, metrics::APIMetricType::Rate);
  EXPECT_EQ(first[0].Points, (std::vector<Point>{{1000, 0.5}}));

  // Without traffic every flush stands in a bucket for the slot before its
  // cut-off: the counter reports 0 until 1003 + 300 is no longer after the
  // bucket's start.
  for (int cutoff = 1020; cutoff <= 1310; cutoff += 10) {
    auto series = ts.flush(cutoff).first;
    ASSERT_EQ(series.size(), 1u) << cutoff;
    EXPECT_EQ(series[0].Points, (std::vector<Point>{{static_cast<double>(cutoff - 10), 0}})) << cutoff;
  }
  EXPECT_TRUE(ts.counterTracked(first[0].ContextKey));
  EXPECT_TRUE(ts.flush(1320).first.empty());
  EXPECT_FALSE(ts.counterTracked(first[0].ContextKey));
}

// A known context's samples go straight to the sampler it filled last, as
// long as that sampler's bucket is the sample's and still there: never into
// a bucket already flushed or an earlier one, never a value that is not
// finite, and its counter's last sample time stays current.
TEST_F(TimeSamplerTest, KnownContextsFollowTheirBuckets) {
  TimeSampler ts(10);
  ContextKeyPrecomputer keys;
  struct Step {
    double at;  // a sample at this time, or a flush when `flush`
    const char* name;
    MetricType type;
    double value;
    bool flush = false;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Step steps[] = {
      {1001, "c", MetricType::Counter, 1},         {1002, "c", MetricType::Counter, 2},
      {1003, "g", MetricType::Gauge, 5},           {1004, "g", MetricType::Gauge, 7},
      {1011, "c", MetricType::Counter, 4},         {1012, nullptr, MetricType::Gauge, 0, true},
      {1013, "c", MetricType::Counter, 6},         {1014, "c", MetricType::Counter, nan},
      {1006, "g", MetricType::Gauge, 3},  // late, for the bucket just flushed: a new one
      {1020, nullptr, MetricType::Gauge, 0, true},
  };
  std::vector<std::map<std::string, std::vector<Point>>> flushes;
  for (const Step& st : steps) {
    if (st.flush) {
      flushes.push_back(ByName(ts.flush(st.at).first));
      continue;
    }
    MetricSample s = S(st.name, st.type, st.value);
    if (static_cast<int>(st.at) % 2 == 0) keys.Fill(s);  // half with keys computed ahead
    ts.addSample(s, st.at);
  }
  ASSERT_EQ(flushes.size(), 2u);
  EXPECT_EQ(flushes[0]["c"], (std::vector<Point>{{1000, 0.3}}));
  EXPECT_EQ(flushes[0]["g"], (std::vector<Point>{{1000, 7}}));
  // The late bucket zero-fills the counter too.
  EXPECT_EQ(flushes[1]["c"], (std::vector<Point>{{1000, 0}, {1010, 1.0}}));
  EXPECT_EQ(flushes[1]["g"], (std::vector<Point>{{1000, 3}}));

  // The counter is zero-filled up to 300 s after its last sample (1014).
  auto before = ByName(ts.flush(1320).first);
  EXPECT_EQ(before["c"], (std::vector<Point>{{1310, 0}}));
  EXPECT_FALSE(ByName(ts.flush(1330).first).contains("c"));
}

TEST_F(TimeSamplerTest, ZeroFillOnlyWhenTheCutOffAdvancedAnInterval) {
  TimeSampler ts(10);
  ts.addSample(S("c", MetricType::Counter, 5), 1003);
  ASSERT_EQ(ts.flush(1010).first.size(), 1u);
  EXPECT_TRUE(ts.flush(1015).first.empty());  // cut-off still 1010
  auto series = ts.flush(1021).first;
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0].Points, (std::vector<Point>{{1010, 0}}));
}

TEST_F(TimeSamplerTest, CounterWithSamplesInBucketKeepsItsValue) {
  TimeSampler ts(10);
  ts.addSample(S("c", MetricType::Counter, 5), 1003);
  ts.addSample(S("c", MetricType::Counter, 20), 1012);
  ts.addSample(S("g", MetricType::Gauge, 1), 1031);
  // Buckets 1000 and 1010 have samples and 1030 is still open: no bucket
  // exists for 1020, so that slot gets no zero.
  auto got = ByName(ts.flush(1035).first);
  EXPECT_EQ(got["c"], (std::vector<Point>{{1000, 0.5}, {1010, 2}}));
  EXPECT_FALSE(got.contains("g"));
}

// A context whose counter is zero-filled but that got another type first
// in a later bucket: the zero does not become one of that sampler's values.
TEST_F(TimeSamplerTest, ZeroFillLeavesAnotherSamplerOfTheContextAlone) {
  struct Case {
    MetricType type;
    std::map<std::string, std::vector<Point>> want;
  } cases[] = {
      {MetricType::Gauge, {{"c", {{1010, 7}}}}},
      {MetricType::Histogram, {{"c.max", {{1010, 7}}}, {"c.count", {{1010, 0.1}}}, {"c.avg", {{1010, 7}}}}},
      {MetricType::Set, {{"c", {{1010, 1}}}}},
  };
  for (const Case& c : cases) {
    TimeSampler ts(10);
    ts.addSample(S("c", MetricType::Counter, 1), 1001);
    ASSERT_EQ(ts.flush(1010).first.size(), 1u);
    ts.addSample(S("c", c.type, 7), 1011);
    auto got = ByName(ts.flush(1020).first);
    for (const auto& [name, points] : c.want) EXPECT_EQ(got[name], points) << name << " " << int(c.type);
  }
}

// A counter first seen in a bucket gets no zero in older buckets flushed
// with it.
TEST_F(TimeSamplerTest, ZeroFillStartsAtTheCounterFirstBucket) {
  TimeSampler ts(10);
  ts.addSample(S("g", MetricType::Gauge, 1), 1001);
  ts.addSample(S("c", MetricType::Counter, 5), 1011);
  auto got = ByName(ts.flush(1020).first);
  EXPECT_EQ(got["g"], (std::vector<Point>{{1000, 1}}));
  EXPECT_EQ(got["c"], (std::vector<Point>{{1010, 0.5}}));
  // Later, a sample timestamped earlier moves the first bucket back.
  ts.addSample(S("c", MetricType::Counter, 10), 1021);
  ts.addSample(S("c", MetricType::Counter, 10), 1005);
  got = ByName(ts.flush(1030).first);
  EXPECT_EQ(got["c"], (std::vector<Point>{{1000, 1}, {1020, 1}}));
}

TEST_F(TimeSamplerTest, ContextExpiry) {
  TimeSampler ts(10);
  ts.addSample(S("g", MetricType::Gauge, 1), 1000);
  ts.addSample(S("c", MetricType::Counter, 1), 1000);
  std::vector<int64_t> published;
  ts.SetContextCountSink([&](int64_t n) { published.push_back(n); });
  for (int t = 1010; t <= 1300; t += 10) ts.flush(t);
  EXPECT_EQ(ts.contextResolver().length(), 2u);
  ts.flush(1301);
  // The gauge is forgotten; the counter, kept alive by its zeros, is not.
  EXPECT_EQ(ts.contextResolver().length(), 1u);
  EXPECT_EQ(ts.ContextCount(), 1);
  EXPECT_EQ(published.back(), 1);
  EXPECT_EQ(published.front(), 2);
}

TEST_F(TimeSamplerTest, ExpirySettingsReadAtEveryFlush) {
  auto cfg = config::NewConfig("kelvane", "KEL", std::nullopt);
  cfg->Set("zepstatsd_context_expiry_seconds", 50);
  cfg->Set("zepstatsd_expiry_seconds", 20);
  TimeSampler ts(10, cfg.get());
  ts.addSample(S("c", MetricType::Counter, 10), 1000);
  ts.addSample(S("g", MetricType::Gauge, 1), 1000);
  EXPECT_EQ(ts.flush(1010).first.size(), 2u);
  EXPECT_EQ(ts.flush(1020).first.size(), 1u);  // 1000 + 20 > 1010: zero
  EXPECT_EQ(ts.flush(1030).first.size(), 0u);  // stops at bucket 1020
  ts.flush(1049);
  EXPECT_EQ(ts.contextResolver().length(), 2u);  // the counter was seen at 1010
  ts.flush(1051);
  EXPECT_EQ(ts.contextResolver().length(), 1u);
  cfg->Set("zepstatsd_context_expiry_seconds", 10);
  ts.flush(1062);
  EXPECT_EQ(ts.contextResolver().length(), 0u);
}

// However the two expiry settings compare, every flushed series finds its
// context and every zero-filled counter its context: the resolver never
// forgets a context that a bucket or the counter table still refers to.
TEST_F(TimeSamplerTest, ContextsOutliveWhatStillRefersToThem) {
  struct Case {
    const char* name;
    int64_t contextExpiry;
    int64_t expiry;
    bool otherTraffic;       // a gauge every 5 s keeps buckets in existence
    int64_t counterFlushes;  // flushes that carry the counter "c"
  };
  const Case cases[] = {
      {"counter zero-filled past its context's expiry, with traffic", 20, 300, true, 20},
      {"counter zero-filled past its context's expiry, idle", 20, 300, false, 20},
      {"context expiry shorter than a bucket", 5, 60, true, 5},
      {"context expiry zero", 0, 30, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relog();
    auto cfg = config::NewConfig("kelvane", "KEL", std::nullopt);
    cfg->Set("zepstatsd_context_expiry_seconds", c.contextExpiry);
    cfg->Set("zepstatsd_expiry_seconds", c.expiry);
    TimeSampler ts(10, cfg.get());
    ts.addSample(S("c", MetricType::Counter, 1), 1003);
    int64_t withCounter = 0;
    int64_t nextFlush = 1015;
    for (int64_t t = 1004; t <= 1003 + 4 * c.expiry; t++) {
      if (c.otherTraffic && t % 5 == 0) ts.addSample(S("g", MetricType::Gauge, 1), static_cast<double>(t) + 0.5);
      if (t == 1010) ts.addSample(S("early", MetricType::Gauge, 7), 1010.2);  // its bucket is still open at 1019
      if (t == 1019 || t == nextFlush) {
        auto [series, sketches] = ts.flush(static_cast<double>(t));
        if (t == nextFlush) nextFlush += 15;
        for (const auto& serie : series) {
          if (serie.Name == "c") withCounter++;
        }
      }
    }
    for (const auto& r : rec_->Records()) EXPECT_LT(r.level, log::LogLevel::Warn) << r.message;
    EXPECT_GE(withCounter, c.counterFlushes);
  }
}

// The context limit: samples of known contexts still count when it is
// reached, those of new ones are dropped and counted once per flush, and
// room comes back as contexts expire.
TEST_F(TimeSamplerTest, ContextLimitDropsNewContextsOnly) {
  auto cfg = config::NewConfig("kelvane", "KEL", std::nullopt);
  cfg->Set("zepstatsd_context_limit", 3);
  cfg->Set("zepstatsd_context_expiry_seconds", 20);
  cfg->Set("zepstatsd_expiry_seconds", 20);
  TimeSampler ts(10, cfg.get());
  std::vector<int64_t> drops;
  ts.SetContextDropSink([&](int64_t n) { drops.push_back(n); });
  ContextKeyPrecomputer keys;
  ts.addSample(S("canary", MetricType::Gauge, 1), 1001);
  for (int i = 0; i < 6; i++) {
    MetricSample s = S("flood", MetricType::Counter, 1, {"n:" + std::to_string(i)});
    if (i % 2 == 0) keys.Fill(s);  // keys computed ahead or not: the same
    ts.addSample(s, 1002);
  }
  ts.addSample(S("canary", MetricType::Gauge, 5), 1003);
  EXPECT_EQ(ts.contextResolver().length(), 3u);
  auto [series, sketches] = ts.flush(1010);
  int canaries = 0, floods = 0;
  for (const auto& serie : series) {
    if (serie.Name == "canary") {
      canaries++;
      EXPECT_EQ(serie.Points.front().Value, 5);
    }
    if (serie.Name == "flood") floods++;
  }
  EXPECT_EQ(canaries, 1);
  EXPECT_EQ(floods, 2);
  EXPECT_EQ(drops, std::vector<int64_t>{4});
  EXPECT_THAT(rec_->Messages(), ::testing::Contains(::testing::HasSubstr("zepstatsd_context_limit")));

  // No drops, no call; then the flood's contexts expire and new ones fit.
  ts.addSample(S("canary", MetricType::Gauge, 6), 1011);
  ts.flush(1020);
  EXPECT_EQ(drops.size(), 1u);
  for (int64_t t = 1030; t <= 1060; t += 10) {
    ts.addSample(S("canary", MetricType::Gauge, 6), static_cast<double>(t) - 1);
    ts.flush(static_cast<double>(t));
  }
  EXPECT_EQ(ts.contextResolver().length(), 1u);
  ts.addSample(S("fresh", MetricType::Gauge, 1), 1061);
  EXPECT_EQ(ts.contextResolver().length(), 2u);
}

TEST_F(TimeSamplerTest, ContextLimitOutOfRangeIsClampedAndLogged) {
  struct Case {
    int64_t set;
    size_t used;
    bool logged;
  } cases[] = {{0, 1, true}, {-5, 1, true}, {50, 50, false}, {int64_t{1} << 40, 10000000, true}};
  for (const Case& c : cases) {
    Relog();
    auto cfg = config::NewConfig("kelvane", "KEL", std::nullopt);
    cfg->Set("zepstatsd_context_limit", c.set);
    TimeSampler ts(10, cfg.get());
    EXPECT_EQ(ts.contextLimit(), c.used) << c.set;
    EXPECT_EQ(rec_->Messages().size(), c.logged ? 1u : 0u) << c.set;
    if (c.logged) {
      EXPECT_THAT(rec_->Messages().front(), ::testing::StartsWith("zepstatsd_context_limit: ")) << c.set;
    }
  }
}

TEST_F(TimeSamplerTest, RefusedSamplesAreLoggedAtDebug) {
  TimeSampler ts(10);
  ts.addSample(S("g", MetricType::Gauge, std::nan("")), 1000);
  EXPECT_EQ(rec_->Messages(),
            std::vector<std::string>{"Ignoring sample 'g' on host 'h' and tags '[env:x]': sample with value 'NaN'"});
  EXPECT_TRUE(ts.flush(1010).first.empty());
}

TEST_F(TimeSamplerTest, AddSamplesMatchesOneByOne) {
  // More samples than the look-ahead, contexts repeating, some keys
  // computed ahead and some not, every kind that has its own table.
  std::vector<MetricSample> batch;
  ContextKeyPrecomputer keys;
  const MetricType types[] = {MetricType::Gauge, MetricType::Counter, MetricType::Distribution, MetricType::Rate};
  // 21 contexts: the table grows while entries found ahead are pending.
  for (int i = 0; i < 41; ++i) {
    MetricSample s = S("m" + std::to_string(i % 7), types[i % 4], i, {"k:" + std::to_string(i % 3)});
    if (i % 5 != 0) keys.Fill(s);
    batch.push_back(std::move(s));
  }
  TimeSampler together(10), alone(10), chained(10);
  together.addSamples(batch, 1001);
  together.addSamples(std::span(batch).first(3), 1005);
  for (const auto& s : batch) alone.addSample(s, 1001);
  for (const auto& s : std::span(batch).first(3)) alone.addSample(s, 1005);
  // In two parts, the first asking ahead into the second.
  const std::span<const MetricSample> all(batch);
  chained.addSamples(all.first(17), 1001, all.subspan(17));
  chained.addSamples(all.subspan(17), 1001, all.first(3));
  chained.addSamples(all.first(3), 1005);

  auto [series, sketches] = together.flush(1020);
  auto [wantSeries, wantSketches] = alone.flush(1020);
  auto [chainedSeries, chainedSketches] = chained.flush(1020);
  ASSERT_FALSE(series.empty());
  auto byName = [](const metrics::Series& ss) {
    std::map<std::string, std::vector<std::pair<std::vector<std::string>, std::vector<Point>>>> out;
    for (const auto& s : ss) out[s.Name].push_back({s.Tags, s.Points});
    for (auto& [_, v] : out) {
      std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    return out;
  };
  EXPECT_EQ(byName(series), byName(wantSeries));
  EXPECT_EQ(byName(chainedSeries), byName(wantSeries));
  ASSERT_EQ(sketches.size(), wantSketches.size());
  ASSERT_EQ(chainedSketches.size(), wantSketches.size());
  EXPECT_EQ(together.contextResolver().length(), alone.contextResolver().length());
  EXPECT_EQ(chained.contextResolver().length(), alone.contextResolver().length());
}

// Entries found ahead are not used once contexts added in between moved
// them: every known context gets its last-seen time.
TEST_F(TimeSamplerTest, AddSamplesWhileTheTableGrows) {
  std::vector<MetricSample> batch;
  ContextKeyPrecomputer keys;
  for (int i = 0; i < 48; ++i) {
    // Known contexts and new ones, interleaved, each once: the 9th new one
    // grows the table.
    MetricSample s = S((i % 2 == 0 ? "old" : "new") + std::to_string(i), MetricType::Gauge, i);
    keys.Fill(s);
    batch.push_back(std::move(s));
  }
  TimeSampler ts(10);
  for (const auto& s : batch) {
    if (s.Name.starts_with("old")) ts.addSample(s, 995);
  }
  ts.addSamples(batch, 1001);
  for (const auto& s : batch) {
    const double* seen = ts.contextResolver().lastSeen(*s.ContextKey);
    ASSERT_NE(seen, nullptr) << s.Name;
    EXPECT_EQ(*seen, 1001) << s.Name;
  }
}

// Samples with hints give what they give without: over several batches,
// with contexts added between (the table grows and the hints go stale),
// expired, and samples whose hint belongs to no context yet; each hint
// ends on its context's entry.
TEST_F(TimeSamplerTest, HintedSamplesMatchOneByOne) {
  ContextKeyPrecomputer keys;
  const MetricType types[] = {MetricType::Gauge, MetricType::Counter, MetricType::Distribution, MetricType::Set};
  std::vector<ContextHint> hints(40);
  auto batchOf = [&](int round) {
    std::vector<MetricSample> batch;
    for (int i = 0; i < 60; ++i) {
      // New contexts each round beside the known ones.
      const int c = (i * 7 + round) % (20 + 10 * round);
      MetricSample s = S("m" + std::to_string(c), types[c % 4], i + round, {"k:" + std::to_string(c % 3)});
      keys.Fill(s);
      batch.push_back(std::move(s));
    }
    return batch;
  };
  TimeSampler hinted(10), alone(10);
  for (int round = 0; round < 4; ++round) {
    const double t = 1001 + 3 * round;
    std::vector<MetricSample> batch = batchOf(round);
    std::vector<ContextHint*> h;
    for (const auto& s : batch) {
      const int c = std::stoi(s.Name.substr(1));
      // One context in five without a hint; the others keep theirs.
      h.push_back(c % 5 == 0 || c >= static_cast<int>(hints.size()) ? nullptr : &hints[c]);
    }
    hinted.addSamples(batch, t, std::span<ContextHint* const>(h));
    for (const auto& s : batch) alone.addSample(s, t);
    if (round == 1) {
      // Everything but the last round's contexts expires: the hints point
      // to entries that are gone.
      (void)hinted.flush(1400);
      (void)alone.flush(1400);
    }
  }
  auto [series, sketches] = hinted.flush(1100);
  auto [want, wantSketches] = alone.flush(1100);
  ASSERT_FALSE(want.empty());
  auto sorted = [](metrics::Series ss) {
    std::vector<std::tuple<std::string, std::vector<std::string>, std::vector<Point>>> out;
    for (auto& s : ss) out.emplace_back(s.Name, s.Tags, s.Points);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    return out;
  };
  EXPECT_EQ(sorted(series), sorted(want));
  EXPECT_EQ(sketches.size(), wantSketches.size());
  EXPECT_EQ(hinted.contextResolver().length(), alone.contextResolver().length());
  int current = 0;
  for (int c = 0; c < static_cast<int>(hints.size()); ++c) {
    if (hints[c].entry == nullptr || hints[c].layout != hinted.contextResolver().layout()) continue;
    MetricSample s = S("m" + std::to_string(c), MetricType::Gauge, 0, {"k:" + std::to_string(c % 3)});
    keys.Fill(s);
    const Context* ctx = hinted.contextResolver().get(*s.ContextKey);
    ASSERT_NE(ctx, nullptr) << c;
    EXPECT_EQ(hints[c].entry->ctx.get(), ctx) << c;
    ++current;
  }
  EXPECT_GT(current, 0);
}

// Counter sums and gauge values are kept in the contexts' entries between
// flushes: the series match samplers fed every sample in order, to the last
// bit, whatever the types mixed into one context's bucket, the sample
// rates, and flushes in the middle of a bucket that stays open; plain and
// hinted samples alike.
TEST_F(TimeSamplerTest, EntryHeldValuesMatchSamplersFedInOrder) {
  const MetricType types[] = {MetricType::Counter, MetricType::Gauge,     MetricType::Counter,
                              MetricType::Set,     MetricType::Histogram, MetricType::Counter};
  const double rates[] = {1, 0.5, 0.1, 0.3, 1};
  constexpr int kContexts = 6;
  for (const bool hinted : {false, true}) {
    SCOPED_TRACE(hinted ? "hinted" : "plain");
    std::mt19937 rng(7);
    ContextKeyPrecomputer keys;
    std::vector<ContextHint> hints(kContexts);
    TimeSampler ts(10);
    // The model: per bucket, per context name, a sampler of the type of
    // the context's first sample in that bucket.
    std::map<int64_t, std::map<std::string, std::unique_ptr<metrics::Metric>>> model;
    std::map<std::string, std::vector<Point>> got, want;
    auto flushUpTo = [&](double now) {
      for (auto& [name, points] : ByName(ts.flush(now).first)) {
        got[name].insert(got[name].end(), points.begin(), points.end());
      }
      const int64_t cutoff = ts.calculateBucketStart(now);
      for (auto it = model.begin(); it != model.end() && it->first < cutoff; it = model.erase(it)) {
        for (auto& [name, sampler] : it->second) {
          auto flushed = sampler->flush(static_cast<double>(it->first));
          if (!flushed) continue;
          for (auto& serie : *flushed) want[name + serie.NameSuffix].push_back(serie.Points.front());
        }
      }
    };
    double now = 1000;
    for (int bucket = 0; bucket < 8; ++bucket) {
      now = 1000 + 10 * bucket;
      // Every context in every bucket (so that no counter is zero-filled),
      // then at random; now and then a flush that leaves the bucket open.
      std::vector<int> order;
      for (int c = 0; c < kContexts; ++c) order.push_back(c);
      for (int i = 0; i < 40; ++i) order.push_back(static_cast<int>(rng() % kContexts));
      for (size_t i = 0; i < order.size(); ++i) {
        const int c = order[i];
        const MetricType type = i < kContexts ? types[(c + bucket) % 6] : types[rng() % 6];
        MetricSample smp = S("m" + std::to_string(c), type, static_cast<double>(rng() % 1000) / 7.0);
        smp.SampleRate = rates[rng() % 5];
        smp.RawValue = std::to_string(rng() % 4);
        keys.Fill(smp);
        if (hinted) {
          ContextHint* h = &hints[c];
          ts.addSamples(std::span(&smp, 1), now, std::span<ContextHint* const>(&h, 1));
        } else {
          ts.addSample(smp, now);
        }
        auto& sampler = model[ts.calculateBucketStart(now)][smp.Name];
        if (!sampler) sampler = metrics::NewSampler(type, 10);
        sampler->addSample(smp, now);
        if (rng() % 16 == 0) flushUpTo(now);
        now += 0.2;
      }
    }
    flushUpTo(now + 20);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got, want);
  }
}

// The series of a flush in two parts are those of a plain flush, although
// between the parts the sampler took many new contexts (its table grew and
// its entries moved) and the flush had forgotten one of the contexts.
TEST_F(TimeSamplerTest, ClosedBucketsMakeTheirSeriesAfterTheSamplerMovedOn) {
  TimeSampler split(10), plain(10);
  const std::vector<MetricSample> first = {S("gone", MetricType::Gauge, 2.5, {"a:1", "b:2"}),
                                           S("kept", MetricType::Counter, 30, {"c:3"}),
                                           S("hist", MetricType::Histogram, 4, {"d:4"})};
  for (const auto& smp : first) {
    split.addSample(smp, 1000);
    plain.addSample(smp, 1000);
  }
  // "gone" and "hist" were last seen 400 s before: this flush forgets them.
  auto [closed, sketches] = split.flushClosed(1400);
  auto [want, wantSketches] = plain.flush(1400);
  MetricSample probe = S("gone", MetricType::Gauge, 0, {"a:1", "b:2"});
  ContextKeyPrecomputer keys;
  keys.Fill(probe);
  EXPECT_EQ(split.contextResolver().get(*probe.ContextKey), nullptr);
  for (int i = 0; i < 5000; ++i) split.addSample(S("new" + std::to_string(i), MetricType::Gauge, i), 1401);
  const metrics::Series got = TimeSampler::SeriesOf(std::move(closed));
  auto sorted = [](const metrics::Series& ss) {
    std::vector<std::tuple<std::string, std::vector<std::string>, std::string, int64_t, std::vector<Point>>> out;
    for (const auto& s : ss) out.emplace_back(s.Name, s.Tags, s.Host, s.Interval, s.Points);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    return out;
  };
  ASSERT_EQ(want.size(), 7u);  // gone, kept, and hist's five
  EXPECT_EQ(sorted(got), sorted(want));
}

TEST_F(TimeSamplerTest, Distributions) {
  TimeSampler ts(10);
  ts.addSample(S("d", MetricType::Distribution, std::numeric_limits<double>::infinity()), 1001);
  ts.addSample(S("d", MetricType::Distribution, 1), 1012);
  ts.addSample(S("d", MetricType::Distribution, 2), 1003);
  ts.addSample(S("d", MetricType::Distribution, 3), 1004);
  ts.addSample(S("d", MetricType::Distribution, 4), 1021);
  EXPECT_TRUE(rec_->Messages().empty());
  EXPECT_EQ(ts.bucketCount(), 0u);  // distributions make no sampler bucket

  auto [series, sketches] = ts.flush(1020);
  EXPECT_TRUE(series.empty());
  ASSERT_EQ(sketches.size(), 1u);
  const auto& ss = sketches[0];
  EXPECT_EQ(ss.Name, "d");
  EXPECT_EQ(ss.Host, "h");
  EXPECT_EQ(ss.Interval, 10);
  ASSERT_EQ(ss.Points.size(), 2u);
  EXPECT_EQ(ss.Points[0].Ts, 1000);
  EXPECT_EQ(ss.Points[0].Sketch->Basic.Cnt, 2);
  EXPECT_EQ(ss.Points[0].Sketch->Basic.Sum, 5);
  EXPECT_EQ(ss.Points[1].Ts, 1010);
  EXPECT_EQ(ss.Points[1].Sketch->Basic.Cnt, 1);

  auto later = ts.flush(1030).second;
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].Points.size(), 1u);
}

TEST_F(TimeSamplerTest, HugeTagsetCounts) {
  // Thresholds no other test of the binary uses: the first instance to
  // register a counter name owns it for the process.
  auto tlm = newTagsetTelemetry({91, 101});
  auto withTags = [](size_t n) {
    metrics::Serie s;
    s.Tags.Own().resize(n);
    return s;
  };
  tlm->updateHugeSeriesTelemetry({withTags(95), withTags(150), withTags(91), withTags(3)});
  metrics::SketchSeries big;
  big.Tags.resize(102);
  tlm->updateHugeSketchesTelemetry({big});
  tlm->updateHugeSeriesTelemetry({withTags(120)});
  auto view = tlm->exp();
  EXPECT_EQ(view["Series"], (std::map<std::string, uint64_t>{{"Above91", 3}, {"Above101", 2}}));
  EXPECT_EQ(view["Sketches"], (std::map<std::string, uint64_t>{{"Above91", 1}, {"Above101", 1}}));
  std::string text = telemetry::DefaultRegistry().Gather();
  EXPECT_NE(text.find("# HELP aggregator__series_tags_above_91 Count of timeseries with over 91 tags\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("aggregator__series_tags_above_101 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("aggregator__distributions_tags_above_101 1\n"), std::string::npos) << text;

  // A second instance (the names are taken) still counts for its own view.
  auto other = newTagsetTelemetry({91});
  other->updateHugeSeriesTelemetry({withTags(95)});
  EXPECT_EQ(other->exp()["Series"]["Above91"], 1u);
}

// A burst of contexts that then expire leaves tables sized for what is
// still sent, and the contexts still sent keep their series.
TEST_F(TimeSamplerTest, TablesShrinkOnceABurstOfContextsExpired) {
  TimeSampler ts(10);
  for (int i = 0; i < 20000; ++i) ts.addSample(S("burst.g." + std::to_string(i), MetricType::Gauge, 1), 1000);
  for (int i = 0; i < 3000; ++i) ts.addSample(S("burst.c." + std::to_string(i), MetricType::Counter, 1), 1000);
  const auto steady = [&](double t) {
    for (int k = 0; k < 3; ++k) ts.addSample(S("steady." + std::to_string(k), MetricType::Gauge, k + t), t);
    ts.addSample(S("steady.count", MetricType::Counter, 2), t);
  };
  steady(1000);
  const size_t burstContexts = ts.contextResolver().capacity();
  const size_t burstCounters = ts.counterTableCapacity();
  metrics::Series last;
  for (int t = 1010; t <= 1700; t += 10) {
    steady(t);
    last = ts.flush(t).first;
  }
  EXPECT_EQ(ts.contextResolver().length(), 4u);
  // The room of the burst's thousands of contexts is given back: what is
  // left is for the four still sent.
  EXPECT_LT(ts.contextResolver().capacity() * 100, burstContexts);
  EXPECT_LT(ts.counterTableCapacity() * 100, burstCounters);
  // The last flush closed the bucket of 1690, with the steady values.
  auto byName = ByName(last);
  ASSERT_EQ(byName.size(), 4u);
  for (int k = 0; k < 3; ++k) {
    const auto& points = byName["steady." + std::to_string(k)];
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].Ts, 1690);
    EXPECT_EQ(points[0].Value, k + 1690);
  }
  ASSERT_EQ(byName["steady.count"].size(), 1u);
  EXPECT_EQ(byName["steady.count"][0].Value, 0.2);  // 2 in 10 s, as a rate
  // A context of the burst sent again is a new one, found as before.
  ts.addSample(S("burst.g.7", MetricType::Gauge, 5), 1700);
  steady(1700);
  auto again = ByName(ts.flush(1710).first);
  ASSERT_EQ(again["burst.g.7"].size(), 1u);
  EXPECT_EQ(again["burst.g.7"][0].Value, 5);
}

}  // namespace
}  // namespace kelvane::aggregator
