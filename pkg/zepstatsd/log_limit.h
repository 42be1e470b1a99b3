// Rate limit for the log lines that statsd input causes (messages that do
// not parse, bad optional fields): a flood of bad traffic must neither fill
// the log nor slow the workers down, yet the first faults stay visible.
//
//   static errorLogLimiter limiter(5, std::chrono::seconds(10));
//   int64_t skipped = 0;
//   if (limiter.Allow(&skipped)) {
//     log::Errorf("bad message '%q'%s", CutForLog(msg), SkippedNote(skipped));
//   }
//
// Lines beyond `burst` in one window are not written; each is counted (in
// "ErrorLogsSuppressed" of the zepstatsd expvar map), and the next line
// written says how many were left out before it. Safe for concurrent use:
// callers racing at a window's start get the burst between them, no more.
// A refused line costs a clock read and an atomic add; an allowed one takes
// a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/util/clock.h"
#include "pkg/util/mutex.h"

namespace kelvane::zepstatsd {

class errorLogLimiter {
 public:
  errorLogLimiter(int64_t burst, util::Duration window, util::Clock& clock = util::RealClock());

  // True when a line may be written now. `skipped` receives the number of
  // lines left out since the last one allowed (0 when none).
  bool Allow(int64_t* skipped);
  // Starts a fresh window (tests).
  void Reset();

 private:
  bool refuse();

  const int64_t burst_;
  const int64_t windowNs_;
  util::Clock& clock_;
  util::Mutex mu_;  // starts windows and counts allowed lines
  std::atomic<int64_t> windowStart_{0};
  std::atomic<int64_t> used_{0};
  std::atomic<int64_t> skipped_{0};
};

// The limiter of the statsd parse-error lines of this process: 10 lines
// every 10 seconds.
errorLogLimiter& ParseErrorLogLimiter();

// The most bytes of outside text copied into a log line.
constexpr size_t kLoggedTextMax = 160;

// `text` when it is short, else its first kLoggedTextMax bytes followed by
// "...(N bytes)", N being its full length.
std::string CutForLog(std::string_view text, size_t max = kLoggedTextMax);

// "" for 0, else " (N similar lines not logged)".
std::string SkippedNote(int64_t skipped);

}  // namespace kelvane::zepstatsd
