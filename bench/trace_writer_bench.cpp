// The trace writer's share of every span: a worker encoding the kept chunks
// of a request in the posted form, and a compressor thread gzipping a
// flushed payload made of many such batches. Items are spans; the spans are
// those of bench/spanhub_load.sh once processed (8 meta entries, 4 metrics).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "pkg/trace/pb/tracer_payload.h"
#include "pkg/trace/writer/writer.h"

namespace pb = kelvane::trace::pb;
namespace writer = kelvane::trace::writer;

namespace trace_writer_bench {

constexpr int kTraces = 50;
constexpr int kSpans = 10;

std::vector<std::unique_ptr<pb::TraceChunk>> LoadChunks(int batch) {
  std::vector<std::unique_ptr<pb::TraceChunk>> chunks;
  for (int t = 0; t < kTraces; ++t) {
    auto c = std::make_unique<pb::TraceChunk>();
    c->Priority = 1;
    const uint64_t tid = 0x5eed000000000000ull + static_cast<uint64_t>(batch * kTraces + t) * 7919;
    const uint64_t root = 0x7000000000000000ull + static_cast<uint64_t>(batch * kTraces + t) * 104729;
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
      if (i == 0) s->Metrics->Set("_top_level", 1.0);
      s->Type = i == 0 ? "web" : "sql";
      c->Spans.push_back(std::move(s));
    }
    chunks.push_back(std::move(c));
  }
  return chunks;
}

// A worker's encoding of one request's kept chunks into a new batch.
void BM_TraceWriter_EncodeChunks(benchmark::State& state) {
  const auto chunks = LoadChunks(0);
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
  for (int b = 0; in < static_cast<size_t>(writer::kMaxPayloadSize); ++b) {
    std::string out;
    (void)writer::EncodeChunks(LoadChunks(b), out);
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
