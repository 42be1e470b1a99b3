// Call stacks as text: the calling thread's (the panic guard's report) and
// every thread's of the process (the debug server's page of all stacks, the
// flare, the logs agent's forced close, the health probe's dump when a
// component is unhealthy). A frame is one line as backtrace_symbols(3)
// gives it, "module(function+0xoffset) [address]": a function the module
// does not export (the programs export none of their own) is named from its
// symbol table (.symtab, read for the dump and not kept: elf_symbols.h),
// demangled; "module(+offset) [address]" where neither names it (`addr2line
// -e module offset` may).
//
//   std::string mine = stackdump::Current();     // cut at 4096 bytes
//   std::string all = stackdump::AllThreads();   // every thread, bounded
//   stackdump::Dump d = stackdump::Threads();    // the same, thread by thread
//
// A dump lists /proc/self/task and asks every other thread for its stack at
// once with a real-time signal (kSignal, queued with a token; its handler is
// installed on the first dump and kept, so a late signal never ends the
// process). The handler only copies the frames (backtrace(3), warmed up
// first) into a slot of a static table and marks it done; the dumping
// thread waits for the answers up to Limits::wait, then symbolises them. A
// thread whose signal mask (SigBlk in /proc/self/task/TID/status) holds the
// signal is not sent it (it would stay pending for the thread's life) and is
// listed as blocking it; a thread that ends before it answers is left out
// (counted in a note), not waited for; one that does not answer in time
// (somewhere it cannot take the signal) is listed by name with no stack,
// and its late answer finds its slot no longer asked and does nothing. The
// frames are named once all have answered, outside any handler and outside
// the dumps' lock (a loaded object's file slow to open holds up that dump
// alone). One dump asks its threads at a time; the threads asked, each
// stack, the whole text and the time waited are bounded.
//
// A thread interrupted in a system call that is never restarted (poll,
// epoll_wait, nanosleep, ...) sees EINTR once, as with any signal.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace kelvane::stackdump {

struct Limits {
  // The whole text; a note says where it was cut.
  size_t maxBytes = 64 * 1024;
  // Threads asked for their stack; the others are counted in a note.
  size_t maxThreads = 256;
  // One thread's stack.
  size_t maxStackBytes = 4096;
  // How long the answers are waited for, all threads together.
  std::chrono::milliseconds wait{250};
};

// The frames' lines, one per frame ("?" where none is known), cut at
// `maxBytes`.
[[nodiscard]] std::string Symbolize(std::span<void* const> frames, size_t maxBytes);

// The calling thread's stack, from this call up.
[[nodiscard]] std::string Current(size_t maxBytes = 4096);

// One thread of a dump.
struct ThreadStack {
  int tid = 0;
  std::string name;
  // Its frames' lines (cut at Limits::maxStackBytes), or one line
  // "(no stack: <why>)" for a thread that gave none.
  std::string stack;
};

struct Dump {
  // In thread ID order, at most Limits::maxThreads.
  std::vector<ThreadStack> threads;
  // Threads past Limits::maxThreads, not asked.
  size_t notAsked = 0;
  // Threads listed that ended before they answered: left out.
  size_t ended = 0;
};

// Every thread of the process (the caller's own stack included).
[[nodiscard]] Dump Threads(const Limits& limits = {});

// A dump as text, each thread as
//   thread 1234 "health-probe":
//   <its frames>
// followed by a blank line, cut at `maxBytes` with a note of what was left
// out.
[[nodiscard]] std::string Text(const Dump& dump, size_t maxBytes);

// Text(Threads(limits), limits.maxBytes).
[[nodiscard]] std::string AllThreads(const Limits& limits = {});

}  // namespace kelvane::stackdump
