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
  const auto inWindow = [this](int64_t now, int64_t start) { return now >= start && now - start < windowNs_; };
  // A flood of refused lines reads the clock and two counters, and takes no
  // lock: a window's start is published after its count is reset.
  const int64_t now = clock_.Now().time_since_epoch().count();
  if (inWindow(now, windowStart_.load(std::memory_order_acquire)) &&
      used_.load(std::memory_order_relaxed) >= burst_) {
    return refuse();
  }
  // Starting a window and counting its lines happen together, so callers
  // racing at a window's start never get more than the burst between them.
  // The clock is read again under the lock so their times come in order (a
  // time before the window's start means the clock was set back).
  util::MutexLock lock(mu_);
  const int64_t lockedNow = clock_.Now().time_since_epoch().count();
  if (!inWindow(lockedNow, windowStart_.load(std::memory_order_relaxed))) {
    used_.store(0, std::memory_order_relaxed);
    windowStart_.store(lockedNow, std::memory_order_release);
  }
  const int64_t used = used_.load(std::memory_order_relaxed);
  if (used >= burst_) return refuse();
  used_.store(used + 1, std::memory_order_relaxed);
  *skipped = skipped_.exchange(0, std::memory_order_relaxed);
  return true;
}

bool errorLogLimiter::refuse() {
  skipped_.fetch_add(1, std::memory_order_relaxed);
  Expvars().ErrorLogsSuppressed->Add(1);
  return false;
}

void errorLogLimiter::Reset() {
  util::MutexLock lock(mu_);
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
