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
//   goroutine the stack page, by its "debug" query:
//            debug=2  every thread's stack (stackdump::AllThreads), one block
//                     a thread: the page the flare and the logs agent read;
//            debug=1  the stacks grouped: each different stack once, with
//                     how many threads and which ones have it;
//            else     every thread with its state, wait channel and current
//                     system call (no thread is interrupted).
//            A dump interrupts every thread: one serves the pages of both
//            levels asked within a second of it. It is taken on a thread of
//            its own ("stack-page"), outside the page's lock; the requests
//            that come while one is taken wait for it, each at most
//            kStackPageWait, then are answered 503. A dump held for good
//            (a loaded object's file on a hung mount, read to name the
//            frames) so holds neither the pages nor the server that serves
//            them past that bound, and no second dump starts beside it.
// The mutex and block pages also state the sampling rates last set.
#pragma once

#include <chrono>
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
// The longest a stack page waits for its dump (within the flare's 4 s).
inline constexpr std::chrono::milliseconds kStackPageWait{3000};

// The stack page for a request's query ("debug=2"): at most 512 threads,
// 8 KiB a stack, 1 MiB in all, a second for the threads to answer; a dump
// at most once a second, waited for at most kStackPageWait.
Page Goroutine(std::string_view query);

// The per-thread table of a task folder ("/proc/self/task"); `columns` is
// "mutex", "block" or "threads".
std::string ThreadTable(const std::string& taskDir, std::string_view columns);

}  // namespace kelvane::pprof
