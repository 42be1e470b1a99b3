// Time stamps in RFC 3339 form, as the agent writes them in payloads and
// logs: "2006-01-02T15:04:05Z" (seconds) and "2006-01-02T15:04:05.999999999Z"
// (nanoseconds, trailing zeros of the fraction removed, no fraction at all
// for a whole second). UTC is written "Z", other offsets "+02:00".
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/util/clock.h"
#include "pkg/util/error.h"

namespace kelvane::util {

// `offset` is the local time's distance east of UTC; it must be less than
// a day either way (larger offsets are written as UTC).
std::string FormatRFC3339(Time t, std::chrono::minutes offset = std::chrono::minutes(0));
std::string FormatRFC3339Nano(Time t, std::chrono::minutes offset = std::chrono::minutes(0));

// Reads either form: "YYYY-MM-DDTHH:MM:SS", an optional fraction of one or
// more digits (nanoseconds kept, further digits ignored), then "Z" or an
// offset "+hh:mm" / "-hh:mm". The result is the instant in UTC. Dates that
// do not exist, fields out of range and instants outside what Time holds
// (1677-09-21 to 2262-04-11) are errors:
//   parsing time "2024-02-30T00:00:00Z": day out of range
[[nodiscard]] std::expected<Time, Error> ParseRFC3339(std::string_view s);
// The same parser; the name matches the form it is usually given.
[[nodiscard]] inline std::expected<Time, Error> ParseRFC3339Nano(std::string_view s) { return ParseRFC3339(s); }

}  // namespace kelvane::util
