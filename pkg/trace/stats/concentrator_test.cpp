/*
 * Tests the concentrator and its helpers with a fake clock and a random source set by the test.
 * Most tests add spans directly and call the flush with a chosen time, so no thread takes part and
 * the outcome is exact. The last one starts the threads and moves the clock tick by tick. Times
 * are offsets from the clock's start, which is also the start of the first open bucket.
 */
#include "pkg/trace/stats/concentrator.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "pkg/trace/stats/sketch.h"
#include "pkg/trace/traceutil/traceutil.h"
#include "pkg/util/eventually.h"

namespace kelvane::trace::stats {
namespace concentrator_test {

constexpr int64_t kSec = 1'000'000'000;
// The fake clock's start, 2021-01-01T00:00:00Z, a multiple of 10 s.
constexpr int64_t kT0 = 1609459200LL * kSec;

// Takes the end time rather than the start, because the end decides the bucket. Marking the span
// top-level makes it count without being measured.
WeightedSpan Span(int64_t endNs, int64_t duration = 100, std::string resource = "GET /", int32_t error = 0) {
  WeightedSpan s;
  s.TopLevel = true;
  s.Service = "web";
  s.Name = "http.request";
  s.Resource = std::move(resource);
  s.Start = endNs - duration;
  s.Duration = duration;
  s.Error = error;
  return s;
}

// Tracer hostname and container ID stay empty, so the payload key gets the agent's hostname.
Input One(WeightedSpan s, std::string env = "prod", std::string origin = "") {
  Input in;
  EnvTrace t;
  t.Env = std::move(env);
  t.Trace.Origin = std::move(origin);
  t.Trace.Spans.push_back(std::move(s));
  in.Traces.push_back(std::move(t));
  return in;
}

// The concentrator is declared last, so the clock, queue and random value exist before it and
// outlive it. The lambda reads rnd through this at each draw, so a test can change it after
// construction. At 0.99 a fraction such as 0.5 rounds down.
struct Fixture {
  explicit Fixture(StatsConfig c = Config())
      : clock(util::Time(std::chrono::nanoseconds(kT0))), conc(c, &out, clock, [this] { return rnd; }) {}
  static StatsConfig Config() {
    StatsConfig c;
    c.Hostname = "agent-host";
    c.AgentVersion = "7.0.0";
    return c;
  }
  util::FakeClock clock;
  util::Chan<pb::StatsPayload> out{100};
  double rnd = 0.99;
  Concentrator conc;
};

TEST(ConcentratorTest, Helpers) {
  struct W {
    std::optional<double> rate;
    double want;
  };
  // Rates outside (0, 1] and a missing one give 1. The others are powers of two, so their inverses
  // are exact and can be compared with EXPECT_EQ.
  const W weights[] = {{0.5, 2}, {0.25, 4}, {0, 1}, {-1, 1}, {1.5, 1}, {{}, 1}, {1, 1}};
  for (const auto& w : weights) {
    pb::Span root;
    if (w.rate) traceutil::SetMetric(root, "_sample_rate", *w.rate);
    EXPECT_EQ(Weight(&root), w.want);
  }
  EXPECT_EQ(Weight(nullptr), 1);

  struct Code {
    std::string text;
    uint32_t want;
  };
  // The last two rows sit on either side of the 32-bit limit: 4294967295 is kept, one more
  // overflows to 0.
  const Code codes[] = {{"404", 404}, {"", 0}, {"4x4", 0}, {"-1", 0}, {"4294967296", 0}, {"4294967295", 4294967295u}};
  for (const auto& c : codes) EXPECT_EQ(GetStatusCode(c.text), c.want) << c.text;

  EXPECT_EQ(NsTimestampToFloat(1024), 1024);
  EXPECT_EQ(NsTimestampToFloat(3001), 3000);
  // Ten halvings bring 1000000 to 976, and 976 * 1024 = 999424.
  EXPECT_EQ(NsTimestampToFloat(1000000), 999424);
  EXPECT_EQ(AlignTs(25, 10), 20);
  EXPECT_EQ(AlignTs(-25, 10), -20);
}

TEST(ConcentratorTest, WeightedTraceKeepsCountedSpans) {
  pb::TraceChunk chunk;
  chunk.Origin = "synthetics-browser";
  // The first span is top-level, the second measured, the third neither, so two of three are kept.
  for (int i = 0; i < 3; ++i) {
    auto s = std::make_unique<pb::Span>();
    s->SpanID = i + 1;
    s->Service = "web";
    if (i == 0) traceutil::SetTopLevel(*s);
    if (i == 1) traceutil::SetMetric(*s, "_zr.measured", 1);
    chunk.Spans.push_back(std::move(s));
  }
  // The rate is set on the root alone, yet its inverse, 2, becomes the weight of the spans in the
  // trace.
  traceutil::SetMetric(*chunk.Spans[0], "_sample_rate", 0.5);
  auto t = NewWeightedTrace(chunk, chunk.Spans[0].get(), "h");
  ASSERT_EQ(t.Spans.size(), 2u);
  EXPECT_EQ(t.Spans[0].Weight, 2);
  EXPECT_TRUE(t.Spans[0].TopLevel);
  EXPECT_TRUE(t.Spans[1].Measured);
  EXPECT_EQ(t.Origin, "synthetics-browser");
}

TEST(ConcentratorTest, BucketsAndGroups) {
  Fixture f;
  // Ends on a boundary: counted in the bucket that starts there.
  f.conc.Add(One(Span(kT0 + 10 * kSec)));
  // Ends before the oldest open bucket: counted in that bucket.
  f.conc.Add(One(Span(kT0 - 100 * kSec)));
  // Same group but another version: another payload.
  auto v2 = Span(kT0 + 10 * kSec);
  v2.Version = "v2";
  f.conc.Add(One(v2));
  // Not top-level nor measured: nothing.
  auto plain = Span(kT0 + 10 * kSec);
  plain.TopLevel = false;
  f.conc.Add(One(plain));
  // Error, synthetics origin, weight 2.5, env empty (default), hostname empty (agent's).
  auto err = Span(kT0 + 11 * kSec, 1000000, "GET /err", 1);
  err.Weight = 2.5;
  f.conc.Add(One(err, "", "synthetics"));
  f.conc.Add(One(Span(kT0 + 11 * kSec, 1000000, "GET /err", 1), "", "synthetic"));

  // Nothing is due before two intervals have passed.
  EXPECT_TRUE(f.conc.FlushNow(kT0 + 19 * kSec).Stats.empty());
  // At 40 s buckets starting up to kT0 + 20 s are due, so both the one at kT0 and the one at kT0 +
  // 10 s leave.
  auto p = f.conc.FlushNow(kT0 + 40 * kSec);
  EXPECT_EQ(p.AgentHostname, "agent-host");
  EXPECT_EQ(p.AgentEnv, "none");
  EXPECT_EQ(p.AgentVersion, "7.0.0");
  EXPECT_FALSE(p.ClientComputed);

  // The pointers refer into p.Stats, so p has to stay unchanged while the map is in use. Keying by
  // env, version and hostname makes the checks independent of payload order.
  std::map<std::string, const pb::ClientStatsPayload*> byKey;
  for (const auto& c : p.Stats) byKey[c.Env + "|" + c.Version + "|" + c.Hostname] = &c;
  ASSERT_EQ(byKey.size(), 3u);
  const auto* prod = byKey.at("prod||agent-host");
  // Two buckets: the late span's (kT0) and the boundary span's (kT0 + 10 s).
  ASSERT_EQ(prod->Stats.size(), 2u);
  // Buckets come out of an unordered map, so either start may come first.
  for (const auto& b : prod->Stats) {
    EXPECT_TRUE(b.Start == static_cast<uint64_t>(kT0) || b.Start == static_cast<uint64_t>(kT0 + 10 * kSec));
    EXPECT_EQ(b.Duration, static_cast<uint64_t>(10 * kSec));
    ASSERT_EQ(b.Stats.size(), 1u);
    EXPECT_EQ(b.Stats[0].Hits, 1u);
    EXPECT_EQ(b.Stats[0].TopLevelHits, 1u);
    auto ok = DecodeZRSketch(b.Stats[0].OkSummary);
    ASSERT_TRUE(ok);
    EXPECT_DOUBLE_EQ(ok->gamma, 1.01 / 0.99);
  }
  ASSERT_TRUE(byKey.contains("prod|v2|agent-host"));
  const auto* none = byKey.at("none||agent-host");
  ASSERT_EQ(none->Stats.size(), 1u);
  ASSERT_EQ(none->Stats[0].Stats.size(), 2u);  // "synthetics" sets the flag, "synthetic" does not
  for (const auto& g : none->Stats[0].Stats) {
    EXPECT_EQ(g.Hits, g.Synthetics ? 2u : 1u);  // 2.5 rounded down by the random source's 0.99
    // Both sums are 2.5 times the span count or both 1, and the draw is fixed, so they round
    // alike.
    EXPECT_EQ(g.Errors, g.Hits);
    auto e = DecodeZRSketch(g.ErrorSummary);
    ASSERT_TRUE(e);
    // The duration 1000000 is cut to 999424 before it reaches the sketch. With a single value the
    // store has one bin, whose index is the offset.
    EXPECT_EQ(e->positiveOffset, LatencySketch::Index(999424));
  }
  // Everything was flushed once.
  EXPECT_TRUE(f.conc.FlushNow(kT0 + 60 * kSec).Stats.empty());
}

TEST(ConcentratorTest, RoundingFollowsTheRandomSource) {
  struct Case {
    double rnd;
    uint64_t want;
  };
  // Rounding up needs a draw strictly below the fraction of 2.5: 0.49 and 0.0 give 3, while 0.5
  // itself gives 2.
  for (const Case c : {Case{0.49, 3}, Case{0.5, 2}, Case{0.99, 2}, Case{0.0, 3}}) {
    Fixture f;
    f.rnd = c.rnd;
    auto s = Span(kT0 + 1 * kSec);
    s.Weight = 2.5;
    f.conc.Add(One(s));
    auto p = f.conc.FlushNow(kT0 + 30 * kSec);
    ASSERT_EQ(p.Stats.size(), 1u);
    EXPECT_EQ(p.Stats[0].Stats[0].Stats[0].Hits, c.want) << c.rnd;
  }
}

TEST(ConcentratorTest, EmptyEnvEverywhereGroupsUnderNone) {
  auto cfg = Fixture::Config();
  // With the trace's and the agent's env both empty, the last fallback, kFallbackEnv, is used.
  cfg.DefaultEnv = "";
  Fixture f(cfg);
  f.conc.Add(One(Span(kT0 + kSec), ""));
  auto p = f.conc.FlushNow(kT0 + 30 * kSec);
  ASSERT_EQ(p.Stats.size(), 1u);
  EXPECT_EQ(p.Stats[0].Env, "none");
}

TEST(ConcentratorTest, TicksSendAPayloadEachAndStopFlushes) {
  Fixture f;
  f.conc.Start();
  ASSERT_TRUE(f.clock.BlockUntil(1));
  // Added directly and not through the queue, so the span is certain to be counted before the
  // clock moves.
  f.conc.Add(One(Span(kT0 + kSec)));
  // The span's bucket is not due at the first tick: an empty payload.
  f.clock.Add(std::chrono::seconds(10));
  // The first payload is awaited before the clock moves again. A flush reads the time when it
  // runs, so two quick steps could let the first one see 20 s and already send the bucket.
  auto first = f.out.RecvFor(std::chrono::seconds(10));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Stats.empty());
  // At 20 s the bucket at kT0 is exactly two intervals old, which is enough to be due.
  f.clock.Add(std::chrono::seconds(10));
  auto second = f.out.RecvFor(std::chrono::seconds(10));
  ASSERT_TRUE(second);
  ASSERT_EQ(second->Stats.size(), 1u);
  // Stop right after new spans: their bucket is too young to go.
  ASSERT_TRUE(f.conc.In().Send(One(Span(kT0 + 21 * kSec))));
  // The span falls in the bucket at kT0 + 20 s and the clock stands at that time, so the final
  // flush sends a payload without stats.
  f.conc.Stop();
  auto last = f.out.RecvFor(std::chrono::seconds(10));
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->Stats.empty());
}

}  // namespace concentrator_test
}  // namespace kelvane::trace::stats
