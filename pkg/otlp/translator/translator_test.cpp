/*
 * Checks number formatting, tag building, the delta cache, the options and the mapping of each
 * metric type, along with host and tag extraction from attributes. The translator tests build
 * small batches with the helpers Num, Sum, Hist and One, run them through a Translator, and read
 * the result from a Recorder that keeps each call. Cache state lives in the Translator, so a test
 * that expects a difference sends several batches through the same one. Clocks are fixed or set by
 * hand wherever expiry could matter.
 */
#include "pkg/otlp/translator/translator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pkg/otlp/translator/attributes.h"

namespace kelvane::otlp {
namespace {

// One ConsumeTimeSeries call. Recorder fills it by position, so the order of the fields must match
// the order of that call's values.
struct Sent {
  std::string name;
  MetricDataType type;
  uint64_t ts;
  double value;
  std::vector<std::string> tags;
  std::string host;
};

// Keeps what the translator sends, in order. It leaves TagList at its default, so every series
// starts from a new list; times and hosts of sketches are not kept.
struct Recorder : Consumer {
  std::vector<Sent> series;
  std::vector<std::pair<std::string, quantile::Sketch>> sketches;
  std::vector<std::vector<std::string>> sketchTags;
  void ConsumeTimeSeries(const std::string& name, MetricDataType type, uint64_t ts, double value,
                         std::vector<std::string> tags, const std::string& host) override {
    series.push_back({name, type, ts, value, tags, host});
  }
  void ConsumeSketch(const std::string& name, uint64_t, const quantile::Sketch& sk, const std::vector<std::string>& tags,
                     const std::string&) override {
    sketches.emplace_back(name, sk);
    sketchTags.push_back(tags);
  }
};

// A double-valued point. The start time comes before the point's time, and both are plain
// integers, so swapping them compiles but changes what the cache does.
NumberPoint Num(double v, uint64_t start, uint64_t ts, Attributes attrs = {}) {
  NumberPoint p;
  p.kind = NumberPoint::Kind::Double;
  p.asDouble = v;
  p.start = start;
  p.time = ts;
  p.attributes = std::move(attrs);
  return p;
}

// Wraps a metric in one resource and one scope, the library "lib" at "1.0". The default resource
// names a host, so no fallback is needed.
Metrics One(Metric m, Attributes resource = {{"host.name", AnyValue::String("h1")}}) {
  Metrics md;
  md.resources.push_back({std::move(resource), {{{"lib", "1.0"}, {std::move(m)}}}});
  return md;
}

// The name is fixed, so sums from separate batches with equal attributes belong to the same cached
// series.
Metric Sum(std::vector<NumberPoint> pts, Temporality t, bool monotonic) {
  Metric m;
  m.name = "s";
  m.type = Metric::Type::Sum;
  m.temporality = static_cast<int32_t>(t);
  m.monotonic = monotonic;
  m.numbers.assign(pts.begin(), pts.end());
  return m;
}

// The clock stands still at 1000, so with the default time to live an entry lasts until 4600 and
// none expires during a test.
std::unique_ptr<Translator> Make(std::vector<Option> opts = {}) {
  auto tr = Translator::New(opts, [] { return int64_t{1000}; });
  EXPECT_TRUE(tr.has_value());
  return std::move(*tr);
}

// The rows sit on both sides of each switch: 250000 (exponent 5) stays fixed while 1000000
// (exponent 6) turns scientific, and 1e-05 is just below the lower limit of -4. Both zeros print
// as "0".
TEST(FormatFloat, Table) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {5, "5.0"},       {0.5, "0.5"},     {250000, "250000.0"}, {1000000, "1e+06.0"}, {1e-05, "1e-05"},
      {-0.0, "0"},      {0, "0"},         {-3, "-3.0"},         {123456.5, "123456.5"},
      {std::numeric_limits<double>::infinity(), "inf"},        {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.in;
}

// One attribute for each kind of value. The map is filled as b, a and expected as a, b, because
// the JSON object sorts its keys; an empty string and an Empty value both end as "n/a".
TEST(GetTags, ValueTexts) {
  AnyValue arr;
  arr.kind = AnyValue::Kind::Array;
  arr.array = {AnyValue::Int(1), AnyValue::String("x")};
  AnyValue map;
  map.kind = AnyValue::Kind::Map;
  map.map = {{"b", AnyValue::Int(2)}, {"a", AnyValue::Bool(true)}};
  AnyValue bytes;
  bytes.kind = AnyValue::Kind::Bytes;
  bytes.str = "hi";
  // 1e21 checks that doubles in tags are written out in fixed form and not with an exponent.
  Attributes attrs{{"s", AnyValue::String("")},  {"b", AnyValue::Bool(false)}, {"i", AnyValue::Int(-7)},
                   {"d", AnyValue::Double(1e21)}, {"d2", AnyValue::Double(0.25)}, {"arr", arr},
                   {"map", map},                  {"bytes", bytes},               {"none", AnyValue{}}};
  EXPECT_EQ(GetTags(attrs), (std::vector<std::string>{"s:n/a", "b:false", "i:-7", "d:1000000000000000000000",
                                                      "d2:0.25", R"(arr:[1,"x"])", R"(map:{"a":true,"b":2})",
                                                      "bytes:aGk=", "none:n/a"}));
}

TEST(DeltaCacheKey, SortedAndNulSeparated) {
  // The length of 10 is spelled out because the text contains NUL bytes, and a plain C string
  // would end at the first one.
  EXPECT_EQ(MetricDimensionsToMapKey("m", {"z:1", "a:2"}), std::string("a:2\0m\0z:1\0", 10));
  EXPECT_EQ(MetricDimensionsToMapKey("m", {"a:2", "z:1"}), MetricDimensionsToMapKey("m", {"z:1", "a:2"}));
  // The separator keeps "a" + "b:c" apart from "a:b" + "c".
  EXPECT_NE(MetricDimensionsToMapKey("x", {"ab", "c"}), MetricDimensionsToMapKey("x", {"a", "bc"}));
}

// Each row feeds points of one series to a new cache. The fall from 50 to 20 shows that an unsent
// point is still stored: the next value, 25, gives 5 and not -25. The late point at time 10 must
// leave 5 in place, so that 6 then gives 1; that last step also shows that a time equal to the
// stored one is accepted.
TEST(DeltaCache, Cases) {
  struct Step {
    uint64_t start, ts;
    double v;
    bool send;
    double diff;
  };
  struct Case {
    const char* name;
    bool monotonic;
    std::vector<Step> steps;
  } cases[] = {
      {"first point sends nothing, then the difference", true, {{1, 10, 5, false, 0}, {1, 20, 15, true, 10}}},
      {"a monotonic fall is stored, not sent", true, {{1, 10, 50, false, 0}, {1, 20, 20, false, 0}, {1, 30, 25, true, 5}}},
      {"a new start time sends nothing", true, {{1, 10, 5, false, 0}, {2, 20, 100, false, 0}, {2, 30, 101, true, 1}}},
      {"start equal to time sends nothing", true, {{1, 10, 5, false, 0}, {20, 20, 7, false, 0}}},
      {"an older point is dropped and changes nothing", true,
       {{1, 20, 5, false, 0}, {1, 10, 1, false, 0}, {1, 20, 6, true, 1}}},
      {"start 0 after a reset sends the negative difference", false, {{0, 10, 50, false, 0}, {0, 20, 20, true, -30}}},
  };
  for (const auto& c : cases) {
    // A new cache per row, so one row's stored points cannot reach the next; the clock stays at 0,
    // so nothing expires.
    TTLCache cache(1800, 3600, [] { return int64_t{0}; });
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      auto [dx, ok] = cache.PutAndGetDiff("m", {"t:1"}, c.monotonic, s.start, s.ts, s.v);
      EXPECT_EQ(ok, s.send) << c.name << " step " << i;
      // The difference is compared only for points that are sent. An unsent point may still return
      // a number, such as -30 for the monotonic fall, where the row says 0.
      if (ok) {
        EXPECT_DOUBLE_EQ(dx, s.diff) << c.name << " step " << i;
      }
    }
  }
}

TEST(DeltaCache, EntriesExpire) {
  int64_t now = 0;
  TTLCache cache(1, 1, [&] { return now; });
  (void)cache.PutAndGetDiff("m", {}, true, 1, 10, 5);
  // Still at time 0, so the entry, due at 1, is alive; this call stores 6 and sets the expiry to 1
  // again.
  EXPECT_TRUE(cache.PutAndGetDiff("m", {}, true, 1, 20, 6).second);
  // Well past that expiry, and past the next sweep as well.
  now = 5;
  EXPECT_FALSE(cache.PutAndGetDiff("m", {}, true, 1, 30, 7).second);  // forgotten: a first point again
}

// The first three errors come from a single option, the last from the check New makes after all
// options: "nobuckets" is a valid mode but needs count and sum.
TEST(Translator, OptionErrors) {
  struct Case {
    std::vector<Option> opts;
    const char* want;
  } cases[] = {
      {{WithDeltaTTL(0)}, "time to live must be positive: 0"},
      {{WithHistogramMode("Distributions")}, "unknown histogram mode: \"Distributions\""},
      {{WithNumberMode("x")}, "unknown number mode: \"x\""},
      {{WithHistogramMode("nobuckets")}, "no buckets mode and no send count sum are incompatible"},
  };
  for (const auto& c : cases) {
    auto tr = Translator::New(c.opts);
    ASSERT_FALSE(tr.has_value()) << c.want;
    EXPECT_EQ(tr.error().message(), c.want);
  }
  // Half of 1 second is 0 in whole numbers, so this checks the floor of 1; 3600 below checks the
  // ordinary halving.
  auto ok = Translator::New({WithDeltaTTL(1)});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->config().sweepInterval, 1);
  auto ok2 = Translator::New({WithDeltaTTL(3600)});
  EXPECT_EQ((*ok2)->config().sweepInterval, 1800);
}

// The same values give different output depending on temporality, monotonicity and number mode.
// Values 5 and 15 become the single count 10 as deltas, because the first point is stored, and the
// gauges 5 and 15 in raw mode.
TEST(Translator, Sums) {
  struct Case {
    const char* name;
    Temporality t;
    bool monotonic;
    bool sendMonotonic;
    std::vector<double> values;
    MetricDataType type;
    std::vector<double> want;
  } cases[] = {
      {"cumulative monotonic as deltas", Temporality::Cumulative, true, true, {5, 15}, MetricDataType::Count, {10}},
      {"cumulative monotonic raw", Temporality::Cumulative, true, false, {5, 15}, MetricDataType::Gauge, {5, 15}},
      {"cumulative not monotonic raw", Temporality::Cumulative, false, true, {5, 3}, MetricDataType::Gauge, {5, 3}},
      {"delta as counts", Temporality::Delta, true, true, {5, 5}, MetricDataType::Count, {5, 5}},
      {"unspecified skipped", Temporality::Unspecified, true, true, {5}, MetricDataType::Count, {}},
  };
  for (const auto& c : cases) {
    std::vector<Option> opts;
    if (!c.sendMonotonic) opts.push_back(WithNumberMode("raw_value"));
    // One translator for all values of a row, since the cached point has to survive from one batch
    // to the next.
    auto tr = Make(opts);
    Recorder r;
    uint64_t ts = 10;
    for (double v : c.values) {
      // Each value travels in its own batch, with start 1 and times 10, 20 and so on. The start
      // stays the same and differs from each time, so the cache sees one unbroken series.
      ASSERT_FALSE(tr->MapMetrics(One(Sum({Num(v, 1, ts)}, c.t, c.monotonic)), r));
      ts += 10;
    }
    std::vector<double> got;
    // The type is checked on the series that were sent, so it plays no part in the unspecified
    // row, which expects none.
    for (const auto& s : r.series) {
      got.push_back(s.value);
      EXPECT_EQ(s.type, c.type) << c.name;
      EXPECT_EQ(s.host, "h1");
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// NaN and infinity are each counted as dropped, and the good point after them in the same metric
// must still arrive.
TEST(Translator, NaNDropsOnlyItsPoint) {
  auto tr = Make();
  Recorder r;
  Metric m;
  m.name = "g";
  m.type = Metric::Type::Gauge;
  m.numbers = {Num(std::nan(""), 0, 1), Num(std::numeric_limits<double>::infinity(), 0, 2), Num(42, 0, 3)};
  ASSERT_FALSE(tr->MapMetrics(One(m), r));
  ASSERT_EQ(r.series.size(), 1u);
  EXPECT_EQ(r.series[0].value, 42);
  EXPECT_EQ(tr->Dropped(), 2u);
}

// One point with the attribute k:v. The count of 9 is the total of the buckets {2, 3, 4} used by
// the tests, and does not follow `counts` when another list is passed.
Metric Hist(std::vector<uint64_t> counts, std::vector<double> bounds, Temporality t) {
  Metric m;
  m.name = "h";
  m.type = Metric::Type::Histogram;
  m.temporality = static_cast<int32_t>(t);
  HistogramPoint p;
  p.time = 10;
  p.start = 1;
  p.count = 9;
  p.sum = 30;
  p.bucketCounts.assign(counts.begin(), counts.end());
  p.explicitBounds.assign(bounds.begin(), bounds.end());
  p.attributes = {{"k", AnyValue::String("v")}};
  m.histograms.push_back(p);
  return m;
}

// With delta input, each bucket count goes out at once as its own series. Count and sum are off by
// default, so exactly three series are expected.
TEST(Translator, HistogramCounters) {
  auto tr = Make({WithHistogramMode("counters")});
  Recorder r;
  ASSERT_FALSE(tr->MapMetrics(One(Hist({2, 3, 4}, {1, 5}, Temporality::Delta)), r));
  ASSERT_EQ(r.series.size(), 3u);
  const std::vector<std::vector<std::string>> want{{"lower_bound:-inf", "upper_bound:1.0", "k:v"},
                                                   {"lower_bound:1.0", "upper_bound:5.0", "k:v"},
                                                   {"lower_bound:5.0", "upper_bound:inf", "k:v"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.series[i].name, "h.bucket");
    // The bound tags come first, then the point's own tags.
    EXPECT_EQ(r.series[i].tags, want[i]);
    // The buckets hold 2, 3 and 4, which is i + 2.
    EXPECT_EQ(r.series[i].value, static_cast<double>(i + 2));
  }
}

// Uses the default mode, where buckets go into one sketch. All 2 + 3 + 4 = 9 values must be in it;
// the open first bucket is placed at 1 and the open last one at 5, which is why the minimum and
// maximum lie near the outer bounds.
TEST(Translator, HistogramDistribution) {
  auto tr = Make({WithCountSumMetrics()});
  Recorder r;
  ASSERT_FALSE(tr->MapMetrics(One(Hist({2, 3, 4}, {1, 5}, Temporality::Delta)), r));
  ASSERT_EQ(r.sketches.size(), 1u);
  EXPECT_EQ(r.sketches[0].second.Basic.Cnt, 9);
  EXPECT_NEAR(r.sketches[0].second.Basic.Min, 1, 0.02);  // the bins are 1% wide
  EXPECT_NEAR(r.sketches[0].second.Basic.Max, 5, 0.1);
  // The sketch carries the point's tags without any bound tags.
  EXPECT_EQ(r.sketchTags[0], std::vector<std::string>{"k:v"});
  ASSERT_EQ(r.series.size(), 2u);
  EXPECT_EQ(r.series[0].name, "h.count");
  EXPECT_EQ(r.series[1].name, "h.sum");
}

// Count, sum and every bucket are seen for the first time, so each is stored and none is sent;
// with nothing inserted, no sketch goes out either.
TEST(Translator, HistogramFirstCumulativePointSendsNothing) {
  auto tr = Make({WithCountSumMetrics()});
  Recorder r;
  ASSERT_FALSE(tr->MapMetrics(One(Hist({2, 3, 4}, {1, 5}, Temporality::Cumulative)), r));
  EXPECT_TRUE(r.series.empty());
  EXPECT_TRUE(r.sketches.empty());
}

// Two bounds need three counts, so the first two rows have one count too many and one too few. The
// third has the right number, but its bounds descend.
TEST(Translator, InconsistentHistogramPointsAreDropped) {
  struct Case {
    std::vector<uint64_t> counts;
    std::vector<double> bounds;
  } cases[] = {{{1, 2, 3, 4}, {1, 5}}, {{1, 2}, {1, 5}}, {{1, 2, 3}, {5, 1}}};
  for (const auto& c : cases) {
    // Count and sum are switched on to show that the whole point is dropped, not just its buckets.
    auto tr = Make({WithCountSumMetrics()});
    Recorder r;
    ASSERT_FALSE(tr->MapMetrics(One(Hist(c.counts, c.bounds, Temporality::Delta)), r));
    EXPECT_TRUE(r.series.empty());
    EXPECT_TRUE(r.sketches.empty());
    EXPECT_EQ(tr->Dropped(), 1u);
  }
}

// The point is the first of its series, so its count and sum are stored but not sent, and the
// three series are the quantiles alone. The tag texts follow FormatFloat: 0 gives "0" and 1 gives
// "1.0".
TEST(Translator, SummaryQuantiles) {
  auto tr = Make({WithQuantiles()});
  Recorder r;
  Metric m;
  m.name = "q";
  m.type = Metric::Type::Summary;
  SummaryPoint p;
  p.start = 1;
  p.time = 10;
  p.quantiles = {{0, 1}, {0.5, 2}, {1, 3}};
  m.summaries.push_back(p);
  ASSERT_FALSE(tr->MapMetrics(One(m), r));
  ASSERT_EQ(r.series.size(), 3u);
  EXPECT_EQ(r.series[0].tags[0], "quantile:0");
  EXPECT_EQ(r.series[1].tags[0], "quantile:0.5");
  EXPECT_EQ(r.series[2].tags[0], "quantile:1.0");
}

// The first resource names its host, so the provider is not asked until the second, whose
// attributes are emptied below. The error then ends the batch but does not take back what was
// already sent.
TEST(Translator, FallbackHostError) {
  auto tr = Translator::New(
      {WithFallbackHostnameProvider([]() -> std::expected<std::string, util::Error> {
        return std::unexpected(util::Error("no host"));
      })});
  ASSERT_TRUE(tr.has_value());
  Recorder r;
  Metric m;
  m.name = "g";
  m.type = Metric::Type::Gauge;
  m.numbers = {Num(1, 0, 1)};
  Metrics md = One(m);
  md.resources.push_back(md.resources[0]);
  md.resources[1].resource = {};
  util::Error err = (*tr)->MapMetrics(md, r);
  EXPECT_EQ(err.message(), "failed to get fallback host: no host");
  EXPECT_EQ(r.series.size(), 1u);  // the first resource was translated
}

// Checks the order of the tags: the point's attributes, then the resource's, then the library's.
// The resource names no host and no fallback is set, which must not fail the batch.
TEST(Translator, ResourceAndLibraryTags) {
  auto tr = Make({WithInstrumentationLibraryMetadataAsTags()});
  Recorder r;
  Metric m;
  m.name = "g";
  m.type = Metric::Type::Gauge;
  m.numbers = {Num(1, 0, 1, {{"a", AnyValue::String("b")}})};
  ASSERT_FALSE(tr->MapMetrics(One(m, {{"service.name", AnyValue::String("barsvc")}}), r));
  ASSERT_EQ(r.series.size(), 1u);
  EXPECT_EQ(r.series[0].tags, (std::vector<std::string>{"a:b", "service:barsvc", "instrumentation_library:lib",
                                                        "instrumentation_library_version:1.0"}));
}

// A point with 10,000 attributes leaves with kMaxTags tags: its first
// attributes, then every resource and library tag; the cut is counted per
// series and per tag. Points within the bound are untouched.
TEST(Translator, TagsPastTheBoundAreCut) {
  auto tr = Make({WithInstrumentationLibraryMetadataAsTags()});
  Recorder r;
  Metric m;
  m.name = "g";
  m.type = Metric::Type::Gauge;
  Attributes many, fits;
  auto key = [](size_t i) { return Str(("k" + std::to_string(i)).c_str()); };
  for (size_t i = 0; i < 10000; i++) many.push_back(KeyValue(key(i), AnyValue::String("v")));
  // Leaves room for the three resource and library tags: 253 attributes plus 3 make exactly 256,
  // which is not cut.
  for (size_t i = 0; i + 3 < Translator::kMaxTags; i++) fits.push_back(KeyValue(key(i), AnyValue::String("v")));
  m.numbers = {Num(1, 0, 1, many), Num(2, 0, 2, many), Num(3, 0, 3, fits)};
  ASSERT_FALSE(tr->MapMetrics(One(m, {{"service.name", AnyValue::String("barsvc")}}), r));
  ASSERT_EQ(r.series.size(), 3u);
  for (int i = 0; i < 2; i++) {
    const auto& tags = r.series[i].tags;
    ASSERT_EQ(tags.size(), Translator::kMaxTags);
    EXPECT_EQ(tags[0], "k0:v");
    // The last attribute kept: 256 - 3 leaves k0 to k252, and k252 sits at index 252, just before
    // the three extra tags.
    EXPECT_EQ(tags[Translator::kMaxTags - 4], "k252:v");
    EXPECT_EQ(std::vector<std::string>(tags.end() - 3, tags.end()),
              (std::vector<std::string>{"service:barsvc", "instrumentation_library:lib",
                                        "instrumentation_library_version:1.0"}));
  }
  EXPECT_EQ(r.series[2].tags.size(), Translator::kMaxTags);
  EXPECT_EQ(tr->TruncatedSeries(), 2u);
  // Each of the two long points carries 10000 + 3 tags and loses 9747, so 19494 in total; the
  // third adds nothing.
  EXPECT_EQ(tr->DroppedTags(), 2u * (10003 - Translator::kMaxTags));
}

// Attribute list with string values throughout; tests add values of other kinds separately.
Attributes A(std::initializer_list<std::pair<const char*, const char*>> kv) {
  Attributes out;
  for (auto [k, v] : kv) out.push_back({k, AnyValue::String(v)});
  return out;
}

// Covers which attribute wins when several could name the host. An empty string and nullopt are
// different results: the first is a host that was given but is empty, the second means that none
// was found, and MapMetrics asks the fallback provider only for the second. Without a cloud
// provider, host.id goes before host.name, and container.id serves when neither is there.
TEST(Attributes, Hostname) {
  struct Case {
    Attributes attrs;
    std::optional<std::string> want;
  } cases[] = {
      {{{"zephrel.host.name", AnyValue::Int(3)}}, ""},
      {A({{"k8s.node.name", "node-1"}, {"k8s.cluster.name", "prod"}}), "node-1-prod"},
      {A({{"k8s.node.name", "node-1"}, {"cloud.provider", "azure"}, {"azure.resourcegroup.name", "MC_rg_aks1_westeurope"}}),
       "node-1-aks1"},
      {A({{"k8s.node.name", "node-1"}, {"cloud.provider", "azure"}, {"azure.resourcegroup.name", "mc_rg_aks1"}}), "node-1"},
      {A({{"k8s.node.name", "node-1"}, {"cloud.provider", "aws"}, {"ec2.tag.kubernetes.io/cluster/prod", "owned"}}),
       "node-1-prod"},
      {A({{"cloud.provider", "aws"}, {"host.name", "ip-10-0-0-1.ec2.internal"}, {"host.id", "i-0abc"}}), "i-0abc"},
      {A({{"cloud.provider", "aws"}, {"host.name", "EC2AMAZ-ABC"}, {"host.id", "i-0abc"}}), "EC2AMAZ-ABC"},
      {A({{"cloud.provider", "aws"}, {"host.name", "domu-1"}, {"container.id", "c1"}}), std::nullopt},
      {A({{"cloud.provider", "gcp"}, {"host.id", "x"}}), std::nullopt},
      {A({{"host.id", "abc"}, {"host.name", "xyz"}}), "abc"},
      {A({{"container.id", "c1"}}), "c1"},
      {{}, std::nullopt},
  };
  // The rows have no names, so a failure prints the row's index.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(attributes::HostnameFromAttributes(cases[i].attrs), cases[i].want) << i;
  }
}

// An empty service name and an integer deployment environment give no tag, and the executable path
// is used in place of the command. The expected list is compared in order, and that order is not
// the order of the attributes.
TEST(Attributes, Tags) {
  Attributes attrs = A({{"service.name", ""}, {"process.executable.path", "/bin/x"}, {"process.command", "x"},
                        {"os.type", "linux"}, {"tags.kelvane.com/env", "prod"}, {"k8s.pod.name", "p"}});
  attrs.push_back({"deployment.environment", AnyValue::Int(3)});
  EXPECT_EQ(attributes::TagsFromAttributes(attrs),
            (std::vector<std::string>{"env:prod", "pod_name:p", "process.executable.path:/bin/x", "os.type:linux"}));
  // A scope without name and version still gives both tags, with "n/a" as their value.
  EXPECT_EQ(attributes::TagsFromInstrumentationLibraryMetadata({}),
            (std::vector<std::string>{"instrumentation_library:n/a", "instrumentation_library_version:n/a"}));
}

}  // namespace
}  // namespace kelvane::otlp
