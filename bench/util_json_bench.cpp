/*
 * Times the streaming JSON writer on a batch of 100 metric series that is built once, before the
 * loop. Each iteration writes the whole document into one reused string, checks that the writer
 * finished without an error, and adds the document's size to the byte total behind the reported
 * throughput.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pkg/util/json_writer.h"

namespace {

struct Series {
  std::string metric;
  std::string host;
  std::vector<std::pair<int64_t, double>> points;
  std::vector<std::string> tags;
};

std::vector<Series> MakeSeries() {
  std::vector<Series> all;
  for (int i = 0; i < 100; i++) {
    Series s;
    s.metric = "system.cpu.user." + std::to_string(i);
    s.host = "web-01.example.internal";
    // Points lie 10 apart in time; series 0 gets 0.333..., 0.25 and 0.2, so long and short
    // fractions are both formatted.
    for (int p = 0; p < 3; p++) s.points.emplace_back(1700000000 + 10 * p, 0.1 * i + 1.0 / (p + 3));
    s.tags = {"env:prod", "service:checkout", "version:1.2." + std::to_string(i % 7), "region:eu-west-1"};
    all.push_back(std::move(s));
  }
  return all;
}

// A series payload as the agent sends it: one object per series with its
// name, points, tags and a few fixed fields.
void BM_Util_JsonWriter(benchmark::State& state) {
  const std::vector<Series> series = MakeSeries();
  std::string out;
  int64_t bytes = 0;
  for (auto _ : state) {
    // Emptied, not recreated, so that later iterations can reuse the memory already allocated.
    out.clear();
    kelvane::util::JsonWriter w(out);
    w.BeginObject().Key("series").BeginArray();
    for (const auto& s : series) {
      w.BeginObject();
      w.Field("metric", s.metric);
      w.Key("points").BeginArray();
      for (const auto& [ts, v] : s.points) w.BeginArray().Int(ts).Double(v).EndArray();
      w.EndArray();
      w.Field("tags", s.tags);
      w.Field("host", s.host);
      w.Field("type", "gauge");
      w.Field("interval", 10);
      w.EndObject();
    }
    w.EndArray().EndObject();
    if (w.Finish()) state.SkipWithError("writer failed");
    bytes += static_cast<int64_t>(out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Util_JsonWriter);

}  // namespace
