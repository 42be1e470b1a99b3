#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "pkg/metrics/internal/label_pool.h"
#include "pkg/metrics/internal/spare_series.h"
#include "pkg/metrics/metrics.h"
#include "pkg/util/error.h"

namespace kelvane::metrics {
namespace {

TEST(MetricTypeTest, Texts) {
  struct Case {
    int value;
    std::string_view want;
  } cases[] = {
      {0, "Gauge"},     {1, "Rate"},      {2, "Count"}, {3, "MonotonicCount"}, {4, "Counter"},
      {5, "Histogram"}, {6, "Historate"}, {7, "Set"},   {8, "Distribution"},   {9, ""},
      {-1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(static_cast<MetricType>(c.value)), c.want) << c.value;
  }
  EXPECT_EQ(String(ServiceCheckStatus::OK), "OK");
  EXPECT_EQ(String(ServiceCheckStatus::Warning), "WARNING");
  EXPECT_EQ(String(ServiceCheckStatus::Critical), "CRITICAL");
  EXPECT_EQ(String(ServiceCheckStatus::Unknown), "UNKNOWN");
  EXPECT_EQ(String(static_cast<ServiceCheckStatus>(4)), "");
  EXPECT_EQ(String(APIMetricType::Count), "Count");
  EXPECT_EQ(String(static_cast<APIMetricType>(3)), "");
}

TEST(APIMetricTypeTest, MarshalText) {
  EXPECT_EQ(MarshalText(APIMetricType::Gauge).value(), "gauge");
  EXPECT_EQ(MarshalText(APIMetricType::Rate).value(), "rate");
  EXPECT_EQ(MarshalText(APIMetricType::Count).value(), "count");
  auto bad = MarshalText(static_cast<APIMetricType>(3));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Can't marshal unknown metric type 3");
}

TEST(APIMetricTypeTest, UnmarshalTextKeepsValueOnUnknownText) {
  struct Case {
    std::string_view text;
    APIMetricType start;
    APIMetricType want;
  } cases[] = {
      {"gauge", APIMetricType::Count, APIMetricType::Gauge},
      {"rate", APIMetricType::Gauge, APIMetricType::Rate},
      {"count", APIMetricType::Gauge, APIMetricType::Count},
      {"GAUGE", APIMetricType::Rate, APIMetricType::Rate},
      {"", APIMetricType::Count, APIMetricType::Count},
  };
  for (const auto& c : cases) {
    APIMetricType t = c.start;
    EXPECT_FALSE(UnmarshalText(t, c.text)) << c.text;
    EXPECT_EQ(t, c.want) << c.text;
  }
}

TEST(MetricSampleTest, CopyOwnsItsTags) {
  MetricSample a{.Value = 1, .Name = "m", .Tags = {"a:1", "b:2"}};
  MetricSample b = a.Copy();
  b.Tags[0] = "changed";
  b.Tags.push_back("c:3");
  EXPECT_EQ(a.Tags, (std::vector<std::string>{"a:1", "b:2"}));
}

TEST(MetricSampleTest, GetTagsAddsOriginTagsOnlyForSamples) {
  // The tagger's hook sees the origin fields and appends through the same
  // accumulator, after the sample's own tags.
  SetEnrichTagsFunc([](tagset::TagAccumulator& acc, std::string_view origin, std::string_view k8s,
                       std::string_view card) {
    acc.Append("origin:" + std::string(origin) + "/" + std::string(k8s) + "/" + std::string(card));
  });
  MetricSample s{.Name = "m", .Tags = {"own"}, .Host = "h", .OriginID = "o", .K8sOriginID = "k", .Cardinality = "high"};
  HistogramBucket b{.Name = "b", .Tags = {"bucket"}, .Host = "bh"};

  tagset::HashingTagsAccumulator acc;
  MetricSampleContext(s).GetTags(acc);
  EXPECT_EQ(acc.Copy(), (std::vector<std::string>{"own", "origin:o/k/high"}));
  EXPECT_EQ(acc.Hashes()[1], tagset::HashTag("origin:o/k/high"));

  acc.Reset();
  MetricSampleContext ctx(b);
  ctx.GetTags(acc);
  EXPECT_EQ(acc.Copy(), (std::vector<std::string>{"bucket"}));
  EXPECT_EQ(ctx.GetName(), "b");
  EXPECT_EQ(ctx.GetHost(), "bh");

  SetEnrichTagsFunc(nullptr);
  acc.Reset();
  s.GetTags(acc);
  EXPECT_EQ(acc.Copy(), (std::vector<std::string>{"own"}));
}

// Hashes handed with the tags are taken as they are (no re-hashing); a
// list that does not match the tags one for one is ignored.
TEST(MetricSampleTest, GetTagsTakesGivenHashesOnlyWhenTheyMatchTheTags) {
  MetricSample s{.Name = "m", .Tags = {"a:1", "b:2"}, .tagHashes = {11, 22}};
  tagset::HashingTagsAccumulator acc;
  s.GetTags(acc);
  EXPECT_EQ(acc.Copy(), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(std::vector<uint64_t>(acc.Hashes().begin(), acc.Hashes().end()), (std::vector<uint64_t>{11, 22}));

  s.Tags.push_back("c:3");  // changed without clearing the hashes
  acc.Reset();
  s.GetTags(acc);
  EXPECT_EQ(std::vector<uint64_t>(acc.Hashes().begin(), acc.Hashes().end()),
            (std::vector<uint64_t>{tagset::HashTag("a:1"), tagset::HashTag("b:2"), tagset::HashTag("c:3")}));
}

TEST(SerieTest, JsonLeavesOutEmptyOptionalKeysAndInternalFields) {
  Serie s{.Name = "cpu.user",
          .Points = {{1700000000.7, 1.5}, {1700000010, 1e6}},
          .Tags = {"env:prod"},
          .Host = "h1",
          .MType = APIMetricType::Rate,
          .Interval = 10,
          .ContextKey = 12345,
          .NameSuffix = ".max"};
  EXPECT_EQ(s.String(),
            R"({"metric":"cpu.user","points":[[1700000000,1.5],[1700000010,1000000]],"tags":["env:prod"],)"
            R"("host":"h1","type":"rate","interval":10})");

  s.Device = "sda";
  s.SourceTypeName = "System";
  std::string text = s.String();
  EXPECT_NE(text.find(R"("device":"sda")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("source_type_name":"System")"), std::string::npos) << text;
  EXPECT_EQ(text.find("12345"), std::string::npos) << text;
  EXPECT_EQ(text.find(".max"), std::string::npos) << text;
}

// A series' texts shared with a context, copied, moved and then changed:
// every copy reads the context's texts until it changes, then its own; the
// context outlives its pool's last holder by the series that share it.
TEST(SerieTest, SharedTextsCopyMoveAndOwn) {
  auto pool = std::make_shared<TextPool>();
  const std::string_view tags[] = {"a:1", "b:2"};
  ContextPtr ctx = ContextTexts::Make(*pool, "m.name", tags, "host-1");
  Serie s;
  s.Name = SerieText(*ctx, SerieText::kName, pool);
  s.Host = SerieText(*ctx, SerieText::kHost, pool);
  s.Tags = SerieTags(*ctx, pool);
  std::weak_ptr<TextPool> watch = pool;
  pool.reset();
  ctx.reset();  // the series hold the context and its pool

  Serie copy = s;
  Serie moved = std::move(s);
  EXPECT_TRUE(copy.Name.shared() && copy.Host.shared() && copy.Tags.shared());
  EXPECT_EQ(copy.Name, "m.name");
  EXPECT_EQ(moved.Host, "host-1");
  EXPECT_EQ(moved.Tags, (std::vector<std::string>{"a:1", "b:2"}));

  copy.Name += ".max";
  copy.Tags.push_back("c:3");
  copy.Host = std::string("host-2");
  EXPECT_FALSE(copy.Name.shared() || copy.Host.shared() || copy.Tags.shared());
  EXPECT_EQ(copy.Name, "m.name.max");
  EXPECT_EQ(copy.Host, "host-2");
  EXPECT_EQ(copy.Tags, (std::vector<std::string>{"a:1", "b:2", "c:3"}));
  EXPECT_EQ(moved.Name, "m.name");  // the other copy still shares
  EXPECT_EQ(moved.Tags.size(), 2u);

  copy = moved;  // own texts replaced by shared ones
  EXPECT_TRUE(copy.Name.shared() && copy.Tags.shared());
  EXPECT_EQ(copy.Name, "m.name");
  EXPECT_FALSE(watch.expired());
  copy = Serie();
  moved = Serie();
  EXPECT_TRUE(watch.expired());
}

TEST(SerieTest, LabelsReadAsTheirText) {
  struct Case {
    std::string_view set;
  } cases[] = {{""}, {"System"}, {"sda"}, {"a longer source type name than a short string holds"}};
  for (const auto& c : cases) {
    SerieLabel l(c.set);
    EXPECT_EQ(l, c.set);
    EXPECT_EQ(l.empty(), c.set.empty());
    SerieLabel copy = l;
    SerieLabel moved = std::move(l);
    EXPECT_EQ(copy.str(), c.set);
    EXPECT_EQ(moved.str(), c.set);
    EXPECT_EQ(l.str(), "");  // NOLINT: a moved-from label is empty
    copy = copy;             // NOLINT: assigned to itself
    EXPECT_EQ(copy.str(), c.set);
    moved = std::string_view(moved.str()).substr(moved.size() / 2);  // a part of itself
    EXPECT_EQ(moved.str(), c.set.substr(c.set.size() / 2));
    moved.clear();
    EXPECT_TRUE(moved.empty());
  }
  // Every series' "System", or any other label, is one text.
  for (const char* text : {"System", "sda"}) {
    SerieLabel a(text), b(std::string{text});
    EXPECT_EQ(a.data(), b.data());
  }
  EXPECT_EQ(".max" + SerieLabel(".95percentile"), ".max.95percentile");
}

// Labels of ever new texts (a statsd client's devices) hold only what the
// series alive hold: a text no label holds any more goes, also when the
// last label goes on another thread.
TEST(SerieTest, LabelsNoSeriesHoldsAreFreed) {
  SerieLabel kept("kept-device");
  for (int i = 0; i < 20000; ++i) {
    SerieLabel l("device-" + std::to_string(i));
    if (i % 2 == 0) {
      std::thread([moved = std::move(l)] {}).join();
    }
  }
  EXPECT_LE(internal::LabelPoolSizeForTest(), 1024u);
  EXPECT_EQ(kept, "kept-device");
  SerieLabel again("kept-device");
  EXPECT_EQ(again.data(), kept.data());
}

TEST(SerieTest, UnencodableSerieGivesEmptyText) {
  Serie nan_value{.Name = "x", .Points = {{1, std::nan("")}}};
  EXPECT_EQ(nan_value.String(), "");
  Serie huge_ts{.Name = "x", .Points = {{std::numeric_limits<double>::infinity(), 1}}};
  EXPECT_EQ(huge_ts.String(), "");
  Serie bad_type{.Name = "x", .MType = static_cast<APIMetricType>(7)};
  EXPECT_EQ(bad_type.String(), "");
}

TEST(ServiceCheckTest, Json) {
  ServiceCheck sc{.CheckName = "kelvane.agent.up",
                  .Host = "h",
                  .Ts = 42,
                  .Status = ServiceCheckStatus::Critical,
                  .Message = "down <now>",
                  .Tags = {"a"},
                  .OriginID = "container_id://x"};
  EXPECT_EQ(sc.String(),
            R"({"check":"kelvane.agent.up","host_name":"h","timestamp":42,"status":2,)"
            R"("message":"down \u003cnow\u003e","tags":["a"]})");
}

TEST(EventTest, JsonWithoutContext) {
  Event e{.Title = "t", .Text = "body", .Ts = 7, .Host = "h"};
  EXPECT_EQ(e.String(), R"({"msg_title":"t","msg_text":"body","timestamp":7,"host":"h"})");

  e.Priority = kEventPriorityLow;
  e.Tags = {"x:y"};
  e.AlertType = kEventAlertTypeError;
  e.AggregationKey = "agg";
  e.SourceTypeName = "service-check";
  e.EventType = "service-check";
  EXPECT_EQ(e.String(),
            R"({"msg_title":"t","msg_text":"body","timestamp":7,"priority":"low","host":"h","tags":["x:y"],)"
            R"("alert_type":"error","aggregation_key":"agg","source_type_name":"service-check",)"
            R"("event_type":"service-check"})");
}

TEST(EventTest, ContextAlwaysHasIdentifiersAndLinks) {
  Event e{.Title = "t", .Ts = 1};
  e.EventContext = std::make_shared<EventContext>(EventContext{.Source = "src", .Category = "cat"});
  EXPECT_EQ(e.String(),
            R"({"msg_title":"t","msg_text":"","timestamp":1,"host":"",)"
            R"("context":{"element_identifiers":[],"source":"src","category":"cat","source_links":[]}})");

  e.EventContext->SourceIdentifier = "sid";
  e.EventContext->ElementIdentifiers = {"urn:a"};
  e.EventContext->Data = {{"n", "1"}, {"obj", R"({"k":["v"]})"}};
  e.EventContext->SourceLinks = {{.Title = "doc", .URL = "https://x/y"}};
  EXPECT_EQ(e.String(),
            R"({"msg_title":"t","msg_text":"","timestamp":1,"host":"","context":{"source_identifier":"sid",)"
            R"("element_identifiers":["urn:a"],"source":"src","category":"cat","data":{"n":1,"obj":{"k":["v"]}},)"
            R"("source_links":[{"title":"doc","url":"https://x/y"}]}})");
}

TEST(EventTest, UnencodableEventGivesErrorObjectAndPrintsError) {
  Event e{.Title = "t"};
  e.EventContext = std::make_shared<EventContext>();
  e.EventContext->Data = {{"bad", "{not json"}};
  testing::internal::CaptureStdout();
  std::string text = e.String();
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(text.starts_with("{\"error\": \"")) << text;
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(text, "{\"error\": \"" + printed.substr(0, printed.size() - 1) + "\"}");
}

TEST(NoSerieErrorTest, TextAndIdentity) {
  EXPECT_EQ(NoSerieError().message(), "Not enough samples to generate points");
  EXPECT_TRUE(IsNoSerieError(NoSerieError()));
  EXPECT_TRUE(IsNoSerieError(util::Error("flush", NoSerieError())));
  EXPECT_FALSE(IsNoSerieError(util::Error("Not enough samples to generate points")));
  EXPECT_FALSE(IsNoSerieError(util::Error()));
}

}  // namespace
}  // namespace kelvane::metrics

namespace kelvane::metrics {
namespace {

// A list given back lends its room, emptied, to the next list that fits in
// it; a larger one, or one asked for when none is kept, is new.
TEST(RecycledSeriesTest, RoomServesAgain) {
  internal::ForgetSpareSeriesForTest();
  Series sent(3000);
  sent[0].Name = "m";
  const Serie* room = sent.data();
  RecycleSeries(std::move(sent));
  Series bigger = SeriesWithRoom(5000);
  EXPECT_GE(bigger.capacity(), 5000u);
  EXPECT_NE(bigger.data(), room);
  Series next = SeriesWithRoom(2000);
  EXPECT_EQ(next.data(), room);
  EXPECT_TRUE(next.empty());
  EXPECT_NE(SeriesWithRoom(2000).data(), room);  // taken once

  // Small lists are not kept; at most two are.
  Series small(10);
  RecycleSeries(std::move(small));
  EXPECT_EQ(SeriesWithRoom(10).capacity(), 10u);
  for (int i = 0; i < 3; i++) RecycleSeries(Series(2000 + i));
  int kept = 0;
  while (SeriesWithRoom(1500).capacity() >= 2000) kept++;
  EXPECT_EQ(kept, 2);

  // A list with room for a cluster's state is not kept: its room would stay
  // resident from one flush to the next.
  const size_t huge = (size_t{8} << 20) / sizeof(Serie) + 1;
  RecycleSeries(Series(huge));
  EXPECT_LT(SeriesWithRoom(2000).capacity(), huge);
}

// The room of a burst's lists does not stay: once two more lists (the
// small ones of the flushes after it) were given back without a taker, a
// spare is freed; one taken between them serves as before.
TEST(RecycledSeriesTest, BurstRoomIsFreedAfterTwoPasses) {
  internal::ForgetSpareSeriesForTest();
  const size_t burst = (4u << 20) / sizeof(Serie);  // room that may be kept
  RecycleSeries(Series(burst));
  RecycleSeries(Series(3));  // the next flush's list, small
  EXPECT_GE(SeriesWithRoom(burst * 4 / 5).capacity(), burst) << "kept over one pass";

  RecycleSeries(Series(burst));
  RecycleSeries(Series(3));
  RecycleSeries(Series(3));
  EXPECT_EQ(SeriesWithRoom(burst * 4 / 5).capacity(), burst * 4 / 5) << "freed after two passes";

  // A steady producer takes its room back at every flush: it stays.
  Series steady(burst / 2);
  const Serie* room = steady.data();
  for (int flush = 0; flush < 5; flush++) {
    RecycleSeries(std::move(steady));
    RecycleSeries(Series(3));
    steady = SeriesWithRoom(burst / 2);
    ASSERT_EQ(steady.data(), room) << "flush " << flush;
  }
}

// A series' points: one held in place, more on the heap; copies, moves
// and comparisons read the same whichever way they are held.
TEST(PointListTest, HoldsAnyNumberOfPoints) {
  for (size_t n : {0u, 1u, 2u, 3u, 17u}) {
    std::vector<Point> want;
    PointList l;
    for (size_t i = 0; i < n; ++i) {
      want.push_back({static_cast<double>(i), i * 0.5});
      l.push_back(want.back());
    }
    EXPECT_EQ(l.size(), n);
    EXPECT_EQ(l, want) << n;
    EXPECT_EQ(std::vector<Point>(l), want) << n;
    PointList copy = l;
    EXPECT_EQ(copy, l) << n;
    PointList moved = std::move(copy);
    EXPECT_EQ(moved, want) << n;
    EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from list is empty
    copy = moved;
    copy.push_back({99, 99});
    EXPECT_EQ(copy.size(), n + 1) << n;
    EXPECT_EQ(copy.back(), (Point{99, 99}));
    EXPECT_EQ(moved, want) << n;  // the copy did not share its points
    moved = {{1, 2}};
    EXPECT_EQ(moved, (std::vector<Point>{{1, 2}})) << n;
    if (n > 0) {
      EXPECT_EQ(l.at(n - 1), want[n - 1]);
    }
    EXPECT_THROW((void)l.at(n), std::out_of_range);
  }
}

}  // namespace
}  // namespace kelvane::metrics
