// Payload writers: series per second into compressed bodies.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>

#include "pkg/metrics/series_payload.h"
#include "pkg/serializer/stream/stream.h"

namespace {

using namespace kelvane;  // NOLINT

metrics::Series BenchSeries(int n) {
  metrics::Series out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    metrics::Serie s;
    s.Name = "system.net.bytes_rcvd." + std::to_string(i % 50);
    s.Points = {{1700000000.0 + i % 15, 1234.5 + i}};
    for (int t = 0; t < 5; ++t) s.Tags.push_back("tag" + std::to_string(t) + ":value" + std::to_string((i * 7 + t) % 97));
    s.Host = "web-01.example.internal";
    s.MType = (i % 3 == 0) ? metrics::APIMetricType::Rate : metrics::APIMetricType::Gauge;
    s.Interval = 10;
    out.push_back(std::move(s));
  }
  return out;
}

constexpr int kSeries = 10000;

void BM_Payload_SeriesJSON(benchmark::State& state) {
  metrics::SeriesMarshaler m(BenchSeries(kSeries));
  auto builder = stream::NewJSONPayloadBuilder(true);
  size_t bytes = 0;
  for (auto _ : state) {
    auto bodies = builder->Build(m);
    if (!bodies) state.SkipWithError("build failed");
    for (const auto& b : *bodies) bytes += b->size();
  }
  state.SetItemsProcessed(state.iterations() * kSeries);
  state.counters["bytes_out_per_series"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations() * kSeries);
}
BENCHMARK(BM_Payload_SeriesJSON)->Unit(benchmark::kMillisecond);

// The statsd flush at 1,000 names x 10 tags: 7,000 counter series of one
// point each, streamed as JSON into compressed bodies the way SendSeries
// does with its default settings (shared buffers, one body at this size).
// The series come in no particular order, as the aggregator's table
// hands them over.
metrics::Series StatsdSeries() {
  metrics::Series out;
  out.reserve(7000);
  for (int i = 0; i < 7000; ++i) {
    const int metric = i % 1000;
    const int variant = i / 1000;
    metrics::Serie s;
    s.Name = "bench.metric." + std::to_string(metric);
    s.Points = {{1700000000.0, 0.1 * (i % 50) + variant}};
    for (int t = 0; t < 10; ++t)
      s.Tags.push_back("tag" + std::to_string(t) + ":value" + std::to_string((variant + t) % 7));
    s.Host = "bench";
    s.MType = metrics::APIMetricType::Rate;
    s.Interval = 10;
    out.push_back(std::move(s));
  }
  std::mt19937 shuffle(42);
  std::shuffle(out.begin(), out.end(), shuffle);
  return out;
}

// Streams `series` as JSON into compressed bodies (shared buffers, as
// SendSeries does with its default settings), once per iteration.
void StreamSeriesJSON(benchmark::State& state, metrics::Series series) {
  const auto n = static_cast<double>(series.size());
  metrics::SeriesMarshaler m(std::move(series));
  auto builder = stream::NewJSONPayloadBuilder(true);
  size_t bytes = 0;
  size_t bodies_out = 0;
  for (auto _ : state) {
    auto bodies = builder->Build(m);
    if (!bodies) state.SkipWithError("build failed");
    for (const auto& b : *bodies) bytes += b->size();
    bodies_out += bodies->size();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(iterations * n));
  state.counters["bytes_out_per_series"] = static_cast<double>(bytes) / (iterations * n);
  state.counters["bodies"] = static_cast<double>(bodies_out) / iterations;
}

void BM_Payload_StatsdSeriesJSON(benchmark::State& state) { StreamSeriesJSON(state, StatsdSeries()); }
BENCHMARK(BM_Payload_StatsdSeriesJSON)->Unit(benchmark::kMillisecond);

// A cluster check's flush: 40,000 gauge series of a dozen tags each, about
// 11 MB of JSON, so that most bodies reach the uncompressed limit and are
// packed on the way (the default limits, shared buffers).
metrics::Series ClusterSeries() {
  metrics::Series out;
  out.reserve(40000);
  for (int i = 0; i < 40000; ++i) {
    metrics::Serie s;
    s.Name = "kubernetes_state.container.status_report.count." + std::to_string(i % 23);
    s.Points = {{1700000000.0, static_cast<double>(i % 3)}};
    const int pod = i % 1000;
    s.Tags = {"kube_namespace:ns-" + std::to_string(pod % 20),
              "pod_name:web" + std::to_string(pod % 300) + "-5d8f7c9b4-x" + std::to_string(pod),
              "kube_deployment:web" + std::to_string(pod % 150),
              "kube_replica_set:web" + std::to_string(pod % 300) + "-5d8f7c9b4",
              "kube_container_name:" + std::string(i % 2 ? "web" : "proxy"),
              "kube_cluster_name:bar-cluster",
              "node:node-" + std::to_string(pod % 100),
              "uid:p" + std::to_string(pod),
              "namespace:ns-" + std::to_string(pod % 20),
              "kube_app:web",
              "phase:Running",
              "kube_zone:a"};
    s.Host = "node-" + std::to_string(pod % 100) + "-bar-cluster";
    s.SourceTypeName = "System";
    out.push_back(std::move(s));
  }
  return out;
}

void BM_Payload_ClusterSeriesJSON(benchmark::State& state) { StreamSeriesJSON(state, ClusterSeries()); }
BENCHMARK(BM_Payload_ClusterSeriesJSON)->Unit(benchmark::kMillisecond);

// The same flush as SendSeries handles it: a list of its own each time
// (made outside the timing), streamed once while written series are
// released (argument 1; 0 drops them all at the end), then dropped.
void BM_Payload_ClusterSeriesJSONOwned(benchmark::State& state) {
  const metrics::Series series = ClusterSeries();
  auto builder = stream::NewJSONPayloadBuilder(true);
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto m = metrics::NewSeriesMarshaler(series);
    state.ResumeTiming();
    if (state.range(0) != 0) m->ReleaseItemsOnceWritten();
    auto bodies = builder->Build(*m);
    if (!bodies) state.SkipWithError("build failed");
    for (const auto& b : *bodies) bytes += b->size();
    m.reset();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(iterations * static_cast<double>(series.size())));
  state.counters["bytes_out_per_series"] = static_cast<double>(bytes) / (iterations * static_cast<double>(series.size()));
}
BENCHMARK(BM_Payload_ClusterSeriesJSONOwned)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Payload_SeriesProto(benchmark::State& state) {
  metrics::SeriesMarshaler m(BenchSeries(kSeries));
  size_t bytes = 0;
  for (auto _ : state) {
    auto ctx = marshaler::DefaultBufferContext();
    auto bodies = m.MarshalSplitCompress(ctx);
    if (!bodies) state.SkipWithError("marshal failed");
    for (const auto& b : *bodies) bytes += b->size();
  }
  state.SetItemsProcessed(state.iterations() * kSeries);
  state.counters["bytes_out_per_series"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations() * kSeries);
}
BENCHMARK(BM_Payload_SeriesProto)->Unit(benchmark::kMillisecond);

// The floor under BM_Payload_SeriesProto: zlib alone, at the default level
// every body uses, over the same uncompressed protobuf bytes.
void BM_Payload_SeriesProtoZlibOnly(benchmark::State& state) {
  metrics::SeriesMarshaler m(BenchSeries(kSeries));
  auto ctx = marshaler::DefaultBufferContext();
  auto bodies = m.MarshalSplitCompress(ctx);
  if (!bodies) {
    state.SkipWithError("marshal failed");
    return;
  }
  std::string raw;
  for (const auto& b : *bodies) {
    z_stream in{};
    inflateInit(&in);
    in.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b->data()));
    in.avail_in = static_cast<uInt>(b->size());
    char chunk[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
      in.next_out = reinterpret_cast<Bytef*>(chunk);
      in.avail_out = sizeof(chunk);
      rc = inflate(&in, Z_NO_FLUSH);
      raw.append(chunk, sizeof(chunk) - in.avail_out);
    }
    inflateEnd(&in);
  }
  std::string out(compressBound(raw.size()), '\0');
  for (auto _ : state) {
    uLongf len = out.size();
    compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
              Z_DEFAULT_COMPRESSION);
    benchmark::DoNotOptimize(len);
  }
  state.SetItemsProcessed(state.iterations() * kSeries);
  state.counters["raw_bytes_per_series"] = static_cast<double>(raw.size()) / kSeries;
}
BENCHMARK(BM_Payload_SeriesProtoZlibOnly)->Unit(benchmark::kMillisecond);

}  // namespace
