#include "pkg/util/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>

#include "pkg/util/strfmt.h"
#include "pkg/util/thread_impl.h"

namespace kelvane::util {
namespace {

std::atomic<size_t> letGo{0};

// Set on a thread that asked for prompt wake-ups.
thread_local bool promptThread = false;

}  // namespace

namespace internal {

const SchedCalls& KernelSchedCalls() {
#if defined(SYS_sched_setattr) && defined(SYS_sched_getattr)
  static const SchedCalls calls{
      [](SchedAttr& attr) { return static_cast<int>(::syscall(SYS_sched_getattr, 0, &attr, sizeof(attr), 0)); },
      [](const SchedAttr& attr) { return static_cast<int>(::syscall(SYS_sched_setattr, 0, &attr, 0)); }};
#else
  static const SchedCalls calls{[](SchedAttr&) { return -1; }, [](const SchedAttr&) { return -1; }};
#endif
  return calls;
}

bool SetSlice(std::chrono::nanoseconds slice, const SchedCalls& calls) {
  SchedAttr attr{};
  if (calls.get(attr) != 0 || attr.policy != SCHED_OTHER) return false;
  attr.size = sizeof(attr);
  attr.flags = 0;
  attr.runtime = static_cast<uint64_t>(slice.count());
  if (calls.set(attr) != 0) return false;
  if (slice == std::chrono::nanoseconds::zero()) return true;
  // A kernel that takes no slice request for a normal thread accepts it all
  // the same: only reading it back tells.
  SchedAttr kept{};
  if (calls.get(kept) != 0) return false;
  return kept.runtime == static_cast<uint64_t>(std::clamp(slice, kMinSlice, kMaxSlice).count());
}

}  // namespace internal

namespace {

std::string CutName(std::string_view name) {
  return std::string(name.substr(0, std::min(name.size(), kMaxThreadNameLength)));
}

}  // namespace

void SetCurrentThreadName(std::string_view name) {
  if (name.empty()) return;  // an empty name would blank the one inherited
  (void)pthread_setname_np(pthread_self(), CutName(name).c_str());
}

std::thread StartThread(std::string_view name, std::function<void()> body) {
  std::string n = CutName(name);
  // A new thread inherits its creator's slice request.
  std::thread t([n, body = std::move(body), defaultSlice = promptThread] {
    SetCurrentThreadName(n);
    if (defaultSlice) (void)internal::SetSlice(std::chrono::nanoseconds::zero());
    body();
  });
  // A new thread may wait a long time for its first slice on a busy machine;
  // naming it from here too means it carries its name once this returns. A
  // thread that already ended makes this fail, which is harmless.
  if (!n.empty()) (void)pthread_setname_np(t.native_handle(), n.c_str());
  return t;
}

std::expected<std::thread, Error> TryStartThread(std::string_view name, std::function<void()> body) {
  try {
    return StartThread(name, std::move(body));
  } catch (const std::system_error& e) {
    return std::unexpected(Error(Sprintf("unable to start the thread %q: %s", std::string(name), e.what())));
  }
}

bool RequestPromptWakeUps(std::chrono::microseconds slice) {
  if (!internal::SetSlice(slice)) return false;
  promptThread = true;
  return true;
}

void LetGo(std::thread& t) {
  if (!t.joinable()) return;
  t.detach();
  letGo.fetch_add(1, std::memory_order_relaxed);
}

size_t LetGoThreads() { return letGo.load(std::memory_order_relaxed); }

}  // namespace kelvane::util
