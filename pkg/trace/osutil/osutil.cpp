/*
 * Ends the process with status 1 after a last message, sent to the console or the log by one
 * atomic switch.
 */
#include "pkg/trace/osutil/osutil.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "pkg/util/exit_now.h"
#include "pkg/util/log/log.h"

namespace kelvane::trace::osutil {
namespace {
std::atomic<bool> gConsole{false};
}

void SetConsoleOutput(bool on) { gConsole.store(on); }

void Exit(const std::string& message) {
  if (gConsole.load()) {
    std::fputs((message + "\n").c_str(), stdout);
    // ExitNow runs no clean-up, so text still buffered would be lost.
    std::fflush(stdout);
  } else {
    (void)log::Criticalf("%s", message);
    log::Flush();
  }
  util::ExitNow(1);
}

}  // namespace kelvane::trace::osutil
