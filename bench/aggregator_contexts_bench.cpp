// The statsd time sampler under the shape of a busy intake: 7,000 contexts
// (1,000 names, each seen with 7 tag sets of 10 tags), visited in turn, so
// that context lookups meet a table much larger than one entry.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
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

// The statsd workers' hand-over: compact samples of known contexts (keys
// computed ahead, each pointing to its description) with the hint the
// worker keeps per context, in batches of 256.
struct HintedStream {
  std::vector<metrics::MetricSample> descs = ManyContextSamples();
  std::vector<aggregator::ContextHint> hints = std::vector<aggregator::ContextHint>(descs.size());
  std::vector<metrics::MetricSample> samples;
  std::vector<aggregator::ContextHint*> sampleHints;

  HintedStream() {
    aggregator::ContextKeyPrecomputer pre;
    for (auto& d : descs) pre.Fill(d);
    for (size_t k = 0, i = 0; k < descs.size(); ++k, i = (i + 2477) % descs.size()) {
      metrics::MetricSample s;
      s.Desc = &descs[i];
      s.ContextKey = descs[i].ContextKey;
      s.Value = static_cast<double>(1 + k % 97);
      s.Mtype = descs[i].Mtype;
      s.SampleRate = 1;
      samples.push_back(std::move(s));
      sampleHints.push_back(&hints[i]);
    }
  }
  // Adds the whole stream, 256 samples at a time (each batch under `mu`
  // when given, as the aggregator's lock).
  void AddAll(aggregator::TimeSampler& ts, double now, std::mutex* mu = nullptr) {
    constexpr size_t kBatch = 256;
    for (size_t i = 0; i < samples.size(); i += kBatch) {
      const size_t n = std::min(kBatch, samples.size() - i);
      std::unique_lock<std::mutex> lock;
      if (mu != nullptr) lock = std::unique_lock(*mu);
      ts.addSamples(std::span(samples.data() + i, n), now,
                    std::span<aggregator::ContextHint* const>(&sampleHints[i], n));
    }
  }
};

void BM_Aggregator_StatsdHintedBatch(benchmark::State& state) {
  aggregator::TimeSampler ts(10);
  HintedStream stream;
  const double now = 1609459205;
  stream.AddAll(ts, now);
  for (auto _ : state) stream.AddAll(ts, now);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(stream.samples.size()));
}
BENCHMARK(BM_Aggregator_StatsdHintedBatch);

// The same from two workers at once into one sampler, batch by batch under
// one lock: every context's slot is written from both cores in turn.
void BM_Aggregator_StatsdTwoWorkers(benchmark::State& state) {
  static std::unique_ptr<aggregator::TimeSampler> shared;
  static std::mutex mu;
  const double now = 1609459205;
  HintedStream stream;
  if (state.thread_index() == 0) {
    shared = std::make_unique<aggregator::TimeSampler>(10);
    stream.AddAll(*shared, now);
  }
  for (auto _ : state) stream.AddAll(*shared, now, &mu);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(stream.samples.size()));
}
BENCHMARK(BM_Aggregator_StatsdTwoWorkers)->Threads(2)->UseRealTime();

// One 10-second bucket of the 7,000 contexts (one sample each, as above)
// and the flush that closes it: the series of every context, named.
// "locked_us": the part of the flush the aggregator does under its lock;
// "naming_us": the series made after it.
void BM_Aggregator_StatsdFlush(benchmark::State& state) {
  aggregator::TimeSampler ts(10);
  HintedStream stream;
  double now = 1609459200;
  size_t series = 0;
  std::chrono::nanoseconds locked{0}, naming{0};
  for (auto _ : state) {
    stream.AddAll(ts, now);
    now += 10;
    const auto start = std::chrono::steady_clock::now();
    auto [closed, sketches] = ts.flushClosed(now);
    locked += std::chrono::steady_clock::now() - start;
    const auto named = std::chrono::steady_clock::now();
    metrics::Series made = aggregator::TimeSampler::SeriesOf(std::move(closed));
    naming += std::chrono::steady_clock::now() - named;
    series += made.size();
  }
  benchmark::DoNotOptimize(series);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(stream.samples.size()));
  const auto perFlush = [&](std::chrono::nanoseconds d) {
    return static_cast<double>(d.count()) / 1e3 / static_cast<double>(state.iterations());
  };
  state.counters["locked_us"] = perFlush(locked);
  state.counters["naming_us"] = perFlush(naming);
}
BENCHMARK(BM_Aggregator_StatsdFlush);

}  // namespace
