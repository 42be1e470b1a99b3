// Trace processing: normalisation and truncation of incoming chunks, and
// the statistics concentrator's Add. Items are spans.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "pkg/trace/pb/tracer_payload.h"
#include "pkg/trace/stats/concentrator.h"
#include "pkg/trace/traceutil/normalize.h"
#include "pkg/util/clock.h"

namespace pb = kelvane::trace::pb;
namespace stats = kelvane::trace::stats;
namespace traceutil = kelvane::trace::traceutil;

namespace trace_processing_bench {

constexpr int kSpans = 10;

// A span as a web tracer sends it: 10 meta entries, 3 metrics.
std::unique_ptr<pb::Span> MakeSpan(int i) {
  auto s = std::make_unique<pb::Span>();
  s->Service = i < 5 ? "checkout-service" : "orders-db";
  s->Name = i < 5 ? "http.request" : "postgres.query";
  s->Resource = "GET /api/v1/orders/" + std::to_string(i % 3);
  s->TraceID = 0x1234567890abcdefull;
  s->SpanID = 1000 + static_cast<uint64_t>(i);
  s->ParentID = i == 0 ? 0 : 999 + static_cast<uint64_t>(i);
  s->Start = 1700000000000000000 + i * 1000;
  s->Duration = 123456 + i;
  s->Error = i == 7 ? 1 : 0;
  s->Meta.emplace();
  const char* keys[] = {"env",       "version",   "http.method",   "http.url", "http.status_code",
                        "component", "span.kind", "peer.hostname", "language", "runtime-id"};
  const char* values[] = {
      "production", "1.42.0",        "GET", "https://shop.example.com/api/v1/orders/42", "200", "net/http",
      "server",     "db-1.internal", "go",  "8c5d1b9e-8a3a-4f5e-9d7a-2f1c3b4a5d6e"};
  for (int k = 0; k < 10; ++k) s->Meta->Set(keys[k], values[k]);
  s->Metrics.emplace();
  s->Metrics->Set("_sampling_priority_v1", 1);
  s->Metrics->Set("_sample_rate", 1);
  s->Metrics->Set("process_id", 4242);
  s->Type = i < 5 ? "web" : "sql";
  return s;
}

void BM_Trace_Normalize(benchmark::State& state) {
  kelvane::bench::QuietLogger();
  pb::Trace chunk;
  for (int i = 0; i < kSpans; ++i) chunk.push_back(MakeSpan(i));
  traceutil::NormalizeCounters counters;
  for (auto _ : state) {
    // Tracers send valid chunks almost always: the same chunk, checked again.
    auto err = traceutil::NormalizeTrace(counters, "go", chunk);
    benchmark::DoNotOptimize(err);
    for (auto& s : chunk) traceutil::Truncate(*s);
  }
  state.SetItemsProcessed(state.iterations() * kSpans);
}
BENCHMARK(BM_Trace_Normalize);

// 10-span traces with 3 top-level spans, spread over 50 keys; a flush every
// 10,000 traces.
void BM_Trace_Concentrator(benchmark::State& state) {
  kelvane::bench::QuietLogger();
  constexpr int kTraces = 10000;
  constexpr int64_t kT0 = 1700000000LL * 1000000000LL;
  kelvane::util::FakeClock clock{kelvane::util::Time{std::chrono::nanoseconds(kT0)}};
  kelvane::util::Chan<pb::StatsPayload> out(1);
  stats::Concentrator c(stats::StatsConfig{std::chrono::seconds(10), "none", "host", "7"}, &out, clock,
                        [] { return 0.5; });
  std::vector<stats::Input> inputs(kTraces);
  for (int t = 0; t < kTraces; ++t) {
    stats::EnvTrace et;
    et.Env = "prod";
    for (int i = 0; i < kSpans; ++i) {
      stats::WeightedSpan s;
      s.TopLevel = i < 3;
      // The top-level spans fall into 5 services x 10 resources: 50 keys.
      s.Service = i < 3 ? "svc" + std::to_string(t % 5) : "inner";
      s.Name = i < 3 ? "http.request" : "op" + std::to_string(i);
      s.Resource = "GET /r" + std::to_string((t / 5) % 10);
      s.Type = "web";
      s.Start = kT0 + t * 1000;
      s.Duration = 100000 + t;
      s.StatusCode = "200";
      s.Error = t % 50 == 0 ? 1 : 0;
      et.Trace.Spans.push_back(std::move(s));
    }
    inputs[t].Traces.push_back(std::move(et));
  }
  for (auto _ : state) {
    for (const auto& in : inputs) c.Add(in);
    auto p = c.FlushNow(kT0 + 3600LL * 1000000000LL);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations() * kTraces * kSpans);
}
BENCHMARK(BM_Trace_Concentrator);

}  // namespace trace_processing_bench
