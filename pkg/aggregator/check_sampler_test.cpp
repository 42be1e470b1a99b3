#include "pkg/aggregator/check_sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/quantile/sketch.h"
#include "pkg/util/heapcount/heapcount_testutil.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::aggregator {
namespace {

using metrics::HistogramBucket;
using metrics::MetricSample;
using metrics::MetricType;

constexpr auto kStatefulTimeout = std::chrono::hours(25);

MetricSample S(std::string name, MetricType type, double value, double ts, std::vector<std::string> tags = {"a"}) {
  MetricSample s;
  s.Name = std::move(name);
  s.Mtype = type;
  s.Value = value;
  s.Timestamp = ts;
  s.Host = "h";
  s.Tags = std::move(tags);
  return s;
}

HistogramBucket B(int64_t value, double lower, double upper, double ts, bool monotonic = false,
                  bool flushFirst = false) {
  HistogramBucket b;
  b.Name = "m";
  b.Value = value;
  b.LowerBound = lower;
  b.UpperBound = upper;
  b.Timestamp = ts;
  b.Monotonic = monotonic;
  b.FlushFirstValue = flushFirst;
  b.Host = "h";
  b.Tags = {"t"};
  return b;
}

// The number of values in every sketch flushed, in order.
std::vector<int64_t> SketchCounts(const metrics::SketchSeriesList& list) {
  std::vector<int64_t> out;
  for (const auto& ss : list) {
    for (const auto& p : ss.Points) out.push_back(p.Sketch ? p.Sketch->Basic.Cnt : -1);
  }
  return out;
}

class CheckSamplerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::logtest::ResetForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec_, "trace");
  }
  void TearDown() override { log::logtest::ResetForTest(); }

  std::vector<std::string> Messages(log::LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& r : rec_->Records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }

  std::shared_ptr<log::logtest::Recorder> rec_;
};

TEST_F(CheckSamplerTest, SameContextWhateverTagOrder) {
  CheckSampler cs(2, true, kStatefulTimeout);
  cs.addSample(S("my.gauge", MetricType::Gauge, 1, 10, {"b", "a"}));
  cs.addSample(S("my.gauge", MetricType::Gauge, 2, 11, {"a", "b", "a"}));
  cs.commit(12);
  auto [series, sketches] = cs.flush();
  ASSERT_EQ(series.size(), 1u);
  EXPECT_TRUE(sketches.empty());
  const auto& s = series[0];
  EXPECT_EQ(s.Name, "my.gauge");
  EXPECT_EQ(s.Host, "h");
  EXPECT_EQ(std::multiset<std::string>(s.Tags.begin(), s.Tags.end()), (std::multiset<std::string>{"a", "b"}));
  EXPECT_EQ(s.SourceTypeName, "System");
  EXPECT_EQ(s.Interval, 0);
  EXPECT_EQ(s.Points, (std::vector<metrics::Point>{{12, 2}}));
  EXPECT_EQ(cs.contextResolver().length(), 1u);
}

// A series carries its context's name, host and tags whether the run's
// sample handed its own texts over (same texts) or not (other order,
// repeats, a sample only lent, several series of one context).
TEST_F(CheckSamplerTest, SeriesTextsAreTheContextsWhicheverSampleGaveThem) {
  CheckSampler cs(5, true, kStatefulTimeout);
  const MetricSample lent = S("g", MetricType::Gauge, 7, 30, {"b", "a"});
  struct Run {
    std::vector<MetricSample> samples;
    bool lend;
  };
  std::vector<Run> runs;
  runs.push_back({{S("g", MetricType::Gauge, 1, 10, {"b", "a"}), S("g", MetricType::Gauge, 2, 10, {"b", "a"}),
                   S("h", MetricType::Histogram, 1, 10, {"x"}), S("h", MetricType::Histogram, 3, 10, {"x"})},
                  false});
  runs.push_back({{S("g", MetricType::Gauge, 3, 20, {"a", "b", "a"})}, false});
  runs.push_back({{}, true});
  double ts = 11;
  for (auto& run : runs) {
    for (auto& m : run.samples) cs.addSample(std::move(m));
    if (run.lend) cs.addSample(lent);
    cs.commit(ts);
    ts += 10;
    auto [series, sketches] = cs.flush();
    ASSERT_FALSE(series.empty());
    for (const auto& serie : series) {
      if (serie.Name == "g") {
        EXPECT_EQ(serie.Tags, (std::vector<std::string>{"b", "a"}));
      } else {
        EXPECT_TRUE(serie.Name.starts_with("h.")) << serie.Name;
        EXPECT_EQ(serie.Tags, (std::vector<std::string>{"x"}));
      }
      EXPECT_EQ(serie.Host, "h");
    }
  }
  EXPECT_EQ(lent.Tags, (std::vector<std::string>{"b", "a"}));
}

// Series have their context's texts, whatever order a later sample gives
// its tags in.
TEST_F(CheckSamplerTest, SortedSamplesGiveTheirTextsUnlessAContextCameUnsorted) {
  CheckSampler cs(5, true, kStatefulTimeout);
  double ts = 11;
  auto run = [&](std::vector<MetricSample> sorted) {
    for (auto& m : sorted) cs.addSortedSample(std::move(m));
    cs.commit(ts);
    ts += 10;
    return cs.flush().first;
  };
  for (int i = 0; i < 2; ++i) {
    auto series = run({S("g", MetricType::Gauge, 1, ts, {"a", "b"}), S("k", MetricType::Gauge, 2, ts, {"c"})});
    ASSERT_EQ(series.size(), 2u);
    for (const auto& serie : series) {
      const std::vector<std::string> want = serie.Name == "g" ? std::vector<std::string>{"a", "b"}
                                                               : std::vector<std::string>{"c"};
      EXPECT_EQ(serie.Tags, want);
      EXPECT_EQ(serie.Host, "h");
    }
  }
  // A context made from "y", "x" (lent, in that order): a later sorted
  // sample of it gets the context's texts.
  cs.addSample(S("u", MetricType::Gauge, 1, ts, {"y", "x"}));
  cs.commit(ts);
  ts += 10;
  (void)cs.flush();
  auto series = run({S("u", MetricType::Gauge, 3, ts, {"x", "y"})});
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0].Tags, (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(series[0].Points.at(0).Value, 3);
}

// Series share their context's texts (name, host, tags): they stay
// readable after the context expired and after the sampler itself is
// gone; a copy shares them too, a series whose tags are changed gets a
// list of its own and still reads its shared name, and one whose name is
// changed gets a name of its own.
TEST_F(CheckSamplerTest, SeriesKeepTheirSharedTextsPastTheSampler) {
  const std::string name = "kubernetes_state.container.status_report.count.waiting";
  const std::string host = "node-of-a-long-name-0042.cluster.example";
  metrics::Series series;
  {
    auto cs = std::make_unique<CheckSampler>(1, true, kStatefulTimeout);
    MetricSample sample = S(name, MetricType::Gauge, 1, 10, {"kube_namespace:default", "pod_name:web-0123456789-abcde"});
    sample.Host = host;
    cs->addSample(sample);
    cs->commit(11);
    series = cs->flush().first;
    // Two commits without samples: the context expires.
    cs->commit(21);
    cs->commit(31);
    cs->Settle();
    EXPECT_EQ(cs->contextResolver().length(), 0u);
  }
  ASSERT_EQ(series.size(), 1u);
  ASSERT_TRUE(series[0].Tags.shared());
  ASSERT_TRUE(series[0].Name.shared());
  ASSERT_TRUE(series[0].Host.shared());
  metrics::Serie copy = series[0];
  series.clear();
  EXPECT_EQ(copy.Tags, (std::vector<std::string>{"kube_namespace:default", "pod_name:web-0123456789-abcde"}));
  copy.Tags.push_back("extra:1");
  EXPECT_FALSE(copy.Tags.shared());
  EXPECT_EQ(copy.Tags.size(), 3u);
  EXPECT_EQ(copy.Tags.back(), "extra:1");
  // The tags let go of the context; the name and host still hold it.
  EXPECT_EQ(copy.Name, name);
  EXPECT_EQ(copy.Host, host);
  metrics::Serie moved = std::move(copy);
  moved.Name += ".total";
  EXPECT_FALSE(moved.Name.shared());
  EXPECT_EQ(moved.Name, name + ".total");
  moved.Host.clear();
  EXPECT_TRUE(moved.Host.empty());
}

// Past the tag hash's table the context keeps the tags in its own order:
// a sorted sample then gets the context's texts, as a compared one does.
TEST_F(CheckSamplerTest, SortedSamplesWithMoreTagsThanTheHashTableGetTheContextsOrder) {
  std::vector<std::string> tags;
  for (int i = 0; i < 600; ++i) tags.push_back("t" + std::to_string(1000 + i));
  auto flushed = [&](bool sorted) {
    CheckSampler cs(5, true, kStatefulTimeout);
    if (sorted) {
      cs.addSortedSample(S("g", MetricType::Gauge, 1, 11, tags));
    } else {
      cs.addSample(S("g", MetricType::Gauge, 1, 11, tags));
    }
    cs.commit(11);
    auto series = cs.flush().first;
    return series.size() == 1 ? series[0].Tags.ToVector() : std::vector<std::string>{};
  };
  const std::vector<std::string> compared = flushed(false);
  ASSERT_EQ(compared.size(), tags.size());
  EXPECT_EQ(flushed(true), compared);
}

TEST_F(CheckSamplerTest, SeriesNamesAndIntervalOfOneSecond) {
  CheckSampler cs(2, true, kStatefulTimeout);
  cs.addSample(S("c", MetricType::Counter, 3, 10));
  cs.addSample(S("c", MetricType::Counter, 4, 10));
  for (double v : {1, 2, 3}) cs.addSample(S("h", MetricType::Histogram, v, 10));
  cs.commit(20);
  auto [series, sketches] = cs.flush();
  std::map<std::string, double> got;
  for (const auto& s : series) got[s.Name] = s.Points[0].Value;
  EXPECT_EQ(got["c"], 7);  // the counter's rate over 1 second is its sum
  EXPECT_EQ(got["h.count"], 3);
  EXPECT_EQ(got["h.max"], 3);
  EXPECT_TRUE(got.contains("h.95percentile"));
}

TEST_F(CheckSamplerTest, GaugeExpiresAtSecondCommitWithoutSamples) {
  CheckSampler cs(2, true, kStatefulTimeout);
  cs.addSample(S("g", MetricType::Gauge, 1, 100));
  cs.commit(101);  // run 1: the sample's run
  cs.commit(102);  // run 2: first commit without samples
  cs.Settle();
  EXPECT_EQ(cs.contextResolver().length(), 1u);
  EXPECT_EQ(cs.metrics().metrics().size(), 1u);
  cs.commit(103);  // run 3: second commit without samples
  EXPECT_EQ(cs.contextResolver().length(), 1u);  // not settled yet: read as it was
  cs.Settle();
  EXPECT_EQ(cs.contextResolver().length(), 0u);
  EXPECT_EQ(cs.metrics().metrics().size(), 0u);  // stateless: removed at once
  EXPECT_TRUE(cs.metrics().deadlines().empty());
  auto [series, sketches] = cs.flush();
  EXPECT_EQ(series.size(), 1u);
}

TEST_F(CheckSamplerTest, ExpiredRateKeepsItsStateAndResumes) {
  CheckSampler cs(2, true, kStatefulTimeout);
  cs.addSample(S("r", MetricType::Rate, 10, 100));
  cs.addSample(S("r", MetricType::Rate, 20, 110));
  cs.commit(111);
  cs.commit(121);
  cs.commit(131);  // expired here
  cs.Settle();
  EXPECT_EQ(cs.contextResolver().length(), 0u);
  ASSERT_EQ(cs.metrics().deadlines().size(), 1u);
  EXPECT_EQ(cs.metrics().deadlines().begin()->second, 131 + 90000);

  cs.addSample(S("r", MetricType::Rate, 40, 140));
  EXPECT_TRUE(cs.metrics().deadlines().empty());
  cs.commit(141);
  auto [series, sketches] = cs.flush();
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].Points, (std::vector<metrics::Point>{{110, 1}}));
  // From the kept sample (20 at 110) to the new one.
  EXPECT_EQ(series[1].Name, "r");
  EXPECT_EQ(series[1].Points, (std::vector<metrics::Point>{{140, 20.0 / 30}}));
}

TEST_F(CheckSamplerTest, WaitingStatefulSamplerRemovedAfterTimeout) {
  CheckSampler cs(1, true, std::chrono::seconds(50));
  cs.addSample(S("r", MetricType::Rate, 10, 100));
  cs.commit(100);
  cs.commit(110);  // expired: deadline 160
  cs.Settle();
  EXPECT_EQ(cs.metrics().metrics().size(), 1u);
  cs.commit(160);
  cs.Settle();
  EXPECT_EQ(cs.metrics().metrics().size(), 1u);
  cs.commit(161);
  cs.Settle();
  EXPECT_EQ(cs.metrics().metrics().size(), 0u);
}

TEST_F(CheckSamplerTest, CommitsWithoutSamplesAndAccumulation) {
  CheckSampler cs(2, true, kStatefulTimeout);
  cs.commit(10);
  auto [empty, emptySketches] = cs.flush();
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(emptySketches.empty());

  cs.addSample(S("g", MetricType::Gauge, 1, 20));
  cs.commit(21);
  cs.addSample(S("g", MetricType::Gauge, 2, 30));
  cs.commit(31);
  auto [series, sketches] = cs.flush();
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].Points[0].Value, 1);
  EXPECT_EQ(series[1].Points[0].Value, 2);
  EXPECT_TRUE(cs.flush().first.empty());
}

// Runs between flushes append to one list that the next flush hands over
// whole; the list after it starts empty again, with every series named.
TEST_F(CheckSamplerTest, FlushCyclesKeepEachRunsSeriesInOrder) {
  CheckSampler cs(2, true, kStatefulTimeout);
  for (int cycle = 0; cycle < 3; ++cycle) {
    for (int run = 0; run < 4; ++run) {
      const double ts = 100 * cycle + 10 * run;
      cs.addSample(S("g", MetricType::Gauge, run, ts, {"a", "b"}));
      cs.addSample(S("h", MetricType::Histogram, run, ts));
      cs.commit(ts + 1);
    }
    auto [series, sketches] = cs.flush();
    std::vector<std::string> names;
    for (const auto& s : series) {
      if (s.Name == "g") {
        EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "b"})) << cycle;
        EXPECT_EQ(s.Points[0].Ts, 100 * cycle + 10 * static_cast<int>(names.size() / 6) + 1) << cycle;
      }
      EXPECT_EQ(s.Host, "h");
      EXPECT_EQ(s.SourceTypeName, "System");
      names.push_back(s.Name);
    }
    // Per run: the gauge and the histogram's five series (h.count, h.max,
    // h.median, h.avg, h.95percentile) in some sampler order.
    ASSERT_EQ(names.size(), 4u * 6u) << cycle;
    for (size_t run = 0; run < 4; ++run) {
      std::vector<std::string> one(names.begin() + 6 * run, names.begin() + 6 * (run + 1));
      std::sort(one.begin(), one.end());
      EXPECT_EQ(one, (std::vector<std::string>{"g", "h.95percentile", "h.avg", "h.count", "h.max", "h.median"}))
          << cycle << " " << run;
    }
  }
}

TEST_F(CheckSamplerTest, RateSampledTwiceLogsAtCommit) {
  CheckSampler cs(2, true, kStatefulTimeout);
  cs.addSample(S("r", MetricType::Rate, 10, 100));
  cs.addSample(S("r", MetricType::Rate, 20, 100));
  cs.commit(101);
  EXPECT_TRUE(cs.flush().first.empty());
  EXPECT_EQ(Messages(log::LogLevel::Info),
            std::vector<std::string>{"No value returned for check metric 'r' on host 'h' and tags '[a]': Rate was "
                                     "sampled twice at the same timestamp, can't compute a rate"});
}

TEST_F(CheckSamplerTest, RefusedSampleLogsAtDebug) {
  CheckSampler cs(2, true, kStatefulTimeout);
  cs.addSample(S("g", MetricType::Gauge, std::numeric_limits<double>::infinity(), 100));
  cs.addSample(S("d", MetricType::Distribution, 1, 100));
  EXPECT_EQ(Messages(log::LogLevel::Debug),
            (std::vector<std::string>{"Ignoring sample 'g' on host 'h' and tags '[a]': sample with value '+Inf'",
                                      "Ignoring sample 'd' on host 'h' and tags '[a]': unknown sample metric type: "
                                      "Distribution"}));
  cs.commit(101);
  EXPECT_TRUE(cs.flush().first.empty());
}

TEST_F(CheckSamplerTest, MonotonicBuckets) {
  struct Case {
    const char* name;
    bool flushFirst;
    std::vector<int64_t> want;  // values inserted per run, in order of the runs that insert
  } cases[] = {
      {"first total seeds", false, {5}},
      {"first total counts", true, {10, 5}},
  };
  for (const auto& c : cases) {
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::logtest::ResetForTest();
    log::SetupLogger(rec_, "trace");
    CheckSampler cs(2, true, kStatefulTimeout);
    std::vector<int64_t> got;
    int64_t totals[] = {10, 15, 12};
    for (int run = 0; run < 3; run++) {
      cs.addBucket(B(totals[run], 0, 10, 100 + run * 10, true, c.flushFirst));
      cs.commit(101 + run * 10);
      for (auto n : SketchCounts(cs.flush().second)) got.push_back(n);
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(Messages(log::LogLevel::Warn),
              std::vector<std::string>{"Negative bucket delta -3 for metric m discarding"})
        << c.name;
  }
}

TEST_F(CheckSamplerTest, BadBucketsInsertNothing) {
  struct Case {
    HistogramBucket bucket;
    std::vector<std::string> warnings;
  } cases[] = {
      {B(0, 0, 10, 100), {}},
      {B(-1, 0, 10, 100), {"Negative bucket value -1 for metric m discarding"}},
      {B(3, 5, 1, 100), {"Negative bucket range [5.000000-1.000000] for metric m discarding"}},
      {B(3, -std::numeric_limits<double>::infinity(), 1, 100), {}},
      {B(3, std::nan(""), 1, 100), {}},
  };
  for (const auto& c : cases) {
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::logtest::ResetForTest();
    log::SetupLogger(rec_, "trace");
    CheckSampler cs(2, true, kStatefulTimeout);
    cs.addBucket(c.bucket);
    cs.commit(200);
    auto [series, sketches] = cs.flush();
    EXPECT_TRUE(series.empty());
    EXPECT_TRUE(sketches.empty()) << c.bucket.Value << " " << c.bucket.LowerBound;
    EXPECT_EQ(Messages(log::LogLevel::Warn), c.warnings);
  }
}

TEST_F(CheckSamplerTest, InfiniteUpperBoundPutsAllValuesAtLowerBound) {
  CheckSampler cs(2, true, kStatefulTimeout);
  cs.addBucket(B(7, 100, std::numeric_limits<double>::infinity(), 100));
  cs.commit(101);
  auto sketches = cs.flush().second;
  ASSERT_EQ(sketches.size(), 1u);
  ASSERT_EQ(sketches[0].Points.size(), 1u);
  const auto& basic = sketches[0].Points[0].Sketch->Basic;
  EXPECT_EQ(basic.Cnt, 7);
  EXPECT_EQ(basic.Min, basic.Max);
  EXPECT_NEAR(basic.Min, 100, 1);  // the value of the key of 100
  EXPECT_TRUE(Messages(log::LogLevel::Trace).empty());
}

TEST_F(CheckSamplerTest, BucketSketchesGoOutAfterTheirSecond) {
  CheckSampler cs(2, true, kStatefulTimeout);
  cs.addBucket(B(4, 0, 10, 101.2));
  cs.addBucket(B(2, 0, 10, 100.7));
  cs.commit(101.9);  // bucket 101 is still open
  auto first = cs.flush().second;
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Points.size(), 1u);
  EXPECT_EQ(first[0].Points[0].Ts, 100);

  cs.addBucket(B(3, 0, 10, 102.5));
  cs.commit(103);
  auto second = cs.flush().second;
  ASSERT_EQ(second.size(), 1u);
  const auto& ss = second[0];
  EXPECT_EQ(ss.Name, "m");
  EXPECT_EQ(ss.Host, "h");
  EXPECT_EQ(ss.Tags, std::vector<std::string>{"t"});
  EXPECT_EQ(ss.Interval, 0);
  ASSERT_EQ(ss.Points.size(), 2u);
  EXPECT_EQ(ss.Points[0].Ts, 101);  // oldest first
  EXPECT_EQ(ss.Points[1].Ts, 102);
  EXPECT_EQ(SketchCounts(second), (std::vector<int64_t>{4, 3}));
  EXPECT_EQ(Messages(log::LogLevel::Trace).front(), "Interpolating 4 values over the [0.000000-10.000000] bucket");
}

// A cluster-sized check: runs of more contexts than the sampler keeps its
// run tables for, each run's series with its own context's texts, one copy
// of each text for all the series that have it and from one run to the
// next; a tenth of the contexts stopping expire while the others go on,
// and the memory of their texts (long pod names) is given back.
TEST_F(CheckSamplerTest, LargeRunsKeepEveryContextsTexts) {
  CheckSampler cs(2, true, kStatefulTimeout);
  constexpr int kContexts = 10000;
  const std::string padding(4096, 'x');
  const auto stops = [](int i) { return i % 10 == 0; };  // after two runs
  std::vector<const std::string*> podText(kContexts);
  size_t heapWithAll = 0;
  for (int run = 0; run < 4; ++run) {
    const double ts = 100 + run;
    for (int i = 0; i < kContexts; ++i) {
      if (run >= 2 && stops(i)) continue;
      cs.addSortedSample(S("kube.gauge", MetricType::Gauge, i + run, ts,
                           {"kube_namespace:team-" + std::to_string(i % 30),
                            "pod_name:p" + std::to_string(i) + (stops(i) ? padding : "")}));
    }
    cs.commit(ts + 0.5);
    {
      auto series = cs.flush().first;
      const size_t want = run >= 2 ? kContexts - kContexts / 10 : kContexts;
      ASSERT_EQ(series.size(), want) << run;
      const std::string* name = &series[0].Name.str();
      const std::string* host = &series[0].Host.str();
      std::map<int, const std::string*> namespaces;
      for (const auto& serie : series) {
        ASSERT_EQ(serie.Tags.size(), 2u);
        const int i = std::stoi(serie.Tags[1].substr(std::string_view("pod_name:p").size()));
        EXPECT_EQ(serie.Name, "kube.gauge");
        EXPECT_EQ(serie.Host, "h");
        EXPECT_EQ(serie.Tags[0], "kube_namespace:team-" + std::to_string(i % 30));
        ASSERT_EQ(serie.Points.size(), 1u);
        EXPECT_EQ(serie.Points[0].Value, i + run);
        EXPECT_EQ(&serie.Name.str(), name);
        EXPECT_EQ(&serie.Host.str(), host);
        EXPECT_EQ(namespaces.try_emplace(i % 30, &serie.Tags[0]).first->second, &serie.Tags[0]) << i;
        if (run == 0) {
          podText[static_cast<size_t>(i)] = &serie.Tags[1];
        } else {
          EXPECT_EQ(&serie.Tags[1], podText[static_cast<size_t>(i)]) << i;
        }
      }
    }
    if (run == 1) heapWithAll = kelvane::testutil::LiveHeapBytes();
  }
  // Two commits without samples: those contexts are gone, and their texts
  // with them.
  EXPECT_EQ(cs.contextResolver().length(), static_cast<size_t>(kContexts - kContexts / 10));
  EXPECT_LE(kelvane::testutil::LiveHeapBytes() + kContexts / 10 * padding.size(), heapWithAll);
}

}  // namespace
}  // namespace kelvane::aggregator
