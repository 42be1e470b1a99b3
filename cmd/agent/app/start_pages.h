// What only the agent's start ran and read, let go once the start is long
// done. The start maps code and constants it never needs again (the
// command line's tree, the configuration's keys and defaults, the local
// API's key generation in libcrypto, the first reading of the
// configuration); those pages would stay mapped for the life of the
// process. Once the start is long done the agent unmaps the read-only
// pages of all it loaded, and what it still runs maps its pages again: an
// idle agent keeps mapped the code it uses. Its link places the functions
// an idle agent runs side by side, before those only its start runs
// (cmd/agent/startup.order, written by scripts/startup-order.sh), so that
// the pages it maps again are few and dense.
//
//   util::TimerTask release = ScheduleStartPagesRelease();   // stopped at stop
#pragma once

#include <chrono>
#include <cstddef>

#include "pkg/util/timer_service.h"

namespace kelvane::agent::app {

// How long after the start its pages are let go: past the local API's key,
// the first flushes and the first runs of the checks.
inline constexpr auto kStartPagesReleaseDelay = std::chrono::seconds(30);

// Unmaps the read-only pages of the program and its libraries; returns the
// bytes unmapped.
size_t ReleaseStartPages();

// ReleaseStartPages once, kStartPagesReleaseDelay from now.
[[nodiscard]] util::TimerTask ScheduleStartPagesRelease();

}  // namespace kelvane::agent::app
