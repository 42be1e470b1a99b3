/*
 * Keeps one process-wide subscribe function and forwards calls to it. Subscribe copies it under
 * the lock but calls it unlocked, so a slow or re-entrant function cannot block the mutex.
 */
#include "pkg/config/remote/subscribe.h"

#include <mutex>

namespace kelvane::config::remote {

namespace {
std::mutex mu;
SubscribeFunc& Func() {
  static SubscribeFunc f;
  return f;
}
}  // namespace

void SetSubscribeFunc(SubscribeFunc f) {
  std::lock_guard l(mu);
  Func() = std::move(f);
}

std::expected<std::function<void()>, util::Error> Subscribe(int32_t product, ConfigCallback cb) {
  SubscribeFunc f;
  {
    std::lock_guard l(mu);
    f = Func();
  }
  if (!f) return std::unexpected(util::Error("remote configuration subscription is not available"));
  return f(product, std::move(cb));
}

}  // namespace kelvane::config::remote
