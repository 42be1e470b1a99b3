#include "pkg/util/thread.h"

#include <pthread.h>

#include <atomic>
#include <string>
#include <system_error>

#include "pkg/util/strfmt.h"

namespace kelvane::util {
namespace {

std::atomic<size_t> letGo{0};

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
  std::thread t([n, body = std::move(body)] {
    SetCurrentThreadName(n);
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

void LetGo(std::thread& t) {
  if (!t.joinable()) return;
  t.detach();
  letGo.fetch_add(1, std::memory_order_relaxed);
}

size_t LetGoThreads() { return letGo.load(std::memory_order_relaxed); }

}  // namespace kelvane::util
