// The aggregator's per-sample cost: context resolution and the sampler.
#include <benchmark/benchmark.h>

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

}  // namespace
