// The container filter's test of one container: the pause-image list plus
// four rules, compiled once; a test allocates nothing.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "pkg/util/containers/filter.h"

namespace {

using namespace kelvane;

void BM_ContainerFilter_IsExcluded(benchmark::State& state) {
  std::vector<std::string> exclude = containers::PauseContainerRules();
  exclude.insert(exclude.end(), {"image:^redis", "name:^tmp-", "kube_namespace:^kube-system$"});
  auto f = containers::NewFilter({"name:^keep-"}, exclude).filter;
  // A mix: one kept by no rule, one excluded by a pause rule, one by name.
  const std::string names[] = {"web-1", "pod", "tmp-x"};
  const std::string images[] = {"nginx:1.21", "k8s.gcr.io/pause:3.1", "busybox"};
  size_t i = 0, excluded = 0;
  const long before = bench::ThreadMallocs();
  for (auto _ : state) {
    excluded += f->IsExcluded(names[i % 3], images[i % 3], "default") ? 1 : 0;
    ++i;
  }
  bench::ReportAllocs(state, "allocs_per_test", bench::ThreadMallocs() - before);
  benchmark::DoNotOptimize(excluded);
}
BENCHMARK(BM_ContainerFilter_IsExcluded);

}  // namespace
