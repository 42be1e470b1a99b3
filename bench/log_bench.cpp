#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>
#include <string>

#include "pkg/util/log/log.h"
#include "pkg/util/scrubber/scrubber.h"

// Allocation counter for the calling thread. The replacement operator new
// is weak so that another benchmark file may bring its own; the benchmark
// checks that the counter works before it reports it.
namespace {
thread_local long g_log_bench_allocations = 0;
}
__attribute__((weak)) void* operator new(std::size_t n) {
  ++g_log_bench_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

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

class DiscardBackend : public log::Backend {
 public:
  void Write(const log::Line&) override {}
};

// Calls below the logger's level: one atomic load each, no formatting and
// no allocation (reported as allocs_per_iter, which must stay 0).
void BM_Log_Disabled(benchmark::State& state) {
  log::SetupLogger(std::make_shared<DiscardBackend>(), "info");
  {
    const long before = g_log_bench_allocations;
    delete new int(0);
    if (g_log_bench_allocations == before) {
      state.SkipWithError("allocation counter not active");
      return;
    }
  }
  const std::string text = "value";
  long allocations = 0;
  int i = 0;
  for (auto _ : state) {
    const long before = g_log_bench_allocations;
    log::Debug("checked", i, text);
    log::Debugf("checked %d %s", i, text);
    log::Debugc("checked", "n", i);
    allocations += g_log_bench_allocations - before;
    i++;
  }
  state.counters["allocs_per_iter"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Log_Disabled);

}  // namespace
