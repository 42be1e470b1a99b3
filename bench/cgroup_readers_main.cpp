// The cost per container of reading its figures from the cgroup files: the
// docker metrics collector over 20 containers laid out as on a v1 host and
// as on a v2-only host (each driver's layout), every read going to the
// files (no cache). Run by bench/container_checks.sh --fixtures.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pkg/util/containers/providers/cgroups/cgroups_testutil.h"
#include "pkg/util/containers/v2/metrics/docker/docker.h"

namespace {

using namespace kelvane;
using containers::cgroups::FixtureTree;
using containers::cgroups::Layout;

constexpr int kContainers = 20;

std::string ID(int i) {
  std::string id = std::to_string(i);
  return std::string(64 - id.size(), 'a') + id;
}

void Run(benchmark::State& state, bool unified) {
  const auto layout = static_cast<Layout>(state.range(0));
  FixtureTree tree(std::string(unified ? "bench-v2-" : "bench-v1-") + containers::cgroups::LayoutName(layout));
  for (int i = 0; i < kContainers; i++) {
    if (unified) {
      (void)tree.AddUnified(layout, ID(i), 1000 + i, containers::cgroups::SampleUnifiedFiles());
    } else {
      (void)tree.AddV1(layout, ID(i), 1000 + i);
    }
  }
  containers::metrics::docker::Collector c(
      [](const std::string& id) -> std::expected<int64_t, util::Error> {
        return 1000 + std::stoi(id.substr(id.find_last_not_of("0123456789") + 1));
      },
      tree.roots());
  for (auto _ : state) {
    for (int i = 0; i < kContainers; i++) {
      auto s = c.GetContainerStats(ID(i), util::Duration::zero());
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetItemsProcessed(state.iterations() * kContainers);
  state.SetLabel(containers::cgroups::LayoutName(layout));
}

void BM_CgroupReaders_V1(benchmark::State& state) { Run(state, false); }
void BM_CgroupReaders_V2(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_CgroupReaders_V1)->DenseRange(0, 3);
BENCHMARK(BM_CgroupReaders_V2)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
