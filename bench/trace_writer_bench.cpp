// The trace writer's share of every span: a worker encoding the kept chunks
// of a request in the posted form, and a compressor thread gzipping a
// flushed payload made of many such batches (the load bench sends one body
// again and again). Items are spans; the spans are those of
// bench/spanhub_load.sh (8 meta entries, 3 or 4 metrics).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "pkg/trace/pb/trace.h"
#include "pkg/trace/pb/tracer_payload.h"
#include "pkg/trace/writer/writer.h"

namespace pb = kelvane::trace::pb;
namespace writer = kelvane::trace::writer;

namespace trace_processing_bench {
std::string LoadBody();  // bench/trace_processing_bench.cpp
}

namespace trace_writer_bench {

constexpr int kTraces = 50;
constexpr int kSpans = 10;

// The chunks of one request of the load bench, as its worker hands them on:
// the root span marked top-level.
std::vector<std::unique_ptr<pb::TraceChunk>> LoadChunks() {
  pb::Traces traces;
  if (auto rest = pb::UnmarshalMsg(traces, trace_processing_bench::LoadBody()); !rest) return {};
  std::vector<std::unique_ptr<pb::TraceChunk>> chunks;
  for (auto& t : traces) {
    auto c = std::make_unique<pb::TraceChunk>();
    c->Priority = 1;
    c->Spans = std::move(t);
    c->Spans.front()->Metrics->Set("_top_level", 1.0);
    chunks.push_back(std::move(c));
  }
  return chunks;
}

// A worker's encoding of one request's kept chunks into a new batch.
void BM_TraceWriter_EncodeChunks(benchmark::State& state) {
  const auto chunks = LoadChunks();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    benchmark::DoNotOptimize(writer::EncodeChunks(chunks, out));
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kTraces * kSpans);
  state.counters["bytes_per_span"] = static_cast<double>(bytes) / (kTraces * kSpans);
}
BENCHMARK(BM_TraceWriter_EncodeChunks);

// A compressor's work on one flushed payload: the head and the batches of
// ~3 MB worth of requests, gzipped as one stream.
void BM_TraceWriter_GzipPayload(benchmark::State& state) {
  std::vector<std::string> parts{writer::EncodeTracePayload("bench-host", "prod", {})};
  size_t in = parts[0].size();
  int spans = 0;
  const auto chunks = LoadChunks();
  while (in < static_cast<size_t>(writer::kMaxPayloadSize)) {
    std::string out;
    (void)writer::EncodeChunks(chunks, out);
    in += out.size();
    spans += kTraces * kSpans;
    parts.push_back(std::move(out));
  }
  writer::GzipScratch scratch;
  size_t outBytes = 0;
  for (auto _ : state) {
    auto body = writer::GzipParts(parts, &scratch);
    if (!body) {
      state.SkipWithError(body.error().message().c_str());
      break;
    }
    outBytes = body->size();
    benchmark::DoNotOptimize(body->data());
  }
  state.SetItemsProcessed(state.iterations() * spans);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in));
  state.counters["ratio"] = static_cast<double>(in) / static_cast<double>(std::max<size_t>(1, outBytes));
}
BENCHMARK(BM_TraceWriter_GzipPayload);

}  // namespace trace_writer_bench
