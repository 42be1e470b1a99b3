#include "pkg/zepstatsd/log_limit.h"

#include <chrono>

#include "pkg/expvar/expvar.h"
#include "pkg/util/strfmt.h"
#include "pkg/zepstatsd/expvars.h"

namespace kelvane::zepstatsd {

errorLogLimiter::errorLogLimiter(int64_t burst, util::Duration window, util::Clock& clock)
    : burst_(burst), windowNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(window).count()), clock_(clock) {}

bool errorLogLimiter::Allow(int64_t* skipped) {
  *skipped = 0;
  const int64_t now = clock_.Now().time_since_epoch().count();
  int64_t start = windowStart_.load(std::memory_order_relaxed);
  if (now - start >= windowNs_ || now < start) {
    // A new window: whoever moves the start resets the count (a line or
    // two of a race between workers may land in either window).
    if (windowStart_.compare_exchange_strong(start, now, std::memory_order_relaxed)) {
      used_.store(0, std::memory_order_relaxed);
    }
  }
  if (used_.fetch_add(1, std::memory_order_relaxed) < burst_) {
    *skipped = skipped_.exchange(0, std::memory_order_relaxed);
    return true;
  }
  skipped_.fetch_add(1, std::memory_order_relaxed);
  Expvars().ErrorLogsSuppressed->Add(1);
  return false;
}

void errorLogLimiter::Reset() {
  windowStart_.store(clock_.Now().time_since_epoch().count(), std::memory_order_relaxed);
  used_.store(0, std::memory_order_relaxed);
  skipped_.store(0, std::memory_order_relaxed);
}

errorLogLimiter& ParseErrorLogLimiter() {
  static errorLogLimiter limiter(10, std::chrono::seconds(10));
  return limiter;
}

std::string CutForLog(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  return util::Sprintf("%s...(%d bytes)", text.substr(0, max), text.size());
}

std::string SkippedNote(int64_t skipped) {
  if (skipped == 0) return {};
  return util::Sprintf(" (%d similar lines not logged)", skipped);
}

}  // namespace kelvane::zepstatsd
