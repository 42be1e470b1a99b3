#include "pkg/util/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <system_error>

#include "pkg/util/strfmt.h"

namespace kelvane::util {
namespace {

std::atomic<size_t> letGo{0};

// Set on a thread that asked for prompt wake-ups.
thread_local bool promptThread = false;

// The kernel's struct sched_attr (no libc wrapper on every system).
struct SchedAttr {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;
  uint64_t deadline;
  uint64_t period;
};

// The calling thread's slice request: `slice` of 0 is the default. It
// keeps its policy (a normal one) and nice value.
bool SetSlice(std::chrono::nanoseconds slice) {
#if defined(SYS_sched_setattr) && defined(SYS_sched_getattr)
  SchedAttr attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof(attr), 0) != 0 || attr.policy != SCHED_OTHER) return false;
  attr.size = sizeof(attr);
  attr.flags = 0;
  attr.runtime = static_cast<uint64_t>(slice.count());
  return ::syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
#else
  (void)slice;
  return false;
#endif
}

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
    if (defaultSlice) (void)SetSlice(std::chrono::nanoseconds::zero());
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
  if (!SetSlice(slice)) return false;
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
