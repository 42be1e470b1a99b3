// The processor with its tasks running on a fake clock: rates by service
// published, statistics posted every bucket, workers in parallel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/trace/process/processor.h"
#include "pkg/trace/stats/sketch.h"
#include "pkg/trace/traceutil/traceutil.h"
#include "pkg/util/eventually.h"
#include "pkg/util/mutex.h"

namespace kelvane::trace::process {
namespace run_test {

const util::Time kT0{std::chrono::seconds(1700000000)};

Payload BarsvcPayload(uint64_t trace, int32_t priority = 1) {
  Payload p;
  p.Source = std::make_shared<SourceStats>();
  p.TracerPayload.LanguageName = "python";
  auto c = std::make_unique<pb::TraceChunk>();
  c->Priority = priority;
  for (uint64_t i = 1; i <= 3; ++i) {
    auto s = std::make_unique<pb::Span>();
    s->TraceID = trace;
    s->SpanID = i;
    s->ParentID = i - 1;
    s->Service = "barsvc";
    s->Name = "http.request";
    s->Resource = "GET /bar";
    s->Duration = 2'000'000;
    s->Start = kT0.time_since_epoch().count() - s->Duration;
    c->Spans.push_back(std::move(s));
  }
  p.TracerPayload.Chunks.push_back(std::move(c));
  return p;
}

struct Running {
  explicit Running(Options o = {}) {
    o.Clock = &clock;
    o.Hostname = "agent-host";
    proc = std::make_unique<Processor>(o, &statsOut, [this](SampledChunks ss) {
      util::MutexLock lock(mu);
      spans += ss.SpanCount;
    });
    proc->Start();
  }
  ~Running() { proc->Stop(); }
  util::FakeClock clock{kT0};
  util::Chan<pb::StatsPayload> statsOut{100};
  util::Mutex mu;
  int64_t spans GUARDED_BY(mu) = 0;
  std::unique_ptr<Processor> proc;
};

TEST(ProcessorRunTest, RatesByServiceArePublished) {
  Running r;
  for (uint64_t t = 1; t <= 20; ++t) {
    Payload p = BarsvcPayload(t);
    r.proc->Process(p);
  }
  // Every 3 seconds; the default environment also under the empty one.
  for (int i = 0; i < 4 && !r.proc->DynamicConfig().RateByService.GetAll().contains("service:barsvc,env:"); ++i) {
    r.clock.Add(std::chrono::seconds(3));
    (void)util::Eventually(
        [&] { return r.proc->DynamicConfig().RateByService.GetAll().contains("service:barsvc,env:"); },
        std::chrono::seconds(2));
  }
  auto rates = r.proc->DynamicConfig().RateByService.GetAll();
  EXPECT_TRUE(rates.contains("service:barsvc,env:none"));
  EXPECT_TRUE(rates.contains("service:barsvc,env:"));
  EXPECT_TRUE(rates.contains("service:,env:"));
}

TEST(ProcessorRunTest, StatisticsArePostedEveryBucket) {
  Options o;
  o.BucketInterval = std::chrono::seconds(2);
  Running r(o);
  Payload p = BarsvcPayload(7);
  r.proc->Process(p);
  // Ticks every 2 s; the span's bucket goes out once two buckets are newer.
  // The span reaches the concentrator on its own task, which a busy machine
  // may run only after several ticks: keep ticking until it shows (a late
  // span lands in the oldest bucket still held), within a real-time limit.
  const pb::ClientGroupedStats* found = nullptr;
  std::vector<pb::StatsPayload> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; found == nullptr && std::chrono::steady_clock::now() < deadline; ++i) {
    r.clock.Add(std::chrono::seconds(2));
    auto sp = r.statsOut.RecvFor(std::chrono::seconds(10));
    ASSERT_TRUE(sp) << "no statistics payload at tick " << i;
    got.push_back(std::move(*sp));
    for (const auto& c : got.back().Stats) {
      for (const auto& b : c.Stats) {
        for (const auto& g : b.Stats) {
          if (g.Service == "barsvc") found = &g;
        }
      }
    }
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Hits, 1u);  // the root only is top-level
  auto sketch = stats::DecodeZRSketch(found->OkSummary);
  ASSERT_TRUE(sketch);
  EXPECT_DOUBLE_EQ(sketch->gamma, 1.01 / 0.99);
  EXPECT_EQ(got.front().AgentHostname, "agent-host");
}

TEST(ProcessorRunTest, WorkersInParallel) {
  Running r;
  constexpr int kWorkers = 4;
  constexpr int kPayloads = 200;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kPayloads; ++i) {
        Payload p = BarsvcPayload(static_cast<uint64_t>(w * kPayloads + i + 1), 2);
        r.proc->Process(p);
      }
    });
  }
  for (auto& t : workers) t.join();
  util::MutexLock lock(r.mu);
  EXPECT_EQ(r.spans, kWorkers * kPayloads * 3);
}

}  // namespace run_test
}  // namespace kelvane::trace::process
