// The code that only the agent's start runs. Its link places those
// functions side by side between two marks (cmd/agent/startup.order, which
// scripts/startup-order.sh writes from a run of the agent), after the ones
// an idle agent runs; once the start is long done their pages are unmapped,
// and an idle agent keeps mapped only the code it still runs.
//
//   util::TimerTask release = ScheduleStartCodeRelease();   // stopped at stop
//
// A function placed there that runs again later maps its page again.
#pragma once

#include <chrono>
#include <cstddef>

#include "pkg/util/timer_service.h"

// The marks (unmangled, as the order file names them).
extern "C" void KelvaneStartOnlyCodeBegin();
extern "C" void KelvaneStartOnlyCodeEnd();

namespace kelvane::agent::app {

// How long after the start its code is unmapped: past the local API's key,
// the first flushes and the first runs of the checks.
inline constexpr auto kStartCodeReleaseDelay = std::chrono::seconds(30);

// Unmaps the pages between the marks; returns the bytes unmapped (0 when
// the link did not place the marks around that code).
size_t ReleaseStartOnlyCode();

// ReleaseStartOnlyCode once, kStartCodeReleaseDelay from now.
[[nodiscard]] util::TimerTask ScheduleStartCodeRelease();

}  // namespace kelvane::agent::app
