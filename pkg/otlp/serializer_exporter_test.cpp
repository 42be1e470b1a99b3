#include "pkg/otlp/serializer_exporter.h"

#include <gtest/gtest.h>

#include <memory_resource>

#include "pkg/util/eventually.h"
#include "pkg/util/mutex.h"

namespace kelvane::otlp {
namespace {

// The sends the exporter makes no use of.
struct SeriesSerializer : serializer::MetricSerializer {
  util::Error SendEvents(metrics::Events) override { return {}; }
  util::Error SendHostMetadata(const marshaler::JSONMarshaler&) override { return {}; }
  util::Error SendJSONToV1Intake(std::string) override { return {}; }
  util::Error SendMetadata(const marshaler::JSONMarshaler&) override { return {}; }
  util::Error SendOrchestratorMetadata(std::vector<schema::MessageBody>, std::string, std::string, int) override { return {}; }
  util::Error SendProcessesMetadata(std::string) override { return {}; }
  util::Error SendServiceChecks(metrics::ServiceChecks) override { return {}; }
};

// Records the order of the sends; can fail the sketches.
struct OrderSerializer final : SeriesSerializer {
  std::vector<std::string> calls;
  metrics::Series series;
  metrics::SketchSeriesList sketches;
  bool failSketch = false;
  // Held in both sends and by the batch test while it polls `total`. The tests that call the
  // exporter directly read the records without it, once the call has returned.
  util::Mutex mu;
  // Adds up over all sends, so a waiting test need not know how the series were split between
  // them.
  size_t total = 0;
  util::Error SendSeries(metrics::Series s) override {
    util::MutexLock l(mu);
    total += s.size();
    // The size is noted before the list is moved away on the next line.
    calls.push_back("series:" + std::to_string(s.size()));
    series = std::move(s);
    return {};
  }
  util::Error SendSketch(metrics::SketchSeriesList s) override {
    util::MutexLock l(mu);
    calls.push_back("sketch:" + std::to_string(s.size()));
    sketches = std::move(s);
    // The call is recorded before it fails, so a refused send still shows in `calls`.
    return failSketch ? util::Error("intake down") : util::Error();
  }
};

// One resource with team "a", holding one scope, one gauge and one point. `ts` is in nanoseconds.
Metrics Gauge(uint64_t ts, double v) {
  Metric m;
  m.name = "g";
  m.type = Metric::Type::Gauge;
  NumberPoint p;
  p.kind = NumberPoint::Kind::Double;
  p.asDouble = v;
  p.time = ts;
  m.numbers.push_back(p);
  Metrics md;
  md.resources.push_back({{{"team", AnyValue::String("a")}}, {{{}, {m}}}});
  return md;
}

TEST(SerializerExporter, SketchesFirstWholeSecondsAndFlushErrors) {
  OrderSerializer s;
  auto tr = TranslatorFromConfig(MetricsConfig{}, "fallback-host");
  ASSERT_TRUE(tr.has_value());
  SerializerExporter e(std::move(*tr), &s, false, nullptr);
  // One nanosecond short of the next second: the point must come out at 1700000000, cut down and
  // not rounded up to 1700000001.
  ASSERT_FALSE(e.ConsumeMetrics(Gauge(1'700'000'000'999'999'999ULL, 42)));
  // The sketches are sent even when there are none, and ahead of the series.
  EXPECT_EQ(s.calls, (std::vector<std::string>{"sketch:0", "series:1"}));
  ASSERT_EQ(s.series.size(), 1u);
  EXPECT_EQ(s.series[0].Points[0].Ts, 1700000000.0);
  EXPECT_EQ(s.series[0].Interval, 1);
  EXPECT_EQ(s.series[0].Host, "fallback-host");
  s.calls.clear();
  s.failSketch = true;
  // The serializer's error comes back with the exporter's prefix in front of it.
  EXPECT_EQ(e.ConsumeMetrics(Gauge(1, 1)).message(), "failed to flush metrics: intake down");
  EXPECT_EQ(s.calls, std::vector<std::string>{"sketch:0"});  // the series are not sent
}

TEST(SerializerExporter, ResourceAttributesOnPoints) {
  Metrics md = Gauge(1, 1);
  // The point has its own "team", which clashes with the resource's "a". One attribute must be
  // left, not two with the same key.
  md.resources[0].scopes[0].metrics[0].numbers[0].attributes = {{"team", AnyValue::String("b")}};
  AddResourceAttributesToPoints(md);
  const auto& attrs = md.resources[0].scopes[0].metrics[0].numbers[0].attributes;
  ASSERT_EQ(attrs.size(), 1u);
  EXPECT_EQ(attrs[0].value.str, "a");  // the resource's value wins
}

// Gives each list back as a serializer may leave it: series changed in
// every field and more of them.
struct SpoilingSerializer final : SeriesSerializer {
  std::vector<std::vector<std::string>> sent;
  util::Error SendSketch(metrics::SketchSeriesList) override { return {}; }
  // Here the list is the callee's own copy, so the spoiling does not reach the caller.
  // `SendSeriesReturning` works on the caller's list, and its changes stay there for the next
  // batch.
  util::Error SendSeries(metrics::Series s) override { return SendSeriesReturning(s); }
  util::Error SendSeriesReturning(metrics::Series& list) override {
    auto& out = sent.emplace_back();
    // Written down before the spoiling below, so `sent` holds what the exporter really passed.
    for (const auto& s : list) out.push_back(s.String() + " suffix=" + s.NameSuffix + " key=" + std::to_string(s.ContextKey));
    for (auto& s : list) {
      s.Name += ".old";
      s.Tags.push_back("device:old");
      s.Host = "old-host";
      s.Device = "old-device";
      s.MType = metrics::APIMetricType::Rate;
      s.Points.push_back({1, 1});
      s.Interval = 10;
      s.SourceTypeName = "System";
      s.ContextKey = 7;
      s.NameSuffix = ".max";
    }
    // The list also goes back longer: four series return as seven, so an exporter that fills it
    // again must drop the extra ones.
    list.resize(list.size() + 3, list.front());
    return {};
  }
};

// Makes one metric per entry, named "m0", "m1" and so on, with its index as the value and one
// attribute per tag: "a" becomes a="a-value". Cumulative and monotonic are set on gauges too,
// though they are meant for the sums.
Metrics Points(const std::vector<std::pair<Metric::Type, std::vector<std::string>>>& points) {
  Metrics md;
  md.resources.push_back({{{"service.name", AnyValue::String("svc")}}, {{{}, {}}}});
  for (size_t i = 0; i < points.size(); ++i) {
    Metric m;
    m.name = "m" + std::to_string(i);
    m.type = points[i].first;
    m.temporality = static_cast<int32_t>(Temporality::Cumulative);
    m.monotonic = true;
    NumberPoint p;
    p.kind = NumberPoint::Kind::Int;
    p.asInt = static_cast<int64_t>(i);
    // The points lie only nanoseconds apart, so they all fall in the same second.
    p.time = 1'700'000'000'000'000'000ULL + i;
    for (const auto& tag : points[i].second) p.attributes.push_back({Str(tag), AnyValue::String(tag + "-value")});
    m.numbers.push_back(p);
    md.resources[0].scopes[0].metrics.push_back(m);
  }
  return md;
}

TEST(SerializerExporter, SpentListsFilledAgainAsNewOnes) {
  using T = Metric::Type;
  // The tag counts go down and up between batches (2, 1, 0, 4, then 1, 3, 0, then 1) and so does
  // the number of series, so a leftover tag or series from an earlier batch would show.
  const Metrics batches[] = {
      Points({{T::Gauge, {"a", "b"}}, {T::Gauge, {"a"}}, {T::Gauge, {}}, {T::Gauge, {"a", "b", "c", "d"}}}),
      // A first cumulative point gives no series but takes a tag list.
      Points({{T::Sum, {"z"}}, {T::Gauge, {"a", "b", "c"}}, {T::Gauge, {}}}),
      Points({{T::Gauge, {"long-attribute-name-past-the-short-form"}}}),
  };
  SpoilingSerializer spoiling;
  auto tr = TranslatorFromConfig(MetricsConfig{}, "h");
  ASSERT_TRUE(tr.has_value());
  SerializerExporter refilled(std::move(*tr), &spoiling, false, nullptr);
  // The same exporter takes all three batches, each after the serializer has spoiled the lists of
  // the one before.
  for (const Metrics& md : batches) ASSERT_FALSE(refilled.ConsumeMetrics(md));
  ASSERT_EQ(spoiling.sent.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // A new exporter and translator per batch give the expected series. The only sum is in the
    // second batch, so its point is a first one for both exporters.
    OrderSerializer fresh;
    auto ftr = TranslatorFromConfig(MetricsConfig{}, "h");
    ASSERT_TRUE(ftr.has_value());
    SerializerExporter e(std::move(*ftr), &fresh, false, nullptr);
    ASSERT_FALSE(e.ConsumeMetrics(batches[i]));
    std::vector<std::string> want;
    // Must be put together exactly as in `SpoilingSerializer`, since the two texts are compared.
    for (const auto& s : fresh.series) want.push_back(s.String() + " suffix=" + s.NameSuffix + " key=" + std::to_string(s.ContextKey));
    EXPECT_EQ(spoiling.sent[i], want) << "batch " << i;
  }
  // Three metrics went in, but the sum's first point gives no series. This also keeps the
  // comparison above from passing on empty lists.
  EXPECT_EQ(spoiling.sent[1].size(), 2u);
}

// A batch built in an arena lets go of its records with the arena, so
// copying the resource's attributes onto the points must take nothing
// from elsewhere (the default resource, where copies went astray, refuses).
TEST(SerializerExporter, ResourceAttributesCopiedWithinTheBatchArena) {
  // From here on, a pmr allocation that names no resource throws `std::bad_alloc`. The inner block
  // ends before the old default is put back, so the batch is also let go under this rule.
  std::pmr::memory_resource* was = std::pmr::set_default_resource(std::pmr::null_memory_resource());
  {
    // The upstream is named because the arena would otherwise draw on the default resource, which
    // now refuses.
    auto arena = std::make_shared<std::pmr::monotonic_buffer_resource>(std::pmr::new_delete_resource());
    std::pmr::memory_resource* mr = arena.get();
    // A plain `std::string` does not use the pmr default. At 64 characters, its copies in the
    // records are too long to be stored inline and must allocate.
    const std::string longText(64, 'x');
    Metrics md;
    // The batch has to hold the arena: it compares its resources' memory with this list to decide
    // which records may be left undestroyed.
    md.arenas.push_back(arena);
    md.resources.push_back(ResourceMetrics{Attributes(mr), Vec<ScopeMetrics>(mr)});
    ResourceMetrics& rm = md.resources.back();
    // The list hands its own allocator to the new element, and so on down to the nested array and
    // map.
    auto& name = rm.resource.emplace_back();
    name.key = "service.name.long-enough-for-the-heap";
    name.value.kind = AnyValue::Kind::String;
    name.value.str = longText;
    auto& list = rm.resource.emplace_back();
    list.key = "shared-key-long-enough-for-the-heap";
    list.value.kind = AnyValue::Kind::Array;
    list.value.array.emplace_back().str = longText;
    auto& entry = list.value.array.emplace_back();
    entry.kind = AnyValue::Kind::Map;
    entry.map.emplace_back().key = longText;
    // These records take no allocator themselves, so each member is given the arena. They are
    // added as temporaries because a move keeps the arena, while a copy would go to the default
    // resource.
    rm.scopes.push_back(ScopeMetrics{Scope{Str(mr), Str(mr)}, Vec<Metric>(mr)});
    rm.scopes.back().metrics.push_back(Metric{.name = Str("g", mr),
                                              .type = Metric::Type::Gauge,
                                              .numbers = Vec<NumberPoint>(mr),
                                              .histograms = Vec<HistogramPoint>(mr),
                                              .summaries = Vec<SummaryPoint>(mr)});
    auto& points = rm.scopes.back().metrics.back().numbers;
    points.push_back(NumberPoint{.attributes = Attributes(mr)});
    points.push_back(NumberPoint{.attributes = Attributes(mr)});
    // The second point already has one of the two keys, so it must end with two attributes, not
    // three.
    points[1].attributes.emplace_back().key = "shared-key-long-enough-for-the-heap";  // replaced
    EXPECT_NO_THROW(AddResourceAttributesToPoints(md));
    ASSERT_EQ(points[0].attributes.size(), 2u);
    ASSERT_EQ(points[1].attributes.size(), 2u);
    // The replaced attribute keeps its place at index 0 and now has the resource's array of two
    // elements.
    EXPECT_EQ(points[1].attributes[0].value.array.size(), 2u);
    EXPECT_EQ(std::string_view(points[1].attributes[0].value.array[1].map[0].key), longText);
    EXPECT_EQ(std::string_view(points[0].attributes[0].value.str), longText);
  }
  std::pmr::set_default_resource(was);
}

// Turns a braced list into a map, so that nested settings can be written inside the table below.
cascara::Map M(std::initializer_list<std::pair<const std::string, cascara::Value>> kv) { return cascara::Map(kv); }

TEST(SerializerExporter, Settings) {
  struct Case {
    cascara::Map m;
    // The whole expected message, or null when the settings must be accepted.
    const char* err;
  } cases[] = {
      {M({}), nullptr},
      {M({{"histograms", cascara::Value(M({{"mode", "Distributions"}}))}}),
       "incorrect OTLP metrics configuration: invalid `mode` \"Distributions\""},
      {M({{"histograms", cascara::Value(M({{"mode", "nobuckets"}}))}}),
       "incorrect OTLP metrics configuration: no buckets mode and no send count sum are incompatible"},
      {M({{"histograms", cascara::Value(M({{"mode", "nobuckets"}, {"send_count_sum_metrics", true}}))}}), nullptr},
      {M({{"delta_ttl", 0}}), "incorrect OTLP metrics configuration: time to live must be positive: 0"},
      {M({{"bogus", true}}), "error reading exporters configuration for serializer: '' has invalid keys: bogus"},
  };
  for (const auto& c : cases) {
    auto mc = MetricsConfigFrom(c.m);
    util::Error err;
    // Settings fail in two places: an unknown key while the map is read, a bad value or
    // combination when the translator is made. The second step needs the first one's result.
    if (!mc) {
      err = mc.error();
    } else if (auto tr = TranslatorFromConfig(*mc, "h"); !tr) {
      err = tr.error();
    }
    if (c.err) EXPECT_EQ(err.message(), c.err);
    else EXPECT_FALSE(err) << err.message();
  }
  auto def = MetricsConfigFrom({});
  ASSERT_TRUE(def.has_value());
  EXPECT_TRUE(def->Quantiles);
  EXPECT_TRUE(def->SendMonotonic);
  EXPECT_EQ(def->DeltaTTL, 3600);
  EXPECT_EQ(def->HistMode, "distributions");
  EXPECT_FALSE(def->SendCountSum);
}

TEST(BatchProcessor, SendsAtTheSizeOrOnTheTimer) {
  OrderSerializer s;
  auto tr = TranslatorFromConfig(MetricsConfig{}, "h");
  ASSERT_TRUE(tr.has_value());
  SerializerExporter e(std::move(*tr), &s, false, nullptr);
  ASSERT_FALSE(e.Start());
  // Two points fill a batch; a smaller one waits for the 50 ms timer.
  BatchProcessor b(&e, 2, std::chrono::milliseconds(50));
  ASSERT_FALSE(b.Start());
  EXPECT_TRUE(b.Consume(Gauge(1, 1)));
  EXPECT_TRUE(b.Consume(Gauge(2, 2)));
  // The size was reached: the batch goes on before the timer.
  ASSERT_TRUE(util::Eventually([&] {
    util::MutexLock l(s.mu);
    return s.total == 2;
  }));
  // One point is below the size of two, so only the timer can send it on.
  EXPECT_TRUE(b.Consume(Gauge(3, 3)));
  ASSERT_TRUE(util::Eventually([&] {
    util::MutexLock l(s.mu);
    return s.total == 3;
  }));
  // The processor stops before the exporter it feeds, the reverse of the start.
  b.Stop();
  e.Stop();
  EXPECT_FALSE(b.Consume(Gauge(4, 4)));  // stopped: refused
}

}  // namespace
}  // namespace kelvane::otlp
