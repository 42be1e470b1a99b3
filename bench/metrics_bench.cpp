#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "pkg/aggregator/ckey/ckey.h"
#include "pkg/tagset/tagset.h"

namespace {

using namespace kelvane;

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

// The key of one context whose tags are in the reused buffer with their
// hashes (as the tagger hands them over): name and host hashing plus the
// tag-set hash with de-duplication.
void BM_Metrics_ContextKey(benchmark::State& state) {
  const auto tags = BenchTags(static_cast<size_t>(state.range(0)));
  ckey::KeyGenerator gen;
  tagset::HashingTagsAccumulator buf;
  buf.AppendAll(tags);
  benchmark::DoNotOptimize(gen.Generate("system.cpu.user", "web-frontend-01", buf));
  const long before = bench::ThreadMallocs();
  for (auto _ : state) {
    benchmark::DoNotOptimize(gen.Generate("system.cpu.user", "web-frontend-01", buf));
  }
  bench::ReportAllocs(state, "allocs_per_call", bench::ThreadMallocs() - before);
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
  const long before = bench::ThreadMallocs();
  for (auto _ : state) {
    buf.Reset();
    buf.AppendAll(tags);
    benchmark::DoNotOptimize(gen.Generate("system.cpu.user", "web-frontend-01", buf));
  }
  bench::ReportAllocs(state, "allocs_per_call", bench::ThreadMallocs() - before);
}
BENCHMARK(BM_Metrics_ContextKeyWithTagHashing)->Arg(1)->Arg(10)->Arg(64);

}  // namespace
