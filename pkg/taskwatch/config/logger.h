// The logger of taskwatch: lines "%Date %Time %LEVEL (%File:%Line) - %Msg"
// to the log file (10 MiB, one rolled file) and, when asked, the console
// and a UDP syslog receiver; never below debug. It becomes the logger of
// the agent module's facade.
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

// The outputs of the logger.
struct LoggerConfig {
  std::string VizName;  // not used by the set-up
  std::string LogLevel = "info";
  std::string Filename;
  bool Console = false;
  // A UDP syslog output to `SyslogHost` ("host:port") with its own level,
  // each line "<PRI>1 <RFC 3339 local time> <host> taskwatch <pid> - - <msg>"
  // (facility 20).
  bool Syslog = false;
  std::string SyslogLevel = "off";
  std::string SyslogHost;
};

// The level lower-cased; an invalid one logs "log level %s is invalid,
// defaulting to INFO" and is read as info. No syslog output.
util::Error NewLoggerLevel(std::string_view level, const std::string& file, bool console);
// The same from a whole record (an invalid syslog level also falls back to
// info, with the same message).
util::Error NewLogger(const LoggerConfig& cfg);

// The back-end configuration text for those settings (see
// pkg/util/log/backend/backend.h).
std::string LoggerDescription(std::string_view level, const std::string& file, bool console, size_t max_size,
                              size_t max_rolls);
std::string LoggerDescription(const LoggerConfig& cfg, size_t max_size, size_t max_rolls);

// The syslog line format for the header's host name, application and
// process ID (placeholders: the priority of facility 20, the local time).
std::string SyslogFormat(std::string_view host, std::string_view app, int pid);

// The early log file: debug and above to `file`, 1,000,000 bytes, 2 rolled files.
void EnableLoggingToFile(const std::string& file);

}  // namespace kelvane::taskwatch::config
