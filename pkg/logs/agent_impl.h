// The logs agent's bounded stop, for its tests: a stop that outlives its
// grace and its forced wait is left running and logged with the stacks of
// all threads.
//
//   bool ended = StopWithin([&] { stopper->Stop(); }, [&] { ctx->Stop(); }, {.grace = 30s}, cfg);
#pragma once

#include <chrono>
#include <functional>

#include "pkg/logs/agent.h"
#include "pkg/util/duration.h"

namespace kelvane::logs {

struct StopBounds {
  util::Duration grace;
  // After the grace, with the destinations cancelled.
  util::Duration forcedWait = std::chrono::seconds(5);
};

// Runs `stop` on a thread of its own ("logs-stop") and waits for it up to
// the grace; then logs the time-out, calls `force` and waits up to the
// forced wait. Past that it warns of the forced close, then logs as a
// warning the stacks of all threads (agentutil::GetGoRoutinesDump, from the
// debug server `cfg` names) or why they could not be had, and leaves the
// stop running (JoinStops joins it). True when the stop ended in time.
bool StopWithin(std::function<void()> stop, const std::function<void()>& force, const StopBounds& bounds,
                const ::kelvane::config::Config& cfg);

}  // namespace kelvane::logs
