/*
 * Tests the pieces under the samplers from the bottom up: hashes and rate thresholds, the decaying
 * backend, the refit of offset and slope, whole samplers, and the rates by service. Expected
 * values are mostly worked out by hand or pinned as constants, so a change in a formula shows up
 * as a number. Time comes from a fake clock; only the task test runs a thread, and it polls for
 * that thread's effects.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pkg/trace/sampler/backend.h"
#include "pkg/trace/sampler/dynamic_config.h"
#include "pkg/trace/sampler/score_sampler.h"
#include "pkg/trace/sampler/signature.h"
#include "pkg/trace/traceutil/traceutil.h"
#include "pkg/util/eventually.h"

namespace kelvane::trace::sampler {
namespace {

// Parent 0 makes a root. The defaults give spans of one kind, so that tests name only what should
// differ.
std::unique_ptr<pb::Span> MakeSpan(uint64_t trace, uint64_t id, uint64_t parent, std::string service = "web",
                                   std::string name = "op", std::string resource = "res") {
  auto s = std::make_unique<pb::Span>();
  s->TraceID = trace;
  s->SpanID = id;
  s->ParentID = parent;
  s->Service = std::move(service);
  s->Name = std::move(name);
  s->Resource = std::move(resource);
  return s;
}

TEST(SignatureTest, SampleByRate) {
  struct Case {
    uint64_t traceID;
    double rate;
    bool want;
  };
  // An ID maps to a fraction that must lie below the rate: 9 gives about 0.54 and passes 0.75, 13
  // gives about 0.78 and does not, 5 lands just above 0.3. ID 0 gives 0. Rates of 1 or more keep
  // everything; zero, negative and NaN rates keep nothing.
  const Case cases[] = {
      {0, 1, true},      {0, 0.5, true}, {1, 0, false},   {1, -1, false},   {1, NAN, false},
      {9, 0.75, true},  // product above 2^63: the top-bit conversion of the threshold
      {13, 0.75, false}, {1, 0.3, true}, {5, 0.3, false}, {42, 0.1, false}, {123, 1.5, true},
  };
  for (const auto& c : cases) EXPECT_EQ(SampleByRate(c.traceID, c.rate), c.want) << c.traceID << " " << c.rate;
  // The threshold is the rate times 2^64. From a rate of 0.5 on it is 2^63 or more, beyond a
  // signed 64-bit integer.
  EXPECT_EQ(RateThreshold(0.75), 13835058055282163712ULL);
  EXPECT_EQ(RateThreshold(0.5), 9223372036854775808ULL);
}

TEST(SignatureTest, Hashes) {
  Sum32a h;
  h.Write("a");
  EXPECT_EQ(h.Sum32(), 0xe40c292cu);  // FNV-1a, not FNV-1
  // Pinned, because signatures computed elsewhere for the same pair have to agree.
  EXPECT_EQ((ServiceSignature{"web", "prod"}.Hash()), 2726573998u);
  EXPECT_EQ((ServiceSignature{"web", "prod"}.String()), "service:web,env:prod");

  // Repeats of a kind count once; the low 8 bits of the error count only.
  pb::Trace a;
  a.push_back(MakeSpan(1, 1, 0));
  a.push_back(MakeSpan(1, 2, 1, "db", "query"));
  pb::Trace b;
  b.push_back(MakeSpan(1, 1, 0));
  b.push_back(MakeSpan(1, 2, 1, "db", "query"));
  b.push_back(MakeSpan(1, 3, 1, "db", "query"));
  // b differs from a only by a second db span of the same kind.
  EXPECT_EQ(ComputeSignatureWithRootAndEnv(a, *a[0], "prod"), ComputeSignatureWithRootAndEnv(b, *b[0], "prod"));
  EXPECT_NE(ComputeSignatureWithRootAndEnv(a, *a[0], "prod"), ComputeSignatureWithRootAndEnv(a, *a[0], "dev"));
  EXPECT_LE(ComputeSignatureWithRootAndEnv(a, *a[0], "prod"), 0xffffffffu);

  pb::Span e1 = *a[0], e2 = *a[0];
  e1.Error = 1;
  // 257 is 256 + 1, so its low 8 bits equal those of error 1.
  e2.Error = 257;
  EXPECT_EQ(ComputeSpanHash(e1, "", true), ComputeSpanHash(e2, "", true));
  pb::Span r1 = *a[0], r2 = *a[0];
  r2.Resource = "other";
  // The last argument decides whether the resource takes part in the hash.
  EXPECT_EQ(ComputeSpanHash(r1, "", false), ComputeSpanHash(r2, "", false));
  EXPECT_NE(ComputeSpanHash(r1, "", true), ComputeSpanHash(r2, "", true));
  traceutil::SetMeta(r2, "http.status_code", "500");
  // The resource is left out here, so the status code alone makes the difference.
  EXPECT_NE(ComputeSpanHash(r1, "", false), ComputeSpanHash(r2, "", false));
}

TEST(SignatureTest, RateKeysAndPriority) {
  pb::Span s;
  SetClientRate(s, 0.5);
  EXPECT_EQ(GetClientRate(s), 0.5);
  SetClientRate(s, 1);
  // Setting rate 1 removes the key instead of storing it; a missing key reads as 1.
  EXPECT_FALSE(traceutil::GetMetric(s, kKeyClientRate));
  EXPECT_EQ(GetClientRate(s), 1);
  EXPECT_EQ(GetGlobalRate(s), 1);

  struct Case {
    int32_t priority;
    SamplingPriority want;
    bool set;
  };
  // The priority is narrowed to a signed 8-bit value: 300 - 256 = 44 and 255 - 256 = -1. -128
  // stands for no priority, reported as 0 and not set.
  const Case cases[] = {{-128, 0, false}, {2, 2, true}, {-1, -1, true}, {300, 44, true}, {255, -1, true}};
  for (const auto& c : cases) {
    pb::TraceChunk chunk;
    chunk.Priority = c.priority;
    auto [p, set] = GetSamplingPriority(chunk);
    EXPECT_EQ(p, c.want) << c.priority;
    EXPECT_EQ(set, c.set) << c.priority;
  }
}

TEST(BackendTest, DecayRemovesAtTheFloor) {
  MemoryBackend b(std::chrono::seconds(5), 1.125, 45);
  // The floor is compared before dividing: 0.01125 lies on it and is removed, while 0.0113 lies
  // above it and becomes about 0.01004.
  b.CountWeightedSig(1, 0.01125);
  b.CountWeightedSig(2, 0.0113);
  b.DecayScore();
  EXPECT_EQ(b.GetCardinality(), 1);
  // Scores come back divided by 45, so multiplying restores the raw count.
  EXPECT_NEAR(b.GetSignatureScore(2) * 45, 0.0113 / 1.125, 1e-12);

  // A signature counted once: removed by the first decay that finds it at
  // or below the floor (1/1.125^39 < 0.01125 < 1/1.125^38).
  b.CountSignature(3);
  // After 38 decays the score is about 0.0114, still above the floor, so the 39th divides it to
  // about 0.0101. The 40th finds it below and removes it.
  for (int i = 0; i < 39; ++i) b.DecayScore();
  EXPECT_GT(b.GetSignatureScore(3), 0);
  b.DecayScore();
  EXPECT_EQ(b.GetSignatureScore(3), 0);
  auto [kept, seen] = b.Report();
  EXPECT_EQ(kept, 0);
  // Only CountSignature raises the seen count; the two weighted calls do not. Reading the report
  // resets it.
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(b.Report().second, 0);
}

TEST(ScoreSamplerTest, Refit) {
  struct Case {
    double s, T, target, o, c;
    double wantOffset, wantSlope;
  };
  // s over target steers the offset: ratio 2 multiplies it by 0.8, ratio 4 by 0.5, ratio 0.2 by
  // 1.3 and ratio 0.6 by 1.1. The 500 in the slope is c * T / target = 50 * 100 / 10.
  const Case cases[] = {
      {20, 100, 10, 1, 50, 0.8, std::pow(10, std::log10(500) / std::log10(10000))},  // ratio 2
      {40, 100, 10, 1, 50, 0.5, std::pow(10, std::log10(500) / std::log10(10000))},  // ratio 4
      {1, 1, 10, 1, 1, 1, 3},                                                        // T not above o
      {2, 100, 10, 1, 1, 1.3, std::pow(10, std::log10(10) / std::log10(10000))},     // ratio 0.2
      {6, 100, 10, 1, 1, 1.1, std::pow(10, std::log10(10) / std::log10(10000))},     // ratio 0.6
      {0.001, 0.001, 10, 0.005, 1, 0.01, 3},                                         // offset floor
      {10, 1e6, 0.001, 1, 1e6, 0.5, 10},                                             // slope cap
  };
  for (const auto& c : cases) {
    auto [o, s] = AdjustCoefficients(c.s, c.T, c.target, c.o, c.c);
    EXPECT_NEAR(o, c.wantOffset, 1e-9) << c.s << " " << c.T;
    EXPECT_NEAR(s, c.wantSlope, 1e-9) << c.s << " " << c.T;
  }
  // Checks the expression used in the table against a plain number.
  EXPECT_NEAR(std::pow(10, std::log10(500) / std::log10(10000)), 4.73, 0.01);
}

TEST(ScoreSamplerTest, Sample) {
  util::FakeClock clock;
  SamplerConfig cfg;
  auto ns = NewNoPrioritySampler(cfg, clock, nullptr);

  pb::Trace empty;
  pb::Span root;
  // An empty trace is turned down before it is counted, so the total score stays 0.
  EXPECT_FALSE(ns->Sample(empty, root, ""));
  EXPECT_EQ(ns->Core().Backend().GetTotalScore(), 0);

  // The first trace of a signature: score about 6.15, rate 1, kept whatever its ID.
  pb::Trace t;
  t.push_back(MakeSpan(13, 1, 0));
  // ID 13 maps to about 0.78, so it is kept only because the rate is 1.
  EXPECT_TRUE(ns->Sample(t, *t[0], "prod"));
  EXPECT_EQ(traceutil::GetMetric(*t[0], "_zr.no_p_sr"), 1);
  // With offset 1 and slope 3 the score is 1 / 3^log10(1/45) = 3^1.653, about 6.15; anything above
  // 1 means rate 1.
  EXPECT_NEAR(ns->Core().GetCountScore(ComputeSignatureWithRootAndEnv(t, *t[0], "prod")),
              1 / std::pow(3, std::log10(1.0 / 45)), 1e-9);

  // "_sample_rate" 0.5 times the rate 1: trace 13 (0.78) is dropped, 9 (0.54) too, 1 kept.
  pb::Trace u;
  u.push_back(MakeSpan(13, 1, 0));
  traceutil::SetMetric(*u[0], "_sample_rate", 0.5);
  EXPECT_FALSE(ns->Sample(u, *u[0], "prod"));
  // A dropped root does not get the rate metric.
  EXPECT_FALSE(traceutil::GetMetric(*u[0], "_zr.no_p_sr"));

  // Disabled errors sampler: nothing kept, nothing counted.
  cfg.ErrorTPS = 0;
  auto es = NewErrorsSampler(cfg, clock, nullptr);
  EXPECT_FALSE(es->Sample(t, *t[0], "prod"));
  EXPECT_EQ(es->Core().Backend().GetTotalScore(), 0);

  cfg.ErrorTPS = 10;
  auto es2 = NewErrorsSampler(cfg, clock, nullptr);
  pb::Trace v;
  v.push_back(MakeSpan(1, 1, 0));
  EXPECT_TRUE(es2->Sample(v, *v[0], "prod"));
  EXPECT_EQ(traceutil::GetMetric(*v[0], "_zr.errors_sr"), 1);
}

TEST(ScoreSamplerTest, TargetRate) {
  util::FakeClock clock;
  Sampler s(1, 0, {}, clock, nullptr);
  // Nothing has been kept yet, so the rate is 1 even with target 0.
  EXPECT_EQ(s.GetTargetTPSSampleRate(), 1);
  s.UpdateTargetTPS(1);
  // 90 kept traces over 45 make 2 per second, or 2.25 after the factor; a target of 1 then allows
  // 1 / 2.25, about 0.44.
  for (int i = 0; i < 90; ++i) s.Backend().CountSample();  // 2 per second, x 1.125
  EXPECT_NEAR(s.GetTargetTPSSampleRate(), 1 / 2.25, 1e-9);
}

// Keeps sums for counts and the last value for gauges. The lock is needed because the sampler's
// task writes while the test reads.
class RecordingMetrics : public MetricsClient {
 public:
  void Count(std::string_view name, int64_t v, const std::vector<std::string>&, double) override {
    util::MutexLock lock(mu_);
    counts_[std::string(name)] += v;
  }
  void Gauge(std::string_view name, double v, const std::vector<std::string>&, double) override {
    util::MutexLock lock(mu_);
    gauges_[std::string(name)] = v;
  }
  int64_t CountOf(const std::string& name) {
    util::MutexLock lock(mu_);
    // operator[] yields 0 for a name not sent yet, so a polling test can ask early.
    return counts_[name];
  }
  std::optional<double> GaugeOf(const std::string& name) {
    util::MutexLock lock(mu_);
    auto it = gauges_.find(name);
    if (it == gauges_.end()) return std::nullopt;
    return it->second;
  }

 private:
  util::Mutex mu_;
  std::map<std::string, int64_t> counts_ GUARDED_BY(mu_);
  std::map<std::string, double> gauges_ GUARDED_BY(mu_);
};

TEST(ScoreSamplerTest, TaskDecaysRefitsAndReportsOnTheClock) {
  util::FakeClock clock;
  RecordingMetrics metrics;
  Sampler s(1, 10, {"sampler:x"}, clock, &metrics);
  for (int i = 0; i < 450; ++i) s.Backend().CountSignature(7);
  s.Backend().CountSample();
  s.Start();
  // Waits until three waiters are on the fake clock; time added before that would not reach them.
  ASSERT_TRUE(clock.BlockUntil(3));
  const double before = s.Backend().GetTotalScore();
  clock.Add(std::chrono::seconds(5));
  // The task runs on its own thread, so its effect is polled for after the clock moves.
  ASSERT_TRUE(util::Eventually([&] { return s.Backend().GetTotalScore() < before; }));
  // Brings the clock to 10 seconds, when the report and the refit are due.
  clock.Add(std::chrono::seconds(5));
  ASSERT_TRUE(util::Eventually([&] { return metrics.CountOf("kelvane.spanhub.sampler.seen") == 450; }));
  EXPECT_EQ(metrics.CountOf("kelvane.spanhub.sampler.kept"), 1);
  // 1 and 3 are the starting offset and slope; a change in either shows that the refit ran.
  ASSERT_TRUE(util::Eventually([&] { return s.Offset() != 1 || s.Slope() != 3; }));
  s.Stop();
}

TEST(RateByServiceTest, SetAll) {
  DynamicConfig dc("none");
  EXPECT_TRUE(dc.RateByService.GetAll().empty());
  // A pair in the default env is also written under the empty env, so web appears twice. Rates are
  // clamped to 0..1: 1.7 becomes 1 and -0.2 becomes 0.
  dc.RateByService.SetAll({{{"web", "none"}, 0.5}, {{"api", "prod"}, 1.7}, {{"db", "prod"}, -0.2}, {{"", ""}, 0.8}});
  const std::unordered_map<std::string, double> want = {
      {"service:web,env:none", 0.5}, {"service:web,env:", 0.5}, {"service:api,env:prod", 1},
      {"service:db,env:prod", 0},    {"service:,env:", 0.8},
  };
  EXPECT_EQ(dc.RateByService.GetAll(), want);
  // SetAll replaces the whole table: pairs that are not named again disappear, the default entry
  // included.
  dc.RateByService.SetAll({{{"api", "prod"}, 0.1}});
  const std::unordered_map<std::string, double> want2 = {{"service:api,env:prod", 0.1}};
  EXPECT_EQ(dc.RateByService.GetAll(), want2);
}

}  // namespace
}  // namespace kelvane::trace::sampler
