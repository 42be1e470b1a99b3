#include "bench/bench_util.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>

#include "linker_used.h"
#include "pkg/util/log/log.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELVANE_BENCH_COUNT_MALLOCS 0
#else
#define KELVANE_BENCH_COUNT_MALLOCS 1
namespace {
constinit thread_local long g_mallocs = 0;
}
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* malloc(std::size_t n) {
  ++g_mallocs;
  return __libc_malloc(n);
}
#endif

namespace kelvane::bench {

namespace {
// Figures depend on the linker (cmake/Kelvane.cmake): every run says which.
[[maybe_unused]] const bool kLinkerInContext = [] {
  benchmark::AddCustomContext("linker", KELVANE_LINKER_USED);
  return true;
}();
}  // namespace

long ThreadMallocs() {
#if KELVANE_BENCH_COUNT_MALLOCS
  return g_mallocs;
#else
  return 0;
#endif
}

bool CountingMallocs() { return KELVANE_BENCH_COUNT_MALLOCS; }

void ReportAllocs(benchmark::State& state, const char* counter, long allocations, double per) {
  if (!CountingMallocs()) return;
  if (per > 0) {
    state.counters[counter] = benchmark::Counter(static_cast<double>(allocations) / per);
  } else {
    state.counters[counter] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  }
}

namespace {
class DiscardBackend : public log::Backend {
 public:
  void Write(const log::Line&) override {}
};
}  // namespace

void QuietLogger() {
  static const bool once = [] {
    log::SetupLogger(std::make_shared<DiscardBackend>(), "info");
    return true;
  }();
  (void)once;
}

}  // namespace kelvane::bench
