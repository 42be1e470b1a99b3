// The topology batcher: one hand-over of a component from a check to the
// batcher task, flushes at the default capacity included.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_util.h"
#include "pkg/batcher/batcher_impl.h"
#include "pkg/config/keys.h"
#include "pkg/serializer/metric_serializer.h"

namespace {

using namespace kelvane;  // NOLINT

// Takes the payloads and drops them.
class DiscardingSerializer : public serializer::AgentV1Serializer {
 public:
  util::Error SendJSONToV1Intake(std::string json) override {
    benchmark::DoNotOptimize(json);
    return {};
  }
};

void BM_Batcher_SubmitComponent(benchmark::State& state) {
  bench::QuietLogger();
  DiscardingSerializer serializer;
  batcher::AsynchronousBatcher b(&serializer, "node-1.example.internal", "agent", 10000, config::Global());
  const topology::Instance instance{.Type = "kubernetes", .URL = "cluster-1"};
  topology::Component component{.ExternalID = "urn:kubernetes:/cluster-1:default:pod/web-7d9f8b",
                                .Type = {.Name = "pod"}};
  (void)component.Data.PutNonEmpty("name", "web-7d9f8b");
  (void)component.Data.PutNonEmpty("namespace", "default");
  (void)component.Data.PutNonEmpty("labels", common::ValueList{"app:web", "tier:frontend"});
  const collector::check::ID checkID = "kubernetes:cluster-1:5f1c2d3e4a5b6c7d";
  for (auto _ : state) b.SubmitComponent(checkID, instance, component);
  b.Shutdown();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Batcher_SubmitComponent)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
