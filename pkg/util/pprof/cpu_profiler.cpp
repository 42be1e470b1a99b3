/*
 * Thin calls into gperftools' process-wide CPU profiler.
 */
#include <gperftools/profiler.h>

#include "pkg/util/pprof/pprof.h"

namespace kelvane::pprof {

bool StartCPUProfiler(const std::string& file) { return ::ProfilerStart(file.c_str()) != 0; }

// Writes out the remaining samples: read the file only afterwards.
void StopCPUProfiler() { ::ProfilerStop(); }

}  // namespace kelvane::pprof
