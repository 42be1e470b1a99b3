// The buffered aggregator's loop as the statsd workers feed it: batches of
// 32 samples put on its queue and taken by its one thread into the time
// sampler, counted and handed back to the pool.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/aggregator/aggregator.h"
#include "pkg/aggregator/inputs.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/expvar/expvar.h"
#include "pkg/metrics/metric_sample_pool.h"
#include "pkg/serializer/serializer_testutil.h"

namespace {

using namespace kelvane;

// The published count of statsd samples the loop has taken.
int64_t SamplesTaken() {
  auto published = std::dynamic_pointer_cast<expvar::Map>(expvar::Get("aggregator"));
  if (!published) return 0;
  auto v = std::dynamic_pointer_cast<expvar::Int>(published->Get("ZepstatsdMetricSample"));
  return v ? v->Value() : 0;
}

// One batch of 32 gauges over 32 contexts of ten tags each, sent to a
// started aggregator; the time stops once the loop has taken them all.
void BM_Aggregator_LoopBatch(benchmark::State& state) {
  auto cfg = config::NewConfig("kelvane", "KEL", std::nullopt);
  config::InitConfig(*cfg);
  cfg->Set("aggregator_stop_timeout", 0);
  serializer::testutil::DiscardSerializer serializer;
  aggregator::AggregatorOptions opts;
  opts.serializer = &serializer;
  opts.hostname = "bench";
  opts.flushInterval = util::Duration::zero();  // no flush: the loop alone
  opts.cfg = cfg.get();
  auto agg = aggregator::NewBufferedAggregator(opts);
  agg->Start();
  const metrics::MetricSamplePool& pool = agg->GetMetricSamplePool();
  auto inputs = agg->inputs();

  metrics::MetricSample proto;
  proto.Mtype = metrics::MetricType::Gauge;
  proto.Host = "bench";
  proto.SampleRate = 1;
  for (int i = 0; i < 10; ++i) proto.Tags.push_back("tag" + std::to_string(i) + ":value" + std::to_string(i));

  std::vector<std::string> names;
  for (int i = 0; i < 32; ++i) names.push_back("bench.loop." + std::to_string(i));

  const int64_t before = SamplesTaken();
  int64_t sent = 0;
  for (auto _ : state) {
    // Batches come back from the pool as they were sent: only the values
    // change, so the sending side stays cheaper than the loop.
    metrics::MetricSampleBatch batch = pool.GetBatch();
    if (batch.size() != names.size() || batch.back().Name != names.back()) {
      batch.resize(names.size());
      for (size_t i = 0; i < batch.size(); ++i) {
        batch[i] = proto;
        batch[i].Name = names[i];
      }
    }
    for (auto& s : batch) s.Value = static_cast<double>(sent);
    inputs->send(inputs->bufferedMetricIn, std::move(batch));
    sent += 32;
  }
  while (SamplesTaken() - before < sent) std::this_thread::yield();
  state.SetItemsProcessed(sent);
  agg->Stop();
}
BENCHMARK(BM_Aggregator_LoopBatch)->UseRealTime();

}  // namespace
