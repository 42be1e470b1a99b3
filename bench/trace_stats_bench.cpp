// Trace statistics in their msgpack form: the intake decoding a client's
// statistics body (in place, and through the stream reader over the same
// bytes), and the stats writer encoding and gzipping a full payload (4,000
// entries with their sketches, some 4 MB uncompressed) for a post that
// goes nowhere. peak_rss_kib is how far the process's resident memory rose
// above where it stood while the payload was sent: large blocks are mapped
// and unmapped at once here, so the uncompressed body shows in it when it
// is built whole.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <fstream>
#include <string>

#include "bench/bench_util.h"
#include "pkg/trace/pb/stats.h"
#include "pkg/trace/writer/writer.h"

namespace pb = kelvane::trace::pb;
namespace writer = kelvane::trace::writer;

namespace trace_stats_bench {

// Bytes that compress like a sketch's: a few distinct values, mostly small.
std::string SketchBytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1664525u + 1013904223u;
    out[i] = static_cast<char>((seed >> 24) & ((i % 4 == 0) ? 0xff : 0x0f));
  }
  return out;
}

pb::ClientStatsPayload Client(int buckets, int groups) {
  pb::ClientStatsPayload c;
  c.Hostname = "bench-host";
  c.Env = "prod";
  c.Version = "1.2.3";
  c.Lang = "python";
  c.TracerVersion = "2.8.0";
  c.RuntimeID = "6f1c0a0e-4a4b-4f0e-9c55-1f6e2d1f0c11";
  c.Service = "web";
  for (int b = 0; b < buckets; b++) {
    pb::ClientStatsBucket bucket;
    bucket.Start = 1700000000000000000ull + static_cast<uint64_t>(b) * 10000000000ull;
    bucket.Duration = 10000000000ull;
    for (int g = 0; g < groups; g++) {
      pb::ClientGroupedStats s;
      s.Service = "web";
      s.Name = "http.request";
      s.Resource = "GET /api/v1/items/" + std::to_string(g);
      s.HTTPStatusCode = 200;
      s.Type = "web";
      s.Hits = 100 + static_cast<uint64_t>(g);
      s.Errors = static_cast<uint64_t>(g % 7);
      s.Duration = 123456789;
      s.OkSummary = SketchBytes(700, static_cast<uint32_t>(g));
      s.ErrorSummary = SketchBytes(200, static_cast<uint32_t>(g + 1));
      s.TopLevelHits = 100;
      bucket.Stats.push_back(std::move(s));
    }
    c.Stats.push_back(std::move(bucket));
  }
  return c;
}

// One tracer's body: 2 buckets of 200 groups.
const std::string& ClientBody() {
  static const std::string body = [] {
    std::string out;
    Client(2, 200).MarshalMsg(out);
    return out;
  }();
  return body;
}

void BM_TraceStats_DecodeClientPayload(benchmark::State& state) {
  const std::string& body = ClientBody();
  for (auto _ : state) {
    pb::ClientStatsPayload p;
    auto rest = p.UnmarshalMsg(body);
    benchmark::DoNotOptimize(rest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_TraceStats_DecodeClientPayload);

void BM_TraceStats_DecodeClientPayloadStream(benchmark::State& state) {
  const std::string& body = ClientBody();
  for (auto _ : state) {
    pb::ClientStatsPayload p;
    auto r = kelvane::msgp::StreamReader::Over(body);
    benchmark::DoNotOptimize(p.DecodeMsg(r));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_TraceStats_DecodeClientPayloadStream);

long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string want = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(want, 0) == 0) return std::stol(line.substr(want.size()));
  }
  return 0;
}

void BM_TraceStats_WriterSendPayload(benchmark::State& state) {
  kelvane::bench::QuietLogger();
  // Every block above 128 KiB mapped on its own and given back when freed.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  kelvane::trace::config::AgentConfig cfg;
  cfg.Hostname = "bench-host";
  cfg.Endpoints = {{"key", "http://127.0.0.1:1", false}};
  cfg.SynchronousFlushing = true;
  kelvane::util::Chan<pb::StatsPayload> in(1);
  size_t posted = 0;
  auto w = writer::NewStatsWriter(cfg, &in, [&](const std::string&, const writer::payload& p, const std::string&) {
    posted = p.body.size();
    return writer::PostResult{200, "200 OK", {}};
  });
  if (!w) {
    state.SkipWithError(w.error().message().c_str());
    return;
  }
  pb::StatsPayload p;
  p.AgentHostname = "bench-host";
  p.AgentEnv = "prod";
  p.AgentVersion = "7.50.0";
  p.ClientComputed = true;
  for (int i = 0; i < 10; i++) p.Stats.push_back(Client(2, 200));
  std::string raw;
  p.MarshalMsg(raw);
  const size_t rawBytes = raw.size();
  std::string().swap(raw);
  long peak = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const long before = StatusKiB("VmRSS");
    if (!(*w)->SendPayload(p)) state.SkipWithError("encoding failed");
    peak = std::max(peak, StatusKiB("VmHWM") - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rawBytes));
  state.counters["peak_rss_kib"] = static_cast<double>(peak);
  state.counters["ratio"] = static_cast<double>(rawBytes) / static_cast<double>(std::max<size_t>(1, posted));
}
BENCHMARK(BM_TraceStats_WriterSendPayload)->Unit(benchmark::kMillisecond);

}  // namespace trace_stats_bench
