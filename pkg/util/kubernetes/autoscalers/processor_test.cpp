/*
 * Runs the Processor against a fake query client and a fixed clock, and checks the free functions
 * around it that validate names, read autoscalers, build queries and compare metrics. Data takes
 * the path it takes in use: autoscalers become needed values, these become query texts joined into
 * chunks, and the returned series become points that are written back as valid or invalid values.
 * The fixture shares the fake client and the clock with each processor it makes. Its settings live
 * in the global configuration, so they are set before a processor is made.
 */
#include "pkg/util/kubernetes/autoscalers/processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "pkg/config/keys.h"
#include "pkg/util/mutex.h"

namespace kelvane::autoscalers {
namespace {

using custommetrics::LabelMap;
using ::testing::HasSubstr;

// In seconds, while series points carry milliseconds: hence the factors of 1000 in the tests
// below.
constexpr int64_t kNow = 1700000000;

// Answers each request from a function of its query text.
class FakeClient : public ZephrelClient {
 public:
  // Runs after mu is released, so when requests overlap, answers overlap too. A function set here
  // should work on its own locals or on data that does not change meanwhile.
  std::function<std::expected<std::vector<Series>, util::Error>(const std::string&)> answer;
  std::map<std::string, RateLimit> limits;
  // Atomic because the chunks of one update may be requested from several threads.
  std::atomic<int> calls{0};
  util::Mutex mu;
  std::vector<std::string> queries GUARDED_BY(mu);

  std::map<std::string, RateLimit> GetRateLimitStats() override { return limits; }
  std::expected<std::vector<Series>, util::Error> QueryMetrics(int64_t from, int64_t to,
                                                               const std::string& query) override {
    // The window is 300 s in the direct calls below and must also be 300 s when the processor
    // picks it itself, even with a max_age of 120.
    EXPECT_EQ(to - from, 300);
    ++calls;
    {
      util::MutexLock lock(mu);
      queries.push_back(query);
    }
    return answer(query);
  }
};

// Builds a series whose points are pairs of milliseconds and an optional value. The metric, scope
// and expression are fixed and need not fit the query: tests with quite different query texts
// still get their points, through the index or, for a request of one query, without it.
Series OneSeries(std::vector<std::pair<double, std::optional<double>>> points, std::optional<int64_t> index = {}) {
  Series s;
  s.Metric = "m";
  s.Scope = "app:web";
  s.Expression = "avg:m{app:web}";
  s.QueryIndex = index;
  s.Points = std::move(points);
  return s;
}

class ProcessorTest : public ::testing::Test {
 protected:
  // The settings are global and outlive a test, so they are set again before each one.
  // FreshnessLimit, for example, leaves max_age at 60.
  void SetUp() override {
    config::Global().Set("external_metrics_provider.max_age", 120);
    config::Global().Set("external_metrics_provider.rollup", 30);
    client_ = std::make_shared<FakeClient>();
    // Texts that parse as numbers. Without them QueryExternalMetric reports parse errors along
    // with its points.
    client_->limits["/api/v1/query"] = {"100", "3600", "10", "99"};
  }
  Processor Make() {
    // The clock reads now_ through the fixture at each call, so the processor must not outlive the
    // fixture.
    return Processor(client_, [this] { return now_; });
  }
  std::shared_ptr<FakeClient> client_;
  int64_t now_ = kNow;
};

// Builds an autoscaler with one metric selected by app=web. With external false the type still
// says External but the source is absent, a mismatch that InspectHPA has to tolerate.
HorizontalPodAutoscaler HPA(std::string metric, std::string type = "External", bool external = true) {
  HorizontalPodAutoscaler h;
  h.Meta = {"web", "default", "uid-web", "1", {}};
  MetricSpec m;
  m.Type = std::move(type);
  if (external) m.External = ExternalMetricSource{std::move(metric), true, LabelMap{{{"app", "web"}}}};
  h.Metrics.push_back(std::move(m));
  return h;
}

TEST(MetricNames, Validity) {
  // A name starts with a letter, may go on with digits, dots and underscores but not a dash, and
  // has 1 to 200 characters: 200 times "a" passes, 201 times does not.
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {{"nginx.net.request_per_s", true},
               {"a", true},
               {"9bad", false},
               {"", false},
               {"a-b", false},
               {"_a", false},
               {std::string(200, 'a'), true},
               {std::string(201, 'a'), false}};
  for (const auto& c : cases) EXPECT_EQ(IsValidMetricName(c.name), c.valid) << c.name;
}

// The same name, 9bad, yields nothing from a HorizontalPodAutoscaler and one value from a
// BrimlinePodAutoscaler. The other cases show that a metric needs both the External type and an
// external source to be picked up.
TEST(Inspect, InvalidNamesOnlyRefusedInHPAs) {
  EXPECT_TRUE(InspectHPA(HPA("9bad")).empty());
  BrimlinePodAutoscaler b;
  b.Meta = {"web", "default", "uid-b", "1", {}};
  b.Metrics = HPA("9bad").Metrics;
  auto values = InspectBPA(b);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].Ref, (custommetrics::ObjectReference{"brimline", "web", "default", "uid-b"}));

  EXPECT_TRUE(InspectHPA(HPA("m", "Resource")).empty());
  EXPECT_TRUE(InspectHPA(HPA("m", "External", false)).empty());
  auto hv = InspectHPA(HPA("m"));
  ASSERT_EQ(hv.size(), 1u);
  EXPECT_EQ(hv[0].Labels, (LabelMap{{{"app", "web"}}}));
  EXPECT_EQ(hv[0].Ref.Type, "horizontal");
}

TEST(Inspect, FromTheObject) {
  // m1 has no selector, so its labels stay absent rather than empty, while m2 carries a=1. The
  // Resource entry is read without error and left out by InspectHPA, which gives two values for
  // three metrics.
  auto obj = nlohmann::json::parse(R"({"metadata":{"name":"web","namespace":"default","uid":"u1"},
    "spec":{"metrics":[{"type":"External","external":{"metricName":"m1"}},
                       {"type":"External","external":{"metricName":"m2","metricSelector":{"matchLabels":{"a":"1"}}}},
                       {"type":"Resource","resource":{"name":"cpu"}}]}})");
  auto h = HPAFromObject(obj);
  ASSERT_TRUE(h.has_value());
  auto v = InspectHPA(*h);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].Labels, std::nullopt);
  EXPECT_EQ(v[1].Labels, (LabelMap{{{"a", "1"}}}));
  EXPECT_FALSE(HPAFromObject(nlohmann::json::parse(R"({"spec":{"metrics":"x"}})")).has_value());
}

TEST(Queries, Key) {
  // Labels come out in key order, whatever order they were given in, so equal label sets give the
  // same text and can share one query.
  EXPECT_EQ(getKey("m", LabelMap{{{"b", "2"}, {"a", "1"}}}, "avg", 30), "avg:m{a:1,b:2}.rollup(30)");
  EXPECT_EQ(getKey("m", std::nullopt, "avg", 30), "avg:m{*}.rollup(30)");
  // An empty label map gives the same {*} as an absent one, although DiffExternalMetrics treats
  // the two as different.
  EXPECT_EQ(getKey("m", LabelMap{std::map<std::string, std::string>{}}, "max", 60), "max:m{*}.rollup(60)");
  EXPECT_EQ(QueryEscape("avg:m{a:1 b}"), "avg%3Am%7Ba%3A1+b%7D");
}

// A chunk is bounded in two ways: at most 35 queries, and fewer than 7000 characters, counting
// each query's escaped length plus 16. So 36 short queries give chunks of 35 and 1.
TEST(Queries, Chunks) {
  std::vector<std::string> shorts;
  for (int i = 0; i < 36; ++i) shorts.push_back("q" + std::to_string(i));
  auto c = makeChunks(shorts);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].size(), 35u);
  EXPECT_EQ(c[1], std::vector<std::string>{"q35"});

  // 3 queries of 3484 characters (+16 = 3500): the second one reaches 7000.
  std::string a(3484, 'a'), b(3484, 'b'), d(3484, 'd');
  c = makeChunks({a, b, d});
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], std::vector<std::string>{a});
  EXPECT_EQ(c[1], std::vector<std::string>{b});  // b + d reach 7000 as well
  EXPECT_EQ(c[2], std::vector<std::string>{d});
  // One character less per query: 2 * (3483 + 16) = 6998 stays below 7000, so both fit in one
  // chunk.
  c = makeChunks({std::string(3483, 'a'), std::string(3483, 'b')});
  EXPECT_EQ(c.size(), 1u);

  // 6984 + 16 = 7000 reaches the limit alone. As the first query it is dropped and the rest go on;
  // after q1 it closes that chunk and gets one of its own, and q2 starts a third.
  std::string tooLong(6984, 'x');
  c = makeChunks({tooLong, "q1", "q2"});
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0], (std::vector<std::string>{"q1", "q2"}));
  c = makeChunks({"q1", tooLong, "q2"});
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[1], std::vector<std::string>{tooLong});
  EXPECT_EQ(c[2], std::vector<std::string>{"q2"});
  // 6983 + 16 = 6999 is the longest single query that is still accepted at the start.
  c = makeChunks({std::string(6983, 'x')});
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].size(), 1u);
}

TEST(Queries, CharactersCountEscaped) {
  // "{" escapes to three characters: 2328 * 3 + 16 = 7000.
  auto beyond = isURLBeyondLimits(QueryEscape(std::string(2328, '{')).size() + 16, 0);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message(), "Query is too long, could yield a server side error. Dropping");
  // Both measures sit one below their limits here. The next line reaches the limit of 35 queries
  // with hardly any characters, so either measure alone is enough.
  EXPECT_EQ(isURLBeyondLimits(6999, 34), false);
  EXPECT_EQ(isURLBeyondLimits(10, 35), true);
  EXPECT_EQ(isURLBeyondLimits(7000, 1), true) << "a full chunk, not an error, once it holds a query";
}

// With several points, those without a value are skipped and the newest one that has a value is
// passed over, so the next older value counts. For 3, 5, absent the result is 3; for 5, absent
// nothing is left and the point is invalid, stamped with the current time. A lone point is used as
// it is. Milliseconds are cut to seconds: 1699999000500 becomes 1699999000.
TEST_F(ProcessorTest, PointChoice) {
  struct Case {
    std::string name;
    std::vector<std::pair<double, std::optional<double>>> points;
    Point want;
  } cases[] = {
      {"newest passed over", {{1699999000000, 5}, {1699999030000, 7}}, {5, 1699999000, true}},
      {"single point", {{1699999000500, 5}}, {5, 1699999000, true}},
      {"only the newest has a value past the absent one",
       {{1699999000000, 5}, {1699999030000, std::nullopt}},
       {0, kNow, false}},
      {"absent newest, then passed over",
       {{1699998970000, 3}, {1699999000000, 5}, {1699999030000, std::nullopt}},
       {3, 1699998970, true}},
      {"no points", {}, {0, kNow, false}},
  };
  auto p = Make();
  for (const auto& c : cases) {
    client_->answer = [&](const std::string&) { return std::vector<Series>{OneSeries(c.points)}; };
    auto [points, err] = p.queryZephrelExternal({"q"}, 300);
    // Finding no usable point is not an error: the query gets an invalid point instead.
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(points["q"], c.want) << c.name;
  }
}

// Three queries allow the indexes 0 to 2. A series with index 3, -1 or none cannot be assigned and
// is skipped without an error, while its neighbour with index 1 still reaches b. The queries left
// without a series, a and c, get invalid points.
TEST_F(ProcessorTest, SeriesWithoutUsableIndexIgnoredInMultiQueryChunks) {
  auto p = Make();
  for (std::optional<int64_t> index :
       {std::optional<int64_t>(3), std::optional<int64_t>(), std::optional<int64_t>(-1)}) {
    client_->answer = [&](const std::string& q) {
      EXPECT_EQ(q, "a,b,c");
      return std::vector<Series>{OneSeries({{1699999000000, 5}}, index), OneSeries({{1699999000000, 8}}, 1)};
    };
    auto [points, err] = p.queryZephrelExternal({"a", "b", "c"}, 300);
    EXPECT_FALSE(err);
    EXPECT_EQ(points["a"], (Point{0, kNow, false}));
    EXPECT_EQ(points["b"], (Point{8, 1699999000, true}));
    EXPECT_EQ(points["c"], (Point{0, kNow, false}));
  }
}

// The first value, 5, stays in the point, but the second series makes it invalid and moves its
// time from 1699999000 to now. Neither series has an index, which is accepted because the request
// holds a single query.
TEST_F(ProcessorTest, TwoSeriesForOneQueryMakeItInvalid) {
  auto p = Make();
  client_->answer = [&](const std::string&) {
    return std::vector<Series>{OneSeries({{1699999000000, 5}}), OneSeries({{1699999000000, 9}})};
  };
  auto [points, err] = p.queryZephrelExternal({"q"}, 300);
  EXPECT_EQ(points["q"], (Point{5, kNow, false}));
}

// An empty answer gives an error and also an invalid point for each query, whereas a failed
// request gives an error and no points. A caller has to cope with both forms. An empty list of
// queries gives neither points nor an error.
TEST_F(ProcessorTest, EmptyAnswerAndFailedRequest) {
  auto p = Make();
  client_->answer = [](const std::string&) { return std::vector<Series>{}; };
  auto [points, err] = p.queryZephrelExternal({"a", "b"}, 300);
  EXPECT_EQ(err.message(), "Returned series slice empty");
  EXPECT_EQ(points["a"], (Point{0, kNow, false}));
  EXPECT_EQ(points["b"], (Point{0, kNow, false}));

  client_->answer = [](const std::string&) -> std::expected<std::vector<Series>, util::Error> {
    return std::unexpected(util::MakeError("boom"));
  };
  auto [none, err2] = p.queryZephrelExternal({"a"}, 300);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(err2.message(), "Error while executing metric query a: boom");

  auto [empty, err3] = p.QueryExternalMetric({});
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(err3);
}

// The UID follows from the autoscaler's name, so the default "web" gives "uid-web", the same as
// HPA() above. The Diff test relies on that match.
ExternalMetricValue Needed(std::string metric, std::string hpa = "web") {
  return ExternalMetricValue{
      .MetricName = std::move(metric), .Labels = std::nullopt, .Ref = {"horizontal", hpa, "default", "uid-" + hpa}};
}

TEST_F(ProcessorTest, FreshnessLimit) {
  auto p = Make();
  EXPECT_EQ(p.externalMaxAge(), std::chrono::seconds(120));
  struct Case {
    int64_t age;
    bool valid;
  } cases[] = {{120, true}, {121, false}, {0, true}};
  // The limit is inclusive: an age of 120 s is valid and 121 s is not. A stale value keeps its
  // number, 4, but its timestamp becomes the current time instead of the point's own.
  for (const auto& c : cases) {
    const int64_t ts = kNow - c.age;
    client_->answer = [&](const std::string&) {
      return std::vector<Series>{OneSeries({{static_cast<double>(ts * 1000), 4}})};
    };
    ValueMap in{{"k", Needed("m")}};
    auto out = p.UpdateExternalMetrics(in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out["k"].Valid, c.valid) << c.age;
    EXPECT_EQ(out["k"].Value, 4) << c.age;
    EXPECT_EQ(out["k"].Timestamp, c.valid ? ts : kNow) << c.age;
  }
  // The setting is not taken as it stands: 60 with a rollup of 30 gives a limit of 90 s. It is
  // checked on a processor made after the change.
  config::Global().Set("external_metrics_provider.max_age", 60);
  EXPECT_EQ(Make().externalMaxAge(), std::chrono::seconds(90));
}

TEST_F(ProcessorTest, OneQueryPerDistinctMetricAndEveryChunkAtOnce) {
  auto p = Make();
  client_->answer = [&](const std::string& q) {
    std::vector<Series> out;
    int n = 0;
    // Gives one series per query by counting commas: 35 joined queries hold 34 commas, so n runs
    // from 0 to 34. This works because the queries have no labels and {*} contains no comma.
    for (size_t pos = 0; pos != std::string::npos; pos = q.find(',', pos + 1)) {
      out.push_back(OneSeries({{(kNow - 30) * 1000.0, 1.0 + n}}, n));
      ++n;
    }
    return out;
  };
  ValueMap in;
  for (int i = 0; i < 40; ++i) {
    auto v = Needed("metric" + std::to_string(i));
    // The key contains the autoscaler's name, so the entries for "web" and "other" stay apart: 40
    // metrics for two autoscalers make 80 entries.
    in[custommetrics::ExternalMetricValueKeyFunc(v)] = v;
    auto w = Needed("metric" + std::to_string(i), "other");  // same query, another autoscaler
    in[custommetrics::ExternalMetricValueKeyFunc(w)] = w;
  }
  auto out = p.UpdateExternalMetrics(in);
  EXPECT_EQ(client_->calls.load(), 2);  // 40 distinct queries: 35 + 5
  ASSERT_EQ(out.size(), 80u);
  for (const auto& [k, v] : out) EXPECT_TRUE(v.Valid) << k;
}

// Failure must not leave an old result looking current. The entry starts out valid with time 5;
// afterwards it is invalid and stamped with now, while its last value, 7, is kept.
TEST_F(ProcessorTest, AllChunksFailedInvalidatesEverything) {
  auto p = Make();
  client_->answer = [](const std::string&) -> std::expected<std::vector<Series>, util::Error> {
    return std::unexpected(util::MakeError("down"));
  };
  auto v = Needed("m");
  v.Value = 7;
  v.Valid = true;
  v.Timestamp = 5;
  auto out = p.UpdateExternalMetrics({{"k", v}});
  EXPECT_FALSE(out["k"].Valid);
  EXPECT_EQ(out["k"].Value, 7);
  EXPECT_EQ(out["k"].Timestamp, kNow);
}

TEST_F(ProcessorTest, MissingRateLimitHeadersGiveFourErrorsAndValuesStillUpdate) {
  client_->limits.clear();
  auto p = Make();
  client_->answer = [](const std::string&) { return std::vector<Series>{OneSeries({{(kNow - 30) * 1000.0, 5}})}; };
  // Points and error come back together here, so an error does not mean that the points are
  // unusable. Each of the four absent limits adds one parse error to the list.
  auto [points, err] = p.QueryExternalMetric({"q"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "[parsing \"\": invalid syntax, parsing \"\": invalid syntax, parsing \"\": invalid syntax, "
            "parsing \"\": invalid syntax]");
  EXPECT_TRUE(points["q"].Valid);
  auto out = p.UpdateExternalMetrics({{"k", Needed("q")}});  // queried as avg:q{*}.rollup(30)
  EXPECT_TRUE(out["k"].Valid);
}

TEST_F(ProcessorTest, Boilerplates) {
  auto p = Make();
  auto v = Needed("m");
  v.Value = 3;
  v.Valid = true;
  // Both copies have the same key and collapse into one entry. The value and validity passed in
  // are discarded: the entry starts again at 0, invalid and stamped with now.
  auto out = p.ProcessEMList({v, v});
  ASSERT_EQ(out.size(), 1u);
  const auto& b = out.begin()->second;
  EXPECT_EQ(out.begin()->first, "external_metric-horizontal-default-web-m");
  EXPECT_EQ(b.Value, 0);
  EXPECT_EQ(b.Timestamp, kNow);
  EXPECT_FALSE(b.Valid);
}

TEST(Diff, LabelsAndTypesMustMatch) {
  auto h = HPA("m");  // labels app=web
  auto keep = Needed("m");
  keep.Labels = LabelMap{{{"app", "web"}}};
  auto otherLabels = keep;
  otherLabels.Labels = LabelMap{{{"app", "api"}}};
  auto noLabels = keep;
  noLabels.Labels = std::nullopt;
  auto otherType = keep;
  otherType.Ref.Type = "brimline";
  auto otherMetric = keep;
  otherMetric.MetricName = "n";
  auto otherUID = keep;
  otherUID.Ref.UID = "uid-gone";
  // Returns the stored values that no listed autoscaler asks for, in input order. Only keep agrees
  // in type, UID, metric name and labels; each of the others differs in one of these, so five come
  // back. The brimline one is looked up among the BrimlinePodAutoscalers, of which there are none.
  auto gone = DiffExternalMetrics({h}, {}, {keep, otherLabels, noLabels, otherType, otherMetric, otherUID});
  ASSERT_EQ(gone.size(), 5u);
  EXPECT_EQ(gone[0], otherLabels);
  EXPECT_EQ(gone[4], otherUID);

  HorizontalPodAutoscaler empty = HPA("m");
  empty.Metrics[0].External->MatchLabels = std::map<std::string, std::string>{};
  auto none = Needed("m");
  none.Labels = std::nullopt;
  EXPECT_EQ(DiffExternalMetrics({empty}, {}, {none}).size(), 1u);  // absent differs from empty
}

}  // namespace
}  // namespace kelvane::autoscalers
