#include "cmd/agent/app/start_code.h"

#include "pkg/util/log/log.h"
#include "pkg/util/memory.h"

// Never inlined, merged with one another or dropped: their addresses are
// the bounds of the code between them.
extern "C" [[gnu::noipa, gnu::used]] void KelvaneStartOnlyCodeBegin() { asm volatile(""); }
extern "C" [[gnu::noipa, gnu::used]] void KelvaneStartOnlyCodeEnd() { asm volatile(""); }

namespace kelvane::agent::app {

size_t ReleaseStartOnlyCode() {
  const size_t released = util::ReleaseCodePages(reinterpret_cast<const void*>(&KelvaneStartOnlyCodeBegin),
                                                 reinterpret_cast<const void*>(&KelvaneStartOnlyCodeEnd));
  log::Debugf("unmapped %d KB of code that only the start ran", released >> 10);
  return released;
}

util::TimerTask ScheduleStartCodeRelease() {
  return util::Timers().After(util::RealClock(), kStartCodeReleaseDelay, [] { ReleaseStartOnlyCode(); });
}

}  // namespace kelvane::agent::app
