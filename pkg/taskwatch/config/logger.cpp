#include "pkg/taskwatch/config/logger.h"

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
  if (!logger) return logger.error();
  if (auto err = log::ChangeLogLevel(*logger, level)) log::SetupLogger(*logger, level);
  if (auto old = backend::ReplaceDefault(*logger); old && old != *logger) old->Close();
  return {};
}

}  // namespace

std::string LoggerDescription(std::string_view level, const std::string& file, bool console, size_t max_size,
                              size_t max_rolls) {
  // Trace lines are never written: the least is debug.
  const std::string min = level == "trace" ? "debug" : std::string(level);
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  w.Key("minlevel").String(min);
  w.Key("formats").BeginObject().Key("file").String(kLogFormat).Key("console").String(kLogFormat).EndObject();
  w.Key("outputs").BeginArray();
  if (!file.empty()) {
    w.BeginObject()
        .Key("type")
        .String("rollingfile")
        .Key("format")
        .String("file")
        .Key("path")
        .String(file)
        .Key("maxsize")
        .Uint(max_size)
        .Key("maxrolls")
        .Uint(max_rolls)
        .EndObject();
  }
  if (console) w.BeginObject().Key("type").String("console").Key("format").String("console").EndObject();
  w.EndArray();
  w.EndObject();
  return out;
}

util::Error NewLoggerLevel(std::string_view level, const std::string& file, bool console) {
  std::string l = util::AsciiLower(level);
  if (!ValidLevel(l)) {
    log::Infof("log level %s is invalid, defaulting to INFO", l);
    l = "info";
  }
  return Install(LoggerDescription(l, file, console, 10485760, 1), l);
}

void EnableLoggingToFile(const std::string& file) {
  (void)Install(LoggerDescription("debug", file, false, 1000000, 2), "debug");
}

}  // namespace kelvane::taskwatch::config
