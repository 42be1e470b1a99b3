// The span interpreter over one 10-span trace as a web tracer sends it
// (10 meta entries, 3 metrics each): the default path (no process
// metadata, no source: a copy of each span and its service name and URN)
// and the process path (the product's tracers' metadata: type
// interpreters too). Items are spans.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "pkg/trace/interpreter/interpreter.h"
#include "pkg/trace/pb/trace.h"

namespace pb = kelvane::trace::pb;
namespace interpreter = kelvane::trace::interpreter;

namespace trace_interpret_bench {

constexpr int kSpans = 10;

pb::SpanPtr MakeSpan(int i, bool process) {
  auto s = std::make_unique<pb::Span>();
  s->Service = i < 5 ? "checkout-service" : "orders-db";
  s->Name = i < 5 ? "http.request" : "postgres.query";
  s->Resource = "GET /api/v1/orders/" + std::to_string(i % 3);
  s->TraceID = 0x1234567890abcdefull;
  s->SpanID = 1000 + static_cast<uint64_t>(i);
  s->ParentID = i == 0 ? 0 : 999 + static_cast<uint64_t>(i);
  s->Start = 1700000000000000000 + i * 1000;
  s->Duration = 123456 + i;
  s->Meta.emplace();
  const char* keys[] = {"env",       "version",   "http.method",   "http.url",    "http.status_code",
                        "component", "span.kind", "peer.hostname", "db.instance", "runtime-id"};
  const char* values[] = {
      "production", "1.42.0",        "GET",    "https://shop.example.com/api/v1/orders/42", "200", "net/http",
      "server",     "db-1.internal", "orders", "8c5d1b9e-8a3a-4f5e-9d7a-2f1c3b4a5d6e"};
  for (int k = 0; k < 10; ++k) {
    if (k == 8 && i < 5) continue;  // db.instance on the database spans only
    s->Meta->Set(keys[k], values[k]);
  }
  if (process) {
    s->Meta->Set("span.hostname", "h1");
    s->Meta->Set("span.pid", "4242");
    s->Meta->Set("language", "jvm");
  }
  s->Metrics.emplace();
  s->Metrics->Set("_sampling_priority_v1", 1);
  s->Metrics->Set("_sample_rate", 1);
  s->Metrics->Set("process_id", 4242);
  s->Type = i < 5 ? "web" : "sql";
  return pb::SpanPtr(s.release());
}

// `copy`: Interpret (the input kept); else InterpretInPlace on a fresh
// chunk per round, as the pipeline calls it (making the chunk is outside
// the timing).
void Run(benchmark::State& state, bool process, bool copy) {
  kelvane::bench::QuietLogger();
  interpreter::SpanInterpreterEngine engine(interpreter::Config{});
  pb::Trace chunk;
  for (int i = 0; i < kSpans; ++i) chunk.push_back(MakeSpan(i, process));
  std::vector<pb::Trace> fresh;
  size_t next = 0;
  for (auto _ : state) {
    if (copy) {
      pb::Trace out = engine.Interpret(chunk);
      benchmark::DoNotOptimize(out.data());
      continue;
    }
    if (next == fresh.size()) {
      // Fresh chunks a hundred at a time (still in the cache, as the
      // pipeline's are after normalisation): one pause for all.
      state.PauseTiming();
      fresh.clear();
      for (int k = 0; k < 100; k++) {
        pb::Trace in;
        for (const auto& s : chunk) in.push_back(pb::SpanPtr(new pb::Span(*s)));
        fresh.push_back(std::move(in));
      }
      next = 0;
      state.ResumeTiming();
    }
    engine.InterpretInPlace(fresh[next]);
    benchmark::DoNotOptimize(fresh[next].data());
    next++;
  }
  state.SetItemsProcessed(state.iterations() * kSpans);
}

// The pipeline's path.
void BM_Interpret(benchmark::State& state) { Run(state, false, false); }
BENCHMARK(BM_Interpret);
void BM_Interpret_Process(benchmark::State& state) { Run(state, true, false); }
BENCHMARK(BM_Interpret_Process);
void BM_Interpret_Copy(benchmark::State& state) { Run(state, false, true); }
BENCHMARK(BM_Interpret_Copy);

}  // namespace trace_interpret_bench
