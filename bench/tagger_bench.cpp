// The tagger's query and update costs, and the aggregator's sample cost
// with the tagger's statsd hook installed.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "pkg/aggregator/time_sampler.h"
#include "pkg/metrics/metric_sample.h"
#include "pkg/tagger/local/tagger_impl.h"
#include "pkg/tagger/tagger.h"
#include "pkg/tagset/tagset.h"
#include "pkg/util/clock.h"

namespace {

using namespace kelvane;

// Entities share the tag keys but not the values: entity 42 with kind "tag" gets tag3:value-42-3.
std::vector<std::string> TwentyTags(int entity, const char* kind) {
  std::vector<std::string> out;
  for (int i = 0; i < 20; ++i) {
    out.push_back(std::string(kind) + std::to_string(i) + ":value-" + std::to_string(entity) + "-" + std::to_string(i));
  }
  return out;
}

tagger::collectors::TagInfo Info(int entity) {
  auto tags = TwentyTags(entity, "tag");
  tagger::collectors::TagInfo info{.Source = "workloadmeta-container",
                                   .Entity = "container_id://" + std::to_string(entity)};
  // The 20 tags are split 8, 4 and 8 by cardinality: indexes 0 to 7, 8 to 11 and 12 to 19. No tag
  // is in two lists.
  info.LowCardTags.assign(tags.begin(), tags.begin() + 8);
  info.OrchestratorCardTags.assign(tags.begin() + 8, tags.begin() + 12);
  info.HighCardTags.assign(tags.begin() + 12, tags.end());
  return info;
}

// A local tagger holding 10,000 entities of 20 tags, installed as the
// front's default tagger.
struct Fixture {
  // The tagger keeps a pointer to this clock. Members are destroyed in reverse order, so the clock
  // has to stay declared before it.
  util::FakeClock clock;
  std::shared_ptr<tagger::local::LocalTagger> t;
  Fixture() {
    bench::QuietLogger();
    t = std::make_shared<tagger::local::LocalTagger>(tagger::collectors::Catalog{}, &clock);
    for (int e = 0; e < 10000; ++e) t->StoreForTest().ProcessTagInfo({Info(e)});
    // The reset has to come before the install, or it could undo it.
    tagger::ResetForTest();
    tagger::SetDefaultTagger(t);
  }
};

// Built on the first call and shared by the benchmarks that use it, so the 10,000 entities are
// stored once per process. It is never deleted, which avoids destroying it during exit.
Fixture& F() {
  static Fixture* f = new Fixture;
  return *f;
}

void BM_Tagger_Tag(benchmark::State& state) {
  F();
  // The ids are made ahead of the loop so that building strings is not timed.
  std::vector<std::string> ids;
  for (int e = 0; e < 10000; ++e) ids.push_back("container_id://" + std::to_string(e));
  size_t n = 0;
  for (auto _ : state) {
    // Walks through all the entities in turn, wrapping after 9999, instead of asking for the same
    // one again.
    auto tags = tagger::Tag(ids[n++ % ids.size()], tagger::collectors::HighCardinality);
    benchmark::DoNotOptimize(tags);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Tagger_Tag);

void BM_Tagger_AccumulateTagsFor(benchmark::State& state) {
  F();
  tagset::HashingTagsAccumulator acc;
  // Any id from 0 to 9999 exists in the fixture. One call is made before the allocation count
  // starts, so first-use growth of the accumulator is not charged to the loop.
  const std::string id = "container_id://4242";
  (void)tagger::AccumulateTagsFor(id, tagger::collectors::HighCardinality, acc);
  acc.Reset();
  const long before = bench::ThreadMallocs();
  for (auto _ : state) {
    (void)tagger::AccumulateTagsFor(id, tagger::collectors::HighCardinality, acc);
    // Without this the accumulator would gain the entity's tags again on each pass.
    acc.Reset();
  }
  bench::ReportAllocs(state, "allocs_per_op", bench::ThreadMallocs() - before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Tagger_AccumulateTagsFor);

void BM_Tagger_ProcessTagInfo(benchmark::State& state) {
  bench::QuietLogger();
  util::FakeClock clock;
  // A store of its own, so these updates leave the shared fixture alone. From the second iteration
  // on the entity is already present, so the figure is that of a repeated update, not of a first
  // insert.
  tagger::tagstore::TagStore store(&clock);
  const tagger::collectors::TagInfoBatch batch{Info(1)};
  for (auto _ : state) store.ProcessTagInfo(batch);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Tagger_ProcessTagInfo);

// BM_Aggregator_Sample with the tagger's hook installed: origin-less
// samples ask nothing of it.
void BM_Aggregator_SampleWithTaggerHook(benchmark::State& state) {
  F();
  // The hook is process-wide. It is removed after the loop so that later benchmarks sample without
  // it.
  metrics::SetEnrichTagsFunc(&tagger::EnrichTags, &tagger::NeedsEnrichment);
  aggregator::TimeSampler ts(10);
  metrics::MetricSample s;
  s.Name = "bench.requests";
  s.Value = 1;
  s.Mtype = metrics::MetricType::Gauge;
  s.Host = "myhost";
  for (int i = 0; i < 10; ++i) s.Tags.push_back("tag" + std::to_string(i) + ":value" + std::to_string(i));
  double now = 1609459205;
  int64_t n = 0;
  for (auto _ : state) {
    // Only the value changes. Name, host, tags and time stay fixed, so every sample belongs to the
    // same series.
    s.Value = static_cast<double>(n++);
    ts.addSample(s, now);
  }
  metrics::SetEnrichTagsFunc(nullptr);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Aggregator_SampleWithTaggerHook);

}  // namespace
