// The statsd time sampler under the shape of a busy intake: 7,000 contexts
// (1,000 names, each seen with 7 tag sets of 10 tags), visited in turn, so
// that context lookups meet a table much larger than one entry.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pkg/aggregator/context_resolver.h"
#include "pkg/aggregator/time_sampler.h"
#include "pkg/metrics/metric_sample.h"

namespace {

using namespace kelvane;

std::vector<metrics::MetricSample> ManyContextSamples() {
  std::vector<metrics::MetricSample> out;
  for (int m = 0; m < 7000; ++m) {
    metrics::MetricSample s;
    s.Name = "bench.metric." + std::to_string(m % 1000);
    s.Value = 1;
    s.Mtype = metrics::MetricType::Counter;
    s.SampleRate = 1;
    for (int t = 0; t < 10; ++t) s.Tags.push_back("tag" + std::to_string(t) + ":value" + std::to_string((m + t) % 7));
    out.push_back(std::move(s));
  }
  return out;
}

void BM_Aggregator_SampleManyContexts(benchmark::State& state) {
  aggregator::TimeSampler ts(10);
  const std::vector<metrics::MetricSample> samples = ManyContextSamples();
  const double now = 1609459205;
  for (const auto& s : samples) ts.addSample(s, now);
  size_t i = 0;
  for (auto _ : state) {
    ts.addSample(samples[i], now);
    if (++i == samples.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Aggregator_SampleManyContexts);

// The same contexts as the statsd workers hand them over: keys computed
// ahead, in an order that jumps around the tables.
void BM_Aggregator_SampleBatchKeysAhead(benchmark::State& state) {
  aggregator::TimeSampler ts(10);
  std::vector<metrics::MetricSample> samples = ManyContextSamples();
  aggregator::ContextKeyPrecomputer pre;
  for (auto& s : samples) pre.Fill(s);
  // A fixed stride coprime with the count visits every context once per
  // round, far from the last one.
  std::vector<metrics::MetricSample> order;
  for (size_t k = 0, i = 0; k < samples.size(); ++k, i = (i + 2477) % samples.size()) order.push_back(samples[i]);
  const double now = 1609459205;
  for (const auto& s : order) ts.addSample(s, now);
  size_t i = 0;
  for (auto _ : state) {
    ts.addSample(order[i], now);
    if (++i == order.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Aggregator_SampleBatchKeysAhead);

}  // namespace
