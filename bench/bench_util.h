// Helpers shared by the benchmark files of kelvane-bench.
//
//   const long before = bench::ThreadMallocs();
//   ...                                        // the work measured
//   bench::ReportAllocs(state, "allocs_per_msg", bench::ThreadMallocs() - before, n);
#pragma once

#include <benchmark/benchmark.h>

namespace kelvane::bench {

// Heap allocations of the calling thread so far, counted at malloc itself so
// that every operator new and C allocation is seen. Under a sanitizer that
// brings its own malloc nothing is counted: CountingMallocs() is false.
long ThreadMallocs();
bool CountingMallocs();

// Sets `counter` to `allocations` per `per` (default: per iteration), when
// allocations are being counted at all.
void ReportAllocs(benchmark::State& state, const char* counter, long allocations, double per = 0);

// Sends log lines nowhere, at level info; safe to call from every benchmark.
void QuietLogger();

}  // namespace kelvane::bench
