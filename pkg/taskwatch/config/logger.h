// The logger of taskwatch: lines "%Date %Time %LEVEL (%File:%Line) - %Msg"
// to the log file (10 MiB, one rolled file) and, when asked, the console;
// never below debug. It becomes the logger of the agent module's facade.
//
//   if (auto err = config::NewLoggerLevel("info", "/var/log/kelvane/taskwatch.log", false)) ...
#pragma once

#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::taskwatch::config {
// The shared toolkit, not taskwatch's own utilities (taskwatch::util).
namespace util = ::kelvane::util;

inline constexpr std::string_view kLogFormat = "%DateOnly %Time %LEVEL (%File:%Line) - %Msg%n";

// The level lower-cased; an invalid one logs "log level %s is invalid,
// defaulting to INFO" and is read as info.
util::Error NewLoggerLevel(std::string_view level, const std::string& file, bool console);

// The back-end configuration text for those settings (see
// pkg/util/log/backend/backend.h).
std::string LoggerDescription(std::string_view level, const std::string& file, bool console, size_t max_size,
                              size_t max_rolls);

// The early log file: debug and above to `file`, 1,000,000 bytes, 2 rolled files.
void EnableLoggingToFile(const std::string& file);

}  // namespace kelvane::taskwatch::config
