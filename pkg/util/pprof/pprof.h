// The pages of the agent's debug server under "/debug/pprof": a CPU
// profile (gperftools' sampling profiler, readable with `google-pprof`),
// the allocator's state, and per-thread figures of the process.
//
//   auto page = pprof::CPUProfile("seconds=30");   // blocks 30 s, then the profile's bytes
//   auto heap = pprof::Heap();                      // malloc_info XML + /proc/self/smaps_rollup
//
// What each page holds:
//   heap     the allocator's arenas and free lists (malloc_info) and the
//            process's memory totals (smaps_rollup); text, not a profile.
//   profile  a CPU profile in the sampling profiler's binary format.
//   mutex    per thread: involuntary context switches and run-queue wait
//            (contention for the processor and for locks shows there).
//   block    per thread: voluntary context switches (the thread blocked)
//            and its state and wait channel.
//   goroutine (the stack page) every thread with its state, wait channel
//            and current system call.
// The mutex and block pages also state the sampling rates last set.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::pprof {

struct Page {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// gperftools' CPU profiler. StartCPUProfiler: whether the profiler now
// writes `file` (false when a profile already runs or the file cannot be
// written).
bool StartCPUProfiler(const std::string& file);
void StopCPUProfiler();

// The longest CPU profile a request may ask for.
inline constexpr int kMaxProfileSeconds = 600;

// The "seconds" of a query ("seconds=30"): 30 when absent; an error for a
// value that is no integer in [1, kMaxProfileSeconds].
[[nodiscard]] std::expected<int, util::Error> ParseSeconds(std::string_view query);

Page CPUProfile(std::string_view query);
Page Heap();
Page Mutex();
Page Block();
Page Threads();

// The per-thread table of a task folder ("/proc/self/task"); `columns` is
// "mutex", "block" or "threads".
std::string ThreadTable(const std::string& taskDir, std::string_view columns);

}  // namespace kelvane::pprof
