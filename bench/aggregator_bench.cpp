// The aggregator's per-sample cost: context resolution and the sampler.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/aggregator/check_sampler.h"
#include "pkg/aggregator/time_sampler.h"
#include "pkg/metrics/metric_sample.h"
#include "pkg/util/sort_uniq.h"

namespace {

using namespace kelvane;

metrics::MetricSample TenTagSample() {
  metrics::MetricSample s;
  s.Name = "bench.requests";
  s.Value = 1;
  s.Mtype = metrics::MetricType::Gauge;
  s.Host = "myhost";
  for (int i = 0; i < 10; ++i) s.Tags.push_back("tag" + std::to_string(i) + ":value" + std::to_string(i));
  return s;
}

// One statsd sample through the time sampler's context resolution into its
// gauge sampler (the aggregator's hot path for batches).
void BM_Aggregator_Sample(benchmark::State& state) {
  aggregator::TimeSampler ts(10);
  metrics::MetricSample s = TenTagSample();
  double now = 1609459205;
  int64_t n = 0;
  for (auto _ : state) {
    s.Value = static_cast<double>(n++);
    ts.addSample(s, now);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Aggregator_Sample);

// One check sample as the loop handles it: tags sorted and de-duplicated,
// then context resolution into the check sampler.
void BM_Aggregator_CheckSample(benchmark::State& state) {
  aggregator::CheckSampler cs(2, true, std::chrono::hours(25));
  const metrics::MetricSample base = TenTagSample();
  metrics::MetricSample s = base;
  for (auto _ : state) {
    s.Tags = base.Tags;
    auto kept = util::SortUniqInPlace(std::span(s.Tags));
    s.Tags.resize(kept.size());
    cs.addSample(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Aggregator_CheckSample);

// A cluster check's run in its sampler: 40,000 gauges of a dozen tags each
// (contexts known from the runs before) handed over as the aggregator's
// loop hands a sender's records, then the commit that turns them into
// series and the flush that takes those.
void BM_Aggregator_CheckRunCommit(benchmark::State& state) {
  constexpr int kSamples = 40000;
  aggregator::CheckSampler cs(2, true, std::chrono::hours(25));
  auto make = [] {
    std::vector<metrics::MetricSample> out(kSamples);
    for (int i = 0; i < kSamples; ++i) {
      metrics::MetricSample& s = out[static_cast<size_t>(i)];
      s.Name = "kubernetes_state.container.status_report." + std::to_string(i % 23);
      s.Value = i % 3;
      s.Mtype = metrics::MetricType::Gauge;
      s.Host = "node-" + std::to_string(i % 100) + "-bar-cluster";
      for (int t = 0; t < 12; ++t) s.Tags.push_back("kube_tag_" + std::to_string(t) + ":value-" + std::to_string(i));
    }
    return out;
  };
  double now = 1700000000;
  size_t series = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<metrics::MetricSample> run = make();
    state.ResumeTiming();
    for (auto& m : run) {
      m.Timestamp = now;
      cs.addSample(std::move(m));
    }
    cs.commit(now);
    auto flushed = cs.flush();
    state.PauseTiming();
    series += flushed.first.size();
    flushed = {};
    run.clear();
    now += 15;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
  state.counters["series_per_run"] = static_cast<double>(series) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Aggregator_CheckRunCommit)->Unit(benchmark::kMillisecond);

}  // namespace
