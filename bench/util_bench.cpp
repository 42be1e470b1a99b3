/*
 * Times one Sprintf call that mixes string, integer, general and quoted verbs in a single format.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/util/strfmt.h"

namespace {

void BM_Util_Sprintf(benchmark::State& state) {
  std::string host = "web-01";
  for (auto _ : state) {
    benchmark::DoNotOptimize(kelvane::util::Sprintf("%s:%d took %v (%q)", host, 8125, 1.5, "ok"));
  }
}
BENCHMARK(BM_Util_Sprintf);

}  // namespace
