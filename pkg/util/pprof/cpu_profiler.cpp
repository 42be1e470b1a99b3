#include <dlfcn.h>
#include <gperftools/profiler.h>

#include "pkg/util/log/log.h"
#include "pkg/util/pprof/pprof.h"

namespace kelvane::pprof {
namespace {

constexpr const char* kProfilerLibrary = "libprofiler.so.0";

struct Profiler {
  decltype(&::ProfilerStart) start = nullptr;
  decltype(&::ProfilerStop) stop = nullptr;
};

// The library's entries, looked up once (none when it does not load).
const Profiler& Loaded() {
  static const Profiler p = [] {
    Profiler out;
    void* h = ::dlopen(kProfilerLibrary, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* e = ::dlerror();
      (void)log::Errorf("Unable to load the CPU profiler %s: %s", kProfilerLibrary, e ? e : "unknown error");
      return out;
    }
    out.start = reinterpret_cast<decltype(&::ProfilerStart)>(::dlsym(h, "ProfilerStart"));
    out.stop = reinterpret_cast<decltype(&::ProfilerStop)>(::dlsym(h, "ProfilerStop"));
    if (out.start == nullptr || out.stop == nullptr) {
      (void)log::Errorf("Unable to load the CPU profiler %s: ProfilerStart or ProfilerStop is missing",
                        kProfilerLibrary);
      out = {};
    }
    return out;
  }();
  return p;
}

}  // namespace

bool StartCPUProfiler(const std::string& file) {
  const Profiler& p = Loaded();
  return p.start != nullptr && p.start(file.c_str()) != 0;
}

void StopCPUProfiler() {
  const Profiler& p = Loaded();
  if (p.stop != nullptr) p.stop();
}

}  // namespace kelvane::pprof
