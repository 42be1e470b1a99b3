#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "pkg/quantile/agent.h"
#include "pkg/quantile/config.h"
#include "pkg/quantile/sketch.h"

namespace {

using kelvane::quantile::Agent;
using SketchConfig = kelvane::quantile::Config;
using kelvane::quantile::Default;
using kelvane::quantile::Key;
using kelvane::quantile::Sketch;

// Unweighted inserts through the agent, as statsd distributions arrive:
// key, summary and the 512-key buffer, with its batched merge into the bins.
void BM_Quantile_Insert(benchmark::State& state) {
  std::mt19937_64 rng(1);
  std::lognormal_distribution<double> dist(0.0, 1.5);
  std::vector<double> values(4096);
  for (double& v : values) v = dist(rng);

  Agent agent;
  size_t i = 0;
  for (auto _ : state) {
    agent.Insert(values[i & 4095], 1);
    // Start over now and then so the bins stay at a steady size.
    if (++i % (1 << 18) == 0) agent.Sketch.Reset();
  }
  benchmark::DoNotOptimize(agent.Sketch.count);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Quantile_Insert);

Sketch WithKeys(const SketchConfig& wide, int first, int n) {
  Sketch s;
  std::vector<double> values;
  for (int k = first; k < first + n; ++k) {
    for (int j = 0; j < 1 + k % 3; ++j) values.push_back(wide.f64(static_cast<Key>(k)));
  }
  s.InsertMany(wide, values);
  return s;
}

// Merge of two 4096-bin sketches that share half their keys; the result is
// trimmed back to 4096 bins. Each round starts from a copy of the first.
void BM_Quantile_Merge(benchmark::State& state) {
  const SketchConfig& c = Default();
  auto wide = kelvane::quantile::NewConfig(0, 0, 8192);
  const Sketch a = WithKeys(*wide, 1000, 4096);
  const Sketch b = WithKeys(*wide, 1000 + 2048, 4096);
  Sketch dst;
  for (auto _ : state) {
    a.CopyTo(dst);
    dst.Merge(c, b);
    benchmark::DoNotOptimize(dst.bins.data());
  }
  state.counters["bins"] = static_cast<double>(dst.bins.size());
}
BENCHMARK(BM_Quantile_Merge);

}  // namespace
