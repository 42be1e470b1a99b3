// The forwarder's internals shared by its components and their tests: how
// it starts its long-lived threads (so that a thread the system refuses is
// an error, not an abort), and the bounds of the settings that size its
// memory and threads.
//
//   auto th = StartThread("fwd-worker", "forwarder worker", [this] { run(); });
//   if (!th) return th.error();   // logged and counted by the caller
//   thread_ = std::move(*th);
//
//   SetThreadStarterForTest([](std::function<void()> body) -> std::thread {
//     throw std::system_error(EAGAIN, std::generic_category());
//   });
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>
#include <thread>

#include "pkg/util/error.h"

namespace kelvane::config {
class Config;
}

namespace kelvane::forwarder {

using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// Starts `body` on a new thread named `name` (util::TryStartThread). A
// thread the system cannot create (as under a process limit) gives an
// error naming `what`.
[[nodiscard]] std::expected<std::thread, util::Error> StartThread(std::string_view name, const char* what,
                                                                  std::function<void()> body);

// Replaces how StartThread creates threads (the thread still gets its
// name); an empty starter restores util::TryStartThread.
void SetThreadStarterForTest(ThreadStarter starter);

// Most workers per domain, and most transactions per domain queue.
inline constexpr int64_t kMaxWorkers = 128;
inline constexpr int64_t kMaxQueueCapacity = 100'000;

// The integer setting `key`, held within [lo, hi]: a value outside is
// replaced by the nearest bound, with a warning naming the key.
int64_t BoundedSetting(const config::Config& cfg, const char* key, int64_t lo, int64_t hi);

}  // namespace kelvane::forwarder
