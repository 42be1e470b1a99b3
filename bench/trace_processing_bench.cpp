// Trace processing: normalisation and truncation of incoming chunks, the
// statistics concentrator's Add, and one worker's whole path for a request
// (decode, process, encode for the writer). Items are spans.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "pkg/trace/api/decode.h"
#include "pkg/trace/interpreter/interpreter.h"
#include "pkg/trace/pb/trace.h"
#include "pkg/trace/pb/tracer_payload.h"
#include "pkg/trace/process/processor.h"
#include "pkg/trace/stats/concentrator.h"
#include "pkg/trace/traceutil/normalize.h"
#include "pkg/trace/writer/writer.h"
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

// The body of bench/spanhub_load.sh: 50 traces of a web root and 9 SQL
// spans, 8 meta entries and 3 metrics each, priority 1.
std::string LoadBody() {
  pb::Traces traces(50);
  for (int t = 0; t < 50; ++t) {
    const uint64_t tid = 0x5eed000000000000ull + static_cast<uint64_t>(t) * 7919;
    const uint64_t root = 0x7000000000000000ull + static_cast<uint64_t>(t) * 104729;
    for (int i = 0; i < kSpans; ++i) {
      auto s = std::make_unique<pb::Span>();
      s->Service = "checkout";
      s->Name = i == 0 ? "http.request" : "postgres.query";
      s->Resource = i == 0 ? "POST /api/cart" : "SELECT * FROM items WHERE cart_id = ? AND sku = ?";
      s->TraceID = tid;
      s->SpanID = i == 0 ? root : root + static_cast<uint64_t>(i);
      s->ParentID = i == 0 ? 0 : root;
      s->Start = 1700000000000000000 + i * 1000;
      s->Duration = 1500000 + i;
      s->Meta.emplace();
      s->Meta->Set("http.method", "POST");
      s->Meta->Set("http.url", "https://shop.example/api/cart");
      s->Meta->Set("env", "prod");
      s->Meta->Set("version", "1.4.2");
      s->Meta->Set("component", "net/http");
      s->Meta->Set("span.kind", "server");
      s->Meta->Set("db.instance", "orders");
      s->Meta->Set("peer.hostname", "db-1.internal");
      s->Metrics.emplace();
      s->Metrics->Set("_sampling_priority_v1", 1.0);
      s->Metrics->Set("_dd.measured", 1.0);
      s->Metrics->Set("process_id", 4242.0);
      s->Type = i == 0 ? "web" : "sql";
      traces[t].push_back(std::move(s));
    }
  }
  std::string out;
  pb::MarshalMsg(traces, out);
  return out;
}

// One pipeline worker's share of a v0.4 request: the receiver's decoding,
// the processor (normalise, filter, obfuscate, sample, statistics input)
// and the encoding of the kept chunks for the trace writer; /1 with the
// span interpreter as spanhub runs it, /0 without. The concentrator adds on
// its own thread: the CPU time is the whole process's, so spans/s is spans
// per CPU-second.
void BM_Trace_Process(benchmark::State& state) {
  kelvane::bench::QuietLogger();
  const std::string body = LoadBody();
  kelvane::util::Chan<pb::StatsPayload> statsOut(100);
  std::string encoded;
  int64_t kept = 0;
  kelvane::trace::process::Options opts;
  opts.Hostname = "bench-host";
  opts.AgentVersion = "7";
  if (state.range(0) != 0) {
    auto engine = std::make_shared<const kelvane::trace::interpreter::SpanInterpreterEngine>(
        kelvane::trace::interpreter::Config{});
    opts.Interpret = [engine](pb::Trace& spans) { engine->InterpretInPlace(spans); };
  }
  kelvane::trace::process::Processor proc(opts, &statsOut, [&](kelvane::trace::process::SampledChunks ss) {
    encoded.clear();
    for (const auto& c : ss.TracerPayload.Chunks) {
      if (c) kept += static_cast<int64_t>(kelvane::trace::writer::EncodeChunk(*c, encoded) > 0);
    }
  });
  proc.Start();
  kelvane::trace::info::Tags tags;
  tags.Lang = "python";
  const long before = kelvane::bench::ThreadMallocs();
  for (auto _ : state) {
    auto d = kelvane::trace::api::decodeTracerPayload("v0.4", "application/msgpack", body, tags, "");
    if (!d) {
      state.SkipWithError(d.error().message().c_str());
      break;
    }
    kelvane::trace::process::Payload p;
    p.Source = std::make_shared<kelvane::trace::process::SourceStats>();
    p.TracerPayload = std::move(*d->payload);
    p.TracerPayload.LanguageName = "python";
    proc.Process(p);
  }
  kelvane::bench::ReportAllocs(state, "allocs_per_span", kelvane::bench::ThreadMallocs() - before,
                               static_cast<double>(state.iterations()) * 50 * kSpans);
  proc.Stop();
  state.SetItemsProcessed(state.iterations() * 50 * kSpans);
  state.counters["kept_traces_per_request"] =
      static_cast<double>(kept) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}
BENCHMARK(BM_Trace_Process)->Arg(0)->Arg(1)->MeasureProcessCPUTime();

}  // namespace trace_processing_bench
