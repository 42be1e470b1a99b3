// Time values and clocks. `Time` is wall-clock time with nanoseconds;
// components take a `Clock` so tests can drive time by hand.
#pragma once

#include <chrono>

#include "pkg/util/duration.h"

namespace kelvane::util {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current wall-clock time.
inline Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace kelvane::util
