/*
 * Passes the first `limit_` messages of a time window to the log function, then one notice of the
 * pause, and drops what follows until a write comes after the window's end.
 */
#include "pkg/trace/api/throttled_log.h"

#include <string>

#include "pkg/util/duration.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::trace::api {

ThrottledLogger::ThrottledLogger(uint64_t limit, std::chrono::nanoseconds window,
                                 std::function<void(std::string_view)> log, std::function<Clock::time_point()> now)
    : limit_(limit),
      window_(window),
      log_(log ? std::move(log) : [](std::string_view text) { (void)log::Errorf("%s", std::string(text)); }),
      now_(now ? std::move(now) : [] { return Clock::now(); }) {}

void ThrottledLogger::Write(std::string_view text) {
  uint64_t seen = 0;
  {
    util::MutexLock lock(mu_);
    const Clock::time_point now = now_();
    if (count_ > 0 && now - start_ >= window_) count_ = 0;  // the window ended
    if (count_ == 0) start_ = now;
    // With a limit of 2, writes 0 and 1 are logged, write 2 gives the notice and write 3 nothing;
    // logging itself happens after the lock is released.
    seen = count_++;
  }
  if (seen < limit_) {
    log_(text);
  } else if (seen == limit_) {
    log_(util::Sprintf("Too many similar messages, pausing up to %s...", util::FormatDuration(window_)));
  }
}

}  // namespace kelvane::trace::api
