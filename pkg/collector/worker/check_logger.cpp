#include <cstdint>

#include "pkg/collector/runner/expvars/expvars.h"
#include "pkg/collector/worker/worker.h"
#include "pkg/config/keys.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::collector::worker {

namespace {

// Runs logged at info before the lines follow `logging_frequency`.
constexpr uint64_t kFirstRunsLogged = 5;

uint64_t LoggingFrequency() { return static_cast<uint64_t>(config::Global().GetInt64("logging_frequency")); }

}  // namespace

std::pair<bool, bool> shouldLogCheck(const check::ID& id) {
  const uint64_t f = LoggingFrequency();
  auto s = expvars::CheckStats(id);
  if (!s) return {true, false};
  const uint64_t r = s->Runs();
  if (r <= kFirstRunsLogged) return {true, r == kFirstRunsLogged};
  // A frequency of 0 would divide by zero: the later runs then log at debug.
  if (f == 0) return {false, false};
  return {r % f == 0, false};
}

void CheckLogger::CheckStarted(std::source_location at) {
  const std::string name = Check->String();
  auto [info, _] = shouldLogCheck(Check->ID());
  const log::TextAt msg("Running check...", log::Caller::From(at));
  if (info) {
    log::InfocStackDepth(msg, 1, "check", name);
  } else {
    log::DebugcStackDepth(msg, 1, "check", name);
  }
}

void CheckLogger::CheckFinished(std::source_location at) {
  const std::string name = Check->String();
  auto [info, last] = shouldLogCheck(Check->ID());
  if (info) {
    std::string text = "Done running check";
    if (last) text += util::Sprintf(", next runs will be logged every %v runs", LoggingFrequency());
    log::InfocStackDepth(log::TextAt(text, log::Caller::From(at)), 1, "check", name);
  } else {
    log::DebugcStackDepth(log::TextAt("Done running check", log::Caller::From(at)), 1, "check", name);
  }
  if (Check->Interval() == util::Duration::zero()) {
    log::InfocStackDepth(log::TextAt("Check's one time execution has finished", log::Caller::From(at)), 1, "check",
                         name);
  }
}

void CheckLogger::Error(const util::Error& err, std::source_location at) {
  const std::string text = util::Sprintf("Error running check: %s", err);
  log::ErrorcStackDepth(log::TextAt(text, log::Caller::From(at)), 1, "check", Check->String());
}

}  // namespace kelvane::collector::worker
