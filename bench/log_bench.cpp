#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_util.h"
#include "pkg/util/log/log.h"
#include "pkg/util/scrubber/scrubber.h"

namespace {

using namespace kelvane;

// A typical log line of about 200 bytes with nothing to hide: the default
// rules without hints run over all of it.
const std::string kLine =
    "2024-05-01 10:15:42 UTC | CORE | INFO | (pkg/forwarder/worker.cpp:218 in Process) | "
    "Successfully posted payload to \"https://intake.example.com/api/v1/series\" (202 Accepted, 48213 bytes)";

void BM_Log_Scrub(benchmark::State& state) {
  auto& s = scrubber::DefaultScrubber();
  for (auto _ : state) {
    auto out = s.ScrubBytes(kLine);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLine.size()));
}
BENCHMARK(BM_Log_Scrub);

// Calls below the logger's level: one atomic load each, no formatting and
// no allocation (reported as allocs_per_iter, which must stay 0).
void BM_Log_Disabled(benchmark::State& state) {
  bench::QuietLogger();
  if (!bench::CountingMallocs()) {
    state.SkipWithError("allocation counter not active");
    return;
  }
  const std::string text = "value";
  long allocations = 0;
  int i = 0;
  for (auto _ : state) {
    const long before = bench::ThreadMallocs();
    log::Debug("checked", i, text);
    log::Debugf("checked %d %s", i, text);
    log::Debugc("checked", "n", i);
    allocations += bench::ThreadMallocs() - before;
    i++;
  }
  bench::ReportAllocs(state, "allocs_per_iter", allocations);
}
BENCHMARK(BM_Log_Disabled);

}  // namespace
