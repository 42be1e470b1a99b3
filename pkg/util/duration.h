// Durations as text, both ways: "1h2m3.5s", "1m0s", "29.9s", "500ms",
// "1.5µs", "100ns", "0s"; the parser takes the same forms ("300ms",
// "-1.5h", "2h45m", units ns, us, µs, ms, s, m, h).
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::util {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);

// Errors: `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`.
[[nodiscard]] std::expected<Duration, Error> ParseDuration(std::string_view s);

}  // namespace kelvane::util
