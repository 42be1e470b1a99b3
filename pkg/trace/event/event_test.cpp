/*
 * Checks the extraction rules one by one, then whole chunks through the processor, then the
 * events-per-second limiter. The processor tests push spans with a shared trace ID through both
 * extractors and compare the returned counts with the spans left in the chunk. The limiter test
 * runs on a fake clock, so twenty seconds of load depend on explicit clock steps and on waiting
 * for the sampler to react to each one.
 */
#include "pkg/trace/event/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "pkg/trace/traceutil/traceutil.h"
#include "pkg/util/eventually.h"

namespace kelvane::trace::event {
namespace {

// The default names are in mixed case so that the lower-case rules "web" and "http.request" match
// only if names are folded.
std::unique_ptr<pb::Span> MakeSpan(uint64_t id, std::string service = "Web", std::string name = "HTTP.Request") {
  auto s = std::make_unique<pb::Span>();
  s->TraceID = 1;  // passes every rate above 0.06
  s->SpanID = id;
  s->Service = std::move(service);
  s->Name = std::move(name);
  return s;
}

TEST(ExtractorTest, Rules) {
  auto fixed = NewFixedRateExtractor({{"web", {{"http.request", 0.4}}}, {"zero", {{"op", 0}}}});
  auto legacy = NewLegacyExtractor({{"WEB", 0.7}});
  auto metric = NewMetricBasedExtractor();
  pb::Span s = *MakeSpan(1);
  EXPECT_EQ(fixed->Extract(s, 1), 0.4);  // names compare without case
  EXPECT_EQ(fixed->Extract(s, 2), 1.0);  // priority 2 lifts a positive rate to 1
  EXPECT_FALSE(legacy->Extract(s, 1));   // not top-level
  traceutil::SetTopLevel(s);
  EXPECT_EQ(legacy->Extract(s, 2), 0.7);  // priority plays no part
  EXPECT_FALSE(metric->Extract(s, 1));
  traceutil::SetMetric(s, "_zr1.sr.eausr", 0.3);
  EXPECT_EQ(metric->Extract(s, 1), 0.3);
  EXPECT_EQ(metric->Extract(s, 2), 1.0);
  // Priority 2 lifts positive rates only, so a configured 0 stays 0.
  pb::Span z = *MakeSpan(1, "zero", "op");
  EXPECT_EQ(fixed->Extract(z, 2), 0.0);
}

// The clock is declared before the processor, which is built with a reference to it, so the
// processor is destroyed first. The metric extractor comes first in the list, so a span's own rate
// is found before the fixed rule.
struct ProcessorFixture {
  util::FakeClock clock;
  std::unique_ptr<Processor> p;
  explicit ProcessorFixture(double maxEPS = 200) {
    std::vector<std::unique_ptr<Extractor>> ex;
    ex.push_back(NewMetricBasedExtractor());
    ex.push_back(NewFixedRateExtractor({{"web", {{"http.request", 1}}}}));
    p = std::make_unique<Processor>(std::move(ex), maxEPS, clock, nullptr);
  }
};

TEST(ProcessorTest, MarksEventsAndKeepsThemOfDroppedChunks) {
  struct Case {
    std::string name;
    int32_t priority;
    bool dropped;
    std::optional<double> spanRate;  // "_zr1.sr.eausr" on the first span
    size_t wantSpans;
    int64_t wantEvents;
    int64_t wantExtracted;
  };
  // In the third case span 1 carries rate 0 and is not extracted, span 2 gets the fixed rate 1,
  // and span 3 matches no rule. The chunk is dropped, so span 2 alone remains and all three
  // numbers are 1.
  const Case cases[] = {
      {"kept chunk keeps all spans", 1, false, {}, 3, 2, 2},
      {"dropped chunk keeps its events", 0, true, {}, 2, 2, 2},
      {"own rate 0: never an event, no later extractor asked", 1, true, 0.0, 1, 1, 1},
      {"own rate 0.3 at priority 2: always kept", 2, false, 0.3, 3, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessorFixture f;
    pb::TraceChunk chunk;
    chunk.Priority = c.priority;
    chunk.DroppedTrace = c.dropped;
    chunk.Spans.push_back(MakeSpan(1));
    chunk.Spans.push_back(MakeSpan(2));
    chunk.Spans.push_back(MakeSpan(3, "other"));
    if (c.spanRate) traceutil::SetMetric(*chunk.Spans[0], "_zr1.sr.eausr", *c.spanRate);
    // The root is a copy, so the 0.5 set on it does not reach the chunk's own first span. An event
    // that shows 0.5 must have got it from Process.
    pb::Span root = *chunk.Spans[0];
    traceutil::SetMetric(root, "_zr1.sr.rcusr", 0.5);
    auto [events, extracted] = f.p->Process(root, chunk);
    EXPECT_EQ(events, c.wantEvents);
    EXPECT_EQ(extracted, c.wantExtracted);
    EXPECT_EQ(chunk.Spans.size(), c.wantSpans);
    for (const auto& s : chunk.Spans) {
      if (!traceutil::GetMetric(*s, "_zr.analyzed")) continue;
      EXPECT_EQ(traceutil::GetMetric(*s, "_zr1.sr.rcusr"), 0.5);
      EXPECT_FALSE(traceutil::GetMetric(*s, "_zr1.sr.eausr"));  // rate 1 is removed
      EXPECT_FALSE(traceutil::GetMetric(*s, "_zr1.sr.eamax"));
      EXPECT_FALSE(traceutil::GetMetric(*s, "_zr1.sr.rapre"));
    }
  }
}

TEST(ProcessorTest, DroppedChunkWithoutEventsEndsEmpty) {
  ProcessorFixture f;
  pb::TraceChunk chunk;
  chunk.Priority = 0;
  chunk.DroppedTrace = true;
  chunk.Spans.push_back(MakeSpan(1, "other"));
  pb::Span root = *chunk.Spans[0];
  EXPECT_EQ(f.p->Process(root, chunk), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_TRUE(chunk.Spans.empty());
}

// Keeps one gauge and ignores the rest. The value is atomic because the test polls it while the
// sampler runs, and -1 tells "not reported yet" from a reported 0.
class Gauges : public sampler::MetricsClient {
 public:
  void Count(std::string_view, int64_t, const std::vector<std::string>&, double) override {}
  void Gauge(std::string_view name, double v, const std::vector<std::string>&, double) override {
    if (name == "kelvane.spanhub.events.max_eps.reached_max") reached.store(v);
  }
  std::atomic<double> reached{-1};
};

TEST(MaxEPSTest, LimitsToTheMaximum) {
  util::FakeClock clock;
  Gauges gauges;
  MaxEPSSampler s(200, clock, &gauges);
  s.Start();
  // The clock must not move before the started sampler is waiting on it, or the first step could
  // pass unnoticed.
  ASSERT_TRUE(clock.BlockUntil(2));
  // 1000 candidates a second; the counter decays every second on the clock.
  int kept = 0;
  for (int sec = 0; sec < 20; ++sec) {
    for (int i = 0; i < 1000; ++i) {
      pb::Span span;
      // The IDs run from 1 to 20000 without repeats, so the decisions are spread over many traces.
      span.TraceID = static_cast<uint64_t>(sec * 1000 + i + 1);
      const bool k = s.Sample(span).first;
      // The first ten seconds let the rate settle and are not counted. After that, 200 of 1000 a
      // second for ten seconds makes about 2000.
      if (sec >= 10 && k) ++kept;
    }
    const double before = s.CurrentRate();
    clock.Add(std::chrono::seconds(1));
    // Waiting for the decay keeps the next second's events from being counted before the clock
    // step has taken effect.
    ASSERT_TRUE(util::Eventually([&] { return s.CurrentRate() < before; }));
  }
  // About one in five of the last 10000.
  EXPECT_GT(kept, 1500);
  EXPECT_LT(kept, 2500);
  EXPECT_LT(s.GetSampleRate(), 1);
  ASSERT_TRUE(util::Eventually([&] { return gauges.reached.load() == 1; }));
  s.Stop();
}

}  // namespace
}  // namespace kelvane::trace::event
