/*
 * Turns logging settings into a JSON description, builds a backend logger from it and makes that
 * logger the process default. NewLogger normalises the levels first, LoggerDescription writes the
 * JSON, and Install parses it and swaps loggers. EnableLoggingToFile skips the level checks and
 * goes straight to the last two steps with fixed values. The shared state is the current logger
 * held by the log facade and the backend, which each successful install replaces.
 */
#include "pkg/taskwatch/config/logger.h"

#include <unistd.h>

#include "pkg/util/ascii.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/backend/backend.h"
#include "pkg/util/log/log.h"

namespace kelvane::taskwatch::config {
namespace {

bool ValidLevel(std::string_view l) {
  return l == "trace" || l == "debug" || l == "info" || l == "warn" || l == "error" || l == "critical" || l == "off";
}

util::Error Install(const std::string& text, std::string_view level) {
  auto logger = backend::NewLoggerFromConfig(text);
  // Returning before any swap keeps the current logger in place when the description is rejected.
  if (!logger) return logger.error();
  // SetupLogger is the fallback for when ChangeLogLevel reports an error. Either call comes before
  // the old logger is closed below.
  if (auto err = log::ChangeLogLevel(*logger, level)) log::SetupLogger(*logger, level);
  // The inequality test keeps the newly installed logger from being closed if it was already the
  // default.
  if (auto old = backend::ReplaceDefault(*logger); old && old != *logger) old->Close();
  return {};
}

}  // namespace

std::string SyslogFormat(std::string_view host, std::string_view app, int pid) {
  auto literal = [](std::string_view v) {
    std::string out;
    for (char c : v) {
      // Doubling each percent sign keeps host and app text from being read as format directives:
      // "web%1" becomes "web%%1".
      if (c == '%') out += '%';
      out += c;
    }
    return out;
  };
  return "%SyslogPriority(20)1 %DateRFC3339 " + literal(host) + " " + literal(app) + " " + std::to_string(pid) +
         " - - %Msg%n";
}

std::string LoggerDescription(const LoggerConfig& cfg, size_t max_size, size_t max_rolls) {
  const std::string& level = cfg.LogLevel;
  // Trace lines are never written: the least is debug.
  const std::string min = level == "trace" || cfg.Syslog ? "debug" : level;
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  w.Key("minlevel").String(min);
  w.Key("formats").BeginObject().Key("file").String(kLogFormat).Key("console").String(kLogFormat);
  if (cfg.Syslog) {
    // The zeroed buffer and the size reduced by one leave a terminating null even if the host name
    // is cut short.
    char host[256] = {};
    const std::string name = ::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' ? host : "unknown";
    w.Key("syslog").String(SyslogFormat(name, "taskwatch", static_cast<int>(::getpid())));
  }
  w.EndObject();
  w.Key("outputs").BeginArray();
  if (!cfg.Filename.empty()) {
    w.BeginObject()
        .Key("type")
        .String("rollingfile")
        .Key("format")
        .String("file")
        .Key("path")
        .String(cfg.Filename)
        .Key("maxsize")
        .Uint(max_size)
        .Key("maxrolls")
        .Uint(max_rolls)
        .Key("minlevel")
        .String(level)
        .EndObject();
  }
  if (cfg.Console) {
    w.BeginObject()
        .Key("type")
        .String("console")
        .Key("format")
        .String("console")
        .Key("minlevel")
        .String(level)
        .EndObject();
  }
  if (cfg.Syslog) {
    w.BeginObject()
        .Key("type")
        .String("syslog")
        .Key("format")
        .String("syslog")
        .Key("uri")
        .String("udp://" + cfg.SyslogHost)
        .Key("minlevel")
        .String(cfg.SyslogLevel)
        .EndObject();
  }
  w.EndArray();
  w.EndObject();
  return out;
}

std::string LoggerDescription(std::string_view level, const std::string& file, bool console, size_t max_size,
                              size_t max_rolls) {
  LoggerConfig cfg;
  cfg.LogLevel = std::string(level);
  cfg.Filename = file;
  cfg.Console = console;
  return LoggerDescription(cfg, max_size, max_rolls);
}

util::Error NewLogger(const LoggerConfig& in) {
  LoggerConfig cfg = in;
  cfg.LogLevel = util::AsciiLower(cfg.LogLevel);
  if (!ValidLevel(cfg.LogLevel)) {
    log::Infof("log level %s is invalid, defaulting to INFO", cfg.LogLevel);
    cfg.LogLevel = "info";
  }
  cfg.SyslogLevel = util::AsciiLower(cfg.SyslogLevel);
  // This check runs even when Syslog is false, so an invalid level is reported and replaced there
  // too.
  if (!ValidLevel(cfg.SyslogLevel)) {
    log::Infof("log level %s is invalid, defaulting to INFO", cfg.SyslogLevel);
    cfg.SyslogLevel = "info";
  }
  // The facade lets through what the most talkative output wants.
  auto rank = [](std::string_view l) {
    static constexpr std::string_view kOrder[] = {"trace", "debug", "info", "warn", "error", "critical", "off"};
    for (size_t i = 0; i < std::size(kOrder); i++) {
      if (kOrder[i] == l) return i;
    }
    return std::size(kOrder);
  };
  std::string facade = cfg.LogLevel;
  // A lower rank is more talkative. With LogLevel "warn" (3) and SyslogLevel "debug" (1), the
  // facade becomes "debug", while file and console still filter at "warn".
  if (cfg.Syslog && rank(cfg.SyslogLevel) < rank(facade)) facade = cfg.SyslogLevel;
  return Install(LoggerDescription(cfg, 10485760, 1), facade);
}

util::Error NewLoggerLevel(std::string_view level, const std::string& file, bool console) {
  LoggerConfig cfg;
  cfg.LogLevel = std::string(level);
  cfg.Filename = file;
  cfg.Console = console;
  return NewLogger(cfg);
}

// Replaces the whole default logger, so this file becomes the sole output. An install error is
// dropped, and a rejected description leaves the earlier logger running.
void EnableLoggingToFile(const std::string& file) {
  (void)Install(LoggerDescription("debug", file, false, 1000000, 2), "debug");
}

}  // namespace kelvane::taskwatch::config
