/*
 * Drops the read-only pages on a direct call or from a timer whose callback ignores the returned
 * byte count.
 */
#include "cmd/agent/app/start_pages.h"

#include "pkg/util/log/log.h"
#include "pkg/util/memory.h"

namespace kelvane::agent::app {

size_t ReleaseStartPages() {
  const size_t released = util::ReleaseReadOnlyPages();
  // The shift turns bytes into KB: 8192 is logged as 8.
  log::Debugf("unmapped %d KB of code and constants, mapped again as they are used", released >> 10);
  return released;
}

util::TimerTask ScheduleStartPagesRelease() {
  return util::Timers().After(util::RealClock(), kStartPagesReleaseDelay, [] { ReleaseStartPages(); });
}

}  // namespace kelvane::agent::app
