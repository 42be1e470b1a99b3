// A logger that lets at most `limit` messages through per `window`, then
// announces one pause ("Too many similar messages, pausing up to 10s...")
// and drops the rest of the window; a window ends `window` after its first
// message. The receiver's HTTP server and its intake proxies write their
// errors through one each, the writers their dropped payloads (5 messages
// per 10 seconds).
//
//   ThrottledLogger errors(5, std::chrono::seconds(10));
//   errors.Write("http.Server: http: Accept error: too many open files; retrying in 5ms");
//   errors.Warn("Trace writer queue full. Payload dropped (1.00KB).");
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "pkg/util/mutex.h"

namespace kelvane::trace::logutil {

class ThrottledLogger {
 public:
  using Clock = std::chrono::steady_clock;
  using LogFunc = std::function<void(std::string_view)>;
  // `log` writes one message at error level (the shared logger unless given).
  ThrottledLogger(uint64_t limit, std::chrono::nanoseconds window, LogFunc log = {},
                  std::function<Clock::time_point()> now = {});
  // Logs `text` as it is (never read as a format) at error level unless
  // the window's limit is used up.
  void Write(std::string_view text);
  // The same at warning level (the window is shared).
  void Warn(std::string_view text);

 private:
  void Offer(std::string_view text, const LogFunc& log);

  const uint64_t limit_;
  const std::chrono::nanoseconds window_;
  const bool custom_;
  const LogFunc log_;
  const std::function<Clock::time_point()> now_;
  util::Mutex mu_;
  uint64_t count_ GUARDED_BY(mu_) = 0;
  Clock::time_point start_ GUARDED_BY(mu_);
};

}  // namespace kelvane::trace::logutil
