// A simple logging back-end for programs and tests: text lines on the
// console, and the set-up that installs it as the main logger. The full
// set-up from the configuration (outputs, formats, files) builds on the
// same Backend interface.
//
//   log::SetupDefaultLogger("debug");   // "CORE" lines on standard output
#pragma once

#include <string>
#include <string_view>

#include "pkg/util/error.h"
#include "pkg/util/log/log.h"

namespace kelvane::log {

enum class ConsoleStream { Stdout, Stderr };

// Text lines on standard output or standard error (written through the
// spdlog console sinks).
BackendPtr NewConsoleBackend(std::string logger_name, ConsoleStream stream = ConsoleStream::Stdout);

// One text line, without the line feed:
//   "2006-01-02 15:04:05 UTC | CORE | INFO | (pkg/util/x.cpp:12 in Run) | k:v,k2:v2 | message"
// The time is local; the context part appears only when there is context.
std::string FormatTextLine(std::string_view logger_name, const Line& line);

// The source path relative to the repository root when it lies below it,
// else the path unchanged.
std::string_view ShortFilePath(std::string_view path);
// The bare function name of a compiler-written signature:
// "void kelvane::x::Runner::Run(int) const" gives "Run".
std::string_view ShortFunctionName(std::string_view signature);

// Sets up the main logger with a console back-end. The level name is
// taken in any case, "warning" meaning "warn"; another name fails with
// "unknown log level: %s" and sets up nothing.
util::Error SetupDefaultLogger(std::string_view level = "info", std::string_view logger_name = "CORE",
                               ConsoleStream stream = ConsoleStream::Stdout);

}  // namespace kelvane::log
