/*
 * Checks the priority sampler, its service catalog and the rare sampler on a fake clock, so that
 * expiry, refill and publishing happen when a test advances the time. Each test feeds one-span
 * chunks from a shared builder and reads back three things: the keep decision, the metrics written
 * on the span, and the scores or counts left behind. Work done on a background thread is polled
 * for with Eventually.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/trace/sampler/dynamic_config.h"
#include "pkg/trace/sampler/priority_sampler.h"
#include "pkg/trace/sampler/rare_sampler.h"
#include "pkg/trace/traceutil/traceutil.h"
#include "pkg/util/eventually.h"

namespace kelvane::trace::sampler {
namespace {

// Builds a chunk with a single span marked top-level, which the rare sampler needs before it
// considers a span at all. The ids are fixed, so tests vary only priority, parent, service and
// resource. A nonzero parent makes the span the root of a partial trace.
pb::TraceChunk Chunk(int32_t priority, uint64_t parent = 0, std::string service = "web",
                     std::string resource = "GET /") {
  pb::TraceChunk c;
  c.Priority = priority;
  auto s = std::make_unique<pb::Span>();
  s->TraceID = 5;
  s->SpanID = 1;
  s->ParentID = parent;
  s->Service = std::move(service);
  s->Name = "http.request";
  s->Resource = std::move(resource);
  traceutil::SetTopLevel(*s);
  c.Spans.push_back(std::move(s));
  return c;
}

// The sampler is built from references to clock and dc, so both are declared first: they are then
// constructed before it and destroyed after it.
struct PriorityFixture {
  util::FakeClock clock;
  DynamicConfig dc{"none"};
  PrioritySampler ps{SamplerConfig{}, dc, clock, nullptr};
};

TEST(PrioritySamplerTest, Cases) {
  struct Case {
    std::string name;
    int32_t priority;
    uint64_t parent;
    bool clientDropped;
    std::optional<double> agentRate;
    bool wantKept;
    double wantTotal;                       // local total score x 45
    std::optional<double> wantWrittenRate;  // "_sampling_priority_rate_v1"
  };
  // Priorities 2 and -1, and the client-dropped root, return before anything is counted, hence a
  // total of 0. The other rows count once. A rate is written only for a kept root that carries
  // none: the agent rate row already has one, and parent 7 skips the rate step.
  const Case cases[] = {
      {"priority 2", 2, 0, false, {}, true, 0, {}},
      {"priority -1", -1, 0, false, {}, false, 0, {}},
      {"priority 0, client dropped, root", 0, 0, true, {}, false, 0, {}},
      {"priority 0", 0, 0, false, {}, false, 1, {}},
      {"priority 1, first of its pair", 1, 0, false, {}, true, 1, 1},
      {"priority 1 with agent rate", 1, 0, false, 0.5, true, 1, {}},
      {"priority 1 on a partial trace", 1, 7, false, {}, true, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PriorityFixture f;
    auto chunk = Chunk(c.priority, c.parent);
    if (c.agentRate) traceutil::SetMetric(*chunk.Spans[0], kKeyAgentRate, *c.agentRate);
    EXPECT_EQ(f.ps.Sample(chunk, *chunk.Spans[0], "prod", c.clientDropped), c.wantKept);
    EXPECT_NEAR(f.ps.Local().Backend().GetTotalScore() * 45, c.wantTotal, 1e-9);
    EXPECT_EQ(traceutil::GetMetric(*chunk.Spans[0], kKeySamplingPriorityRate), c.wantWrittenRate);
  }
}

TEST(PrioritySamplerTest, ClientDroppedWeightAndLowRates) {
  PriorityFixture f;
  const Signature sig = ServiceSignature{"web", "prod"}.Hash();
  auto chunk = Chunk(1);
  // The client-dropped flag returns early only for priority 0. With priority 1 it turns on
  // weighting, which needs a rate strictly between 0 and 1.
  traceutil::SetMetric(*chunk.Spans[0], kKeyAgentRate, 0.5);
  ASSERT_TRUE(f.ps.Sample(chunk, *chunk.Spans[0], "prod", true));
  // One count plus the weight 1/0.5 - 1.
  EXPECT_NEAR(f.ps.Local().Backend().GetSignatureScore(sig) * 45, 2, 1e-9);

  // A count score of 0.2 is written as is; 0.35 becomes 1.
  PriorityFixture g;
  // With these coefficients the expected rate is 1 / 3^log10(score), so a score ten times higher
  // gives a third of the rate.
  g.ps.Local().SetSignatureCoefficients(1, 3);
  for (int i = 0; i < 45 * 100; ++i) g.ps.Local().Backend().CountSignature(sig);  // 100/s: score 1/9
  auto low = Chunk(1);
  ASSERT_TRUE(g.ps.Sample(low, *low.Spans[0], "prod", false));
  const double rate = *traceutil::GetMetric(*low.Spans[0], kKeySamplingPriorityRate);
  EXPECT_LT(rate, 0.3);
  // The count is 4501 and not 4500 because Sample counts the trace before it turns the score into
  // a rate.
  EXPECT_NEAR(rate, 1 / std::pow(3, std::log10((45 * 100 + 1) / 45.0)), 1e-9);
}

TEST(PrioritySamplerTest, RatesByServiceAndCatalog) {
  PriorityFixture f;
  auto chunk = Chunk(1);
  ASSERT_TRUE(f.ps.Sample(chunk, *chunk.Spans[0], "none", false));
  auto rates = f.ps.RatesByService();
  // The sampled pair, plus the empty key that always carries the default rate.
  EXPECT_EQ(rates.size(), 2u);
  EXPECT_EQ((rates[ServiceSignature{"web", "none"}]), 1);
  EXPECT_TRUE(rates.contains(ServiceSignature{}));

  // Publication every 3 s on the clock, with the empty-env twin.
  f.ps.Start();
  ASSERT_TRUE(f.clock.BlockUntil(4));
  f.clock.Add(std::chrono::seconds(3));
  // Publishing happens on the sampler's own thread, so the table is polled for after the clock
  // moves.
  ASSERT_TRUE(util::Eventually([&] { return f.dc.RateByService.GetAll().contains("service:web,env:"); }));
  EXPECT_TRUE(f.dc.RateByService.GetAll().contains("service:web,env:none"));
  EXPECT_TRUE(f.dc.RateByService.GetAll().contains("service:,env:"));

  // A pair that decayed out of the local backend leaves the catalog.
  for (int i = 0; i < 40; ++i) f.ps.Local().Backend().DecayScore();
  // The removal happens inside this call: the catalog erases pairs without a rate while it builds
  // its result, so the size has to be read afterwards.
  f.ps.RatesByService();
  EXPECT_EQ(f.ps.Catalog().Size(), 0u);
  f.ps.Stop();
}

// One payload's chunks sampled with a memo decide, write and count what
// chunks sampled one by one do: the same kept chunks, the same rates on
// the roots, the same scores, kept and seen counts, and catalog.
TEST(PrioritySamplerTest, PayloadMemoChangesNothing) {
  struct In {
    int32_t priority;
    uint64_t parent;
    std::string service;
    std::string env;
    std::optional<double> agentRate;
  };
  // The rows repeat pairs so that the memo gets hits, and mix in an empty environment, a partial
  // trace, a carried rate and priorities that return before registering.
  const std::vector<In> payload = {
      {1, 0, "web", "prod", {}}, {0, 0, "web", "prod", {}},   {1, 0, "db", "prod", {}},   {1, 0, "web", "", {}},
      {1, 9, "web", "prod", {}}, {2, 0, "web", "prod", {}},   {1, 0, "web", "prod", 0.5}, {-1, 0, "db", "prod", {}},
      {1, 0, "db", "prod", {}},  {0, 0, "db", "staging", {}},
  };
  PriorityFixture one, memo;
  for (auto* f : {&one, &memo}) f->ps.Local().SetSignatureCoefficients(1, 3);
  // One memo serves all 50 rounds. It can match the plain path because no pair leaves the catalog
  // before RatesByService runs at the end.
  CatalogMemo m;
  for (int round = 0; round < 50; ++round) {
    for (const In& in : payload) {
      // Each sampler needs its own copy. Sample writes a rate on the root, and a second sampler
      // given the same chunk would take that as a carried rate.
      auto a = Chunk(in.priority, in.parent, in.service);
      auto b = Chunk(in.priority, in.parent, in.service);
      if (in.agentRate) {
        traceutil::SetMetric(*a.Spans[0], kKeyAgentRate, *in.agentRate);
        traceutil::SetMetric(*b.Spans[0], kKeyAgentRate, *in.agentRate);
      }
      // Odd rounds set the client-dropped flag, so weighted counts and early returns for priority
      // 0 roots are compared too.
      const bool dropped = round % 2 == 1;
      ASSERT_EQ(one.ps.Sample(a, *a.Spans[0], in.env, dropped), memo.ps.Sample(b, *b.Spans[0], in.env, dropped, &m));
      EXPECT_EQ(traceutil::GetMetric(*a.Spans[0], kKeySamplingPriorityRate),
                traceutil::GetMetric(*b.Spans[0], kKeySamplingPriorityRate));
    }
  }
  // Exact equality of doubles is fair here, since both sides make the same additions in the same
  // order.
  EXPECT_EQ(one.ps.Local().Backend().GetSignatureScores(), memo.ps.Local().Backend().GetSignatureScores());
  EXPECT_EQ(one.ps.Local().Backend().GetTotalScore(), memo.ps.Local().Backend().GetTotalScore());
  EXPECT_EQ(one.ps.Local().Backend().GetSampledScore(), memo.ps.Local().Backend().GetSampledScore());
  EXPECT_EQ(one.ps.Local().Backend().Report(), memo.ps.Local().Backend().Report());
  EXPECT_EQ(one.ps.RatesByService(), memo.ps.RatesByService());
  // The four pairs are web/prod, db/prod, web with no environment, and db/staging. The last has
  // only priority 0 chunks, which still register in even rounds.
  EXPECT_EQ(one.ps.Catalog().Size(), 4u);
  EXPECT_EQ(memo.ps.Catalog().Size(), 4u);
}

TEST(ServiceKeyCatalogTest, EvictsLeastRecentlyRegistered) {
  ServiceKeyCatalog cat(2);
  cat.Register({"a", ""});
  cat.Register({"b", ""});
  cat.Register({"a", ""});  // moves a to the front
  cat.Register({"c", ""});  // evicts b
  // All three pairs get a score, so b can be missing from the result only because Register evicted
  // it, not because it had no rate.
  std::unordered_map<Signature, double> local = {{ServiceSignature{"a", ""}.Hash(), 0.1},
                                                 {ServiceSignature{"b", ""}.Hash(), 0.2},
                                                 {ServiceSignature{"c", ""}.Hash(), 0.3}};
  auto rates = cat.RatesByService(local, nullptr, 1);
  EXPECT_TRUE(rates.contains(ServiceSignature{"a", ""}));
  EXPECT_FALSE(rates.contains(ServiceSignature{"b", ""}));
  EXPECT_TRUE(rates.contains(ServiceSignature{"c", ""}));
  // A size below 1 falls back to the default size, and Register still returns the plain hash of
  // the pair.
  EXPECT_EQ(ServiceKeyCatalog(0).Register({"x", "y"}), (ServiceSignature{"x", "y"}.Hash()));
}

TEST(RareSamplerTest, KindsExpiryAndPriority) {
  util::FakeClock clock;
  RareSampler rare(clock, nullptr);

  auto first = Chunk(0);
  EXPECT_TRUE(rare.Sample(first, "prod"));
  EXPECT_EQ(traceutil::GetMetric(*first.Spans[0], "_zr.rare"), 1);

  auto again = Chunk(0);
  EXPECT_FALSE(rare.Sample(again, "prod"));
  EXPECT_FALSE(traceutil::GetMetric(*again.Spans[0], "_zr.rare"));

  clock.Add(std::chrono::minutes(2) + std::chrono::seconds(1));
  auto later = Chunk(0);
  EXPECT_TRUE(rare.Sample(later, "prod"));

  // Priority traces record their kinds for 10 minutes and are never kept.
  auto kept = Chunk(2, 0, "web", "GET /kept");
  EXPECT_FALSE(rare.Sample(kept, "prod"));
  // Five minutes is past the two-minute expiry shown above but within the ten for priority traces,
  // so this step tells the two lifetimes apart.
  clock.Add(std::chrono::minutes(5));
  auto same = Chunk(0, 0, "web", "GET /kept");
  EXPECT_FALSE(rare.Sample(same, "prod"));

  // Spans neither top-level nor measured never make a trace rare.
  auto plain = Chunk(-128, 0, "web", "GET /plain");
  // Clearing the metrics removes the top-level mark that Chunk set.
  plain.Spans[0]->Metrics.reset();
  EXPECT_FALSE(rare.Sample(plain, "prod"));

  // Two new kinds: only the first is marked.
  auto two = Chunk(-128, 0, "web", "GET /a");
  // The copy keeps the top-level mark, so both spans are candidates and only their resources
  // differ.
  auto second = std::make_unique<pb::Span>(*two.Spans[0]);
  second->SpanID = 2;
  second->Resource = "GET /b";
  two.Spans.push_back(std::move(second));
  EXPECT_TRUE(rare.Sample(two, "prod"));
  EXPECT_TRUE(traceutil::GetMetric(*two.Spans[0], "_zr.rare"));
  EXPECT_FALSE(traceutil::GetMetric(*two.Spans[1], "_zr.rare"));
  auto b = Chunk(-128, 0, "web", "GET /b");
  EXPECT_FALSE(rare.Sample(b, "prod"));  // recorded with the first
  rare.Stop();
}

TEST(RareSamplerTest, BurstThenRateAndReport) {
  util::FakeClock clock;
  class Counts : public MetricsClient {
   public:
    void Count(std::string_view name, int64_t v, const std::vector<std::string>&, double) override {
      if (name == "kelvane.spanhub.sampler.rare.hits") hits += v;
      if (name == "kelvane.spanhub.sampler.rare.misses") misses += v;
    }
    void Gauge(std::string_view, double, const std::vector<std::string>&, double) override { gauges++; }
    // Atomic because the report may arrive on another thread while the test polls gauges.
    std::atomic<int64_t> hits{0}, misses{0}, gauges{0};
  } metrics;
  RareSampler rare(clock, &metrics);
  int kept = 0;
  for (int i = 0; i < 60; ++i) {
    // Each resource is a new kind, so a refusal here comes from the rate limit and not from a kind
    // already seen.
    auto c = Chunk(0, 0, "web", "r" + std::to_string(i));
    kept += rare.Sample(c, "prod") ? 1 : 0;
  }
  EXPECT_EQ(kept, 50);
  // A refused kind is not recorded: it stays a candidate.
  clock.Add(std::chrono::seconds(1));
  int more = 0;
  for (int i = 50; i < 60; ++i) {
    auto c = Chunk(0, 0, "web", "r" + std::to_string(i));
    more += rare.Sample(c, "prod") ? 1 : 0;
  }
  // One second on the clock gives back five keeps, so half of the ten refused kinds pass.
  EXPECT_EQ(more, 5);
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Add(std::chrono::seconds(9));
  ASSERT_TRUE(util::Eventually([&] { return metrics.gauges.load() > 0; }));
  // Hits are 50 + 5 and misses 10 + 5 over the two loops. Both are read once a gauge has arrived,
  // so the sampler has to send its counts before its gauges.
  EXPECT_EQ(metrics.hits.load(), 55);
  EXPECT_EQ(metrics.misses.load(), 15);
  rare.Stop();
}

TEST(RareSamplerTest, TablesFoldAndAreBounded) {
  util::FakeClock clock;
  RareSampler rare(clock, nullptr);
  // 1001 kinds in one shard through priority traces (no tokens used).
  for (int i = 0; i < 1001; ++i) {
    auto c = Chunk(1, 0, "web", "r" + std::to_string(i));
    rare.Sample(c, "prod");
  }
  EXPECT_EQ(rare.Shrinks(), 1);
  // Shards are bounded.
  for (size_t i = 0; i < kMaxRareShards + 10; ++i) {
    // The service changes on each turn, so each chunk asks for a shard of its own, running past
    // the limit.
    auto c = Chunk(1, 0, "svc" + std::to_string(i));
    rare.Sample(c, "prod");
  }
  EXPECT_EQ(rare.Shards(), kMaxRareShards);
  rare.Stop();
}

}  // namespace
}  // namespace kelvane::trace::sampler
