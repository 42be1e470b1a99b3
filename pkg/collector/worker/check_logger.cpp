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

// By the recorded runs (none without statistics); the frequency is asked
// for only past the first runs.
template <class Frequency>
std::pair<bool, bool> ShouldLogRuns(const check::Stats* s, Frequency&& frequency) {
  if (!s) return {true, false};
  const uint64_t r = s->Runs();
  if (r <= kFirstRunsLogged) return {true, r == kFirstRunsLogged};
  const uint64_t f = frequency();
  // A frequency of 0 would divide by zero: the later runs then log at debug.
  if (f == 0) return {false, false};
  return {r % f == 0, false};
}

}  // namespace

std::pair<bool, bool> shouldLogCheck(const check::ID& id) {
  auto s = expvars::CheckStats(id);
  return ShouldLogRuns(s.get(), LoggingFrequency);
}

uint64_t CheckLogger::frequency() {
  if (!frequency_) frequency_ = LoggingFrequency();
  return *frequency_;
}

std::pair<bool, bool> CheckLogger::shouldLog() {
  // The record is made by the first run's statistics: looked for until then.
  if (!stats_) stats_ = expvars::CheckStats(Check->ID());
  return ShouldLogRuns(stats_.get(), [this] { return frequency(); });
}

void CheckLogger::CheckStarted(std::source_location at) {
  const std::string& name = name_;
  auto [info, _] = shouldLog();
  const log::TextAt msg("Running check...", log::Caller::From(at));
  if (info) {
    log::InfocStackDepth(msg, 1, "check", name);
  } else {
    log::DebugcStackDepth(msg, 1, "check", name);
  }
}

void CheckLogger::CheckFinished(std::source_location at) {
  const std::string& name = name_;
  auto [info, last] = shouldLog();
  if (info) {
    std::string text = "Done running check";
    if (last) text += util::Sprintf(", next runs will be logged every %v runs", frequency());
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
  log::ErrorcStackDepth(log::TextAt(text, log::Caller::From(at)), 1, "check", name_);
}

}  // namespace kelvane::collector::worker
