// A program for the stack dump's tests, linked as the agent is: position
// independent, exporting none of its functions (no -rdynamic), its symbol
// table kept. A thread named "unexported" waits in a function of an
// anonymous namespace, which no dynamic symbol names, while the main thread
// prints the dump of every thread's stack and returns.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/util/stackdump/stackdump.h"
#include "pkg/util/thread.h"

namespace {

std::mutex gMu;
std::condition_variable gCv;
bool gParked = false;
bool gReleased = false;

[[gnu::noinline]] void WaitsWhereNoDynamicSymbolNamesIt() {
  std::unique_lock lock(gMu);
  gParked = true;
  gCv.notify_all();
  gCv.wait(lock, [] { return gReleased; });
  asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
}

}  // namespace

int main() {
  std::thread parked = kelvane::util::StartThread("unexported", WaitsWhereNoDynamicSymbolNamesIt);
  {
    std::unique_lock lock(gMu);
    gCv.wait(lock, [] { return gParked; });
  }
  const std::string dump = kelvane::stackdump::AllThreads();
  std::fwrite(dump.data(), 1, dump.size(), stdout);
  {
    std::lock_guard lock(gMu);
    gReleased = true;
  }
  gCv.notify_all();
  parked.join();
  return 0;
}
