/*
 * Limits a stream of messages by counting them in a window that starts with its first message.
 * Write and Warn both go through Offer, which takes the count under the mutex and then logs or
 * drops, so both levels use up one shared limit.
 */
#include "pkg/trace/logutil/throttled.h"

#include <string>

#include "pkg/util/duration.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::trace::logutil {

// custom_ must stay declared before log_: it tests `log`, which initializing log_ may move from.
ThrottledLogger::ThrottledLogger(uint64_t limit, std::chrono::nanoseconds window,
                                 std::function<void(std::string_view)> log, std::function<Clock::time_point()> now)
    : limit_(limit),
      window_(window),
      custom_(static_cast<bool>(log)),
      log_(log ? std::move(log) : [](std::string_view text) { (void)log::Errorf("%s", std::string(text)); }),
      now_(now ? std::move(now) : [] { return Clock::now(); }) {}

void ThrottledLogger::Write(std::string_view text) { Offer(text, log_); }

void ThrottledLogger::Warn(std::string_view text) {
  static const LogFunc warn = [](std::string_view t) { (void)log::Warnf("%s", std::string(t)); };
  // A logger given its own function (tests) gets every level there.
  Offer(text, custom_ ? log_ : warn);
}

void ThrottledLogger::Offer(std::string_view text, const LogFunc& log) {
  uint64_t seen = 0;
  {
    util::MutexLock lock(mu_);
    const Clock::time_point now = now_();
    if (count_ > 0 && now - start_ >= window_) count_ = 0;  // the window ended
    if (count_ == 0) start_ = now;
    seen = count_++;
  }
  // With limit 5, counts 0 to 4 are logged, 5 gives the notice, later ones nothing.
  if (seen < limit_) {
    log(text);
  } else if (seen == limit_) {
    log(util::Sprintf("Too many similar messages, pausing up to %s...", util::FormatDuration(window_)));
  }
}

}  // namespace kelvane::trace::logutil
