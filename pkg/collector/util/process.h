// The creation time of a process, for the scripting callbacks.
//
//   auto t = collectorutil::GetProcessCreateTime(pid);   // ns since 1970-01-01 UTC
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "pkg/util/error.h"

namespace kelvane::collector::collectorutil {

// Nanoseconds since 1970-01-01 UTC at which the process started; the open
// error for a process that does not exist.
[[nodiscard]] std::expected<int64_t, util::Error> GetProcessCreateTime(int32_t pid);
// The same over another process-information folder (tests).
[[nodiscard]] std::expected<int64_t, util::Error> GetProcessCreateTimeFrom(const std::string& procRoot, int32_t pid);

}  // namespace kelvane::collector::collectorutil
