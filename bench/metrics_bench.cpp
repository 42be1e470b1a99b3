#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pkg/aggregator/ckey/ckey.h"
#include "pkg/tagset/tagset.h"

// Allocation count of the calling thread, taken at malloc itself so that
// it works whichever operator new the binary ends up with. Under the
// address sanitizer (which brings its own malloc) nothing is counted and
// the counter is not reported.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELVANE_METRICS_BENCH_COUNT_ALLOCS 0
#else
#define KELVANE_METRICS_BENCH_COUNT_ALLOCS 1
namespace {
constinit thread_local long g_metrics_bench_mallocs = 0;
}
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* malloc(std::size_t n) {
  ++g_metrics_bench_mallocs;
  return __libc_malloc(n);
}
#endif

namespace {

using namespace kelvane;

long Mallocs() {
#if KELVANE_METRICS_BENCH_COUNT_ALLOCS
  return g_metrics_bench_mallocs;
#else
  return 0;
#endif
}

// Tags of typical lengths; beyond the first ten, numbered ones.
std::vector<std::string> BenchTags(size_t n) {
  static const std::vector<std::string> typical = {
      "env:production",         "service:web-frontend",     "version:1.24.3",
      "region:eu-west-1",       "availability-zone:eu-west-1a", "team:platform",
      "kube_namespace:default", "pod_name:web-frontend-6d4cf56db6-9xz2k",
      "image_tag:v2024.05.01",  "instance-type:m5.large",
  };
  std::vector<std::string> tags;
  for (size_t i = 0; i < n; ++i) {
    tags.push_back(i < typical.size() ? typical[i] : "tag" + std::to_string(i) + ":value-" + std::to_string(i));
  }
  return tags;
}

void ReportAllocs(benchmark::State& state, long allocs) {
#if KELVANE_METRICS_BENCH_COUNT_ALLOCS
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
#else
  (void)state;
  (void)allocs;
#endif
}

// The key of one context whose tags are in the reused buffer with their
// hashes (as the tagger hands them over): name and host hashing plus the
// tag-set hash with de-duplication.
void BM_Metrics_ContextKey(benchmark::State& state) {
  const auto tags = BenchTags(static_cast<size_t>(state.range(0)));
  ckey::KeyGenerator gen;
  tagset::HashingTagsAccumulator buf;
  buf.AppendAll(tags);
  benchmark::DoNotOptimize(gen.Generate("system.cpu.user", "web-frontend-01", buf));
  const long before = Mallocs();
  for (auto _ : state) {
    benchmark::DoNotOptimize(gen.Generate("system.cpu.user", "web-frontend-01", buf));
  }
  ReportAllocs(state, Mallocs() - before);
}
BENCHMARK(BM_Metrics_ContextKey)->Arg(1)->Arg(4)->Arg(10)->Arg(64)->Arg(513);

// The whole road of a sample's own tags: refill the reused buffer (hashing
// every tag) and generate the key.
void BM_Metrics_ContextKeyWithTagHashing(benchmark::State& state) {
  const auto tags = BenchTags(static_cast<size_t>(state.range(0)));
  ckey::KeyGenerator gen;
  tagset::HashingTagsAccumulator buf;
  buf.AppendAll(tags);
  gen.Generate("system.cpu.user", "web-frontend-01", buf);
  const long before = Mallocs();
  for (auto _ : state) {
    buf.Reset();
    buf.AppendAll(tags);
    benchmark::DoNotOptimize(gen.Generate("system.cpu.user", "web-frontend-01", buf));
  }
  ReportAllocs(state, Mallocs() - before);
}
BENCHMARK(BM_Metrics_ContextKeyWithTagHashing)->Arg(1)->Arg(10)->Arg(64);

}  // namespace
