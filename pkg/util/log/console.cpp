/*
 * Turns log lines into text and prints it through spdlog. The back-end renders a Line itself with
 * FormatTextLine, which shortens the path and the function name, and spdlog just carries the
 * finished text to the stream. SetupDefaultLogger checks the level name and then installs such a
 * back-end as the main logger.
 */
#include "pkg/util/log/console.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <ctime>

#include "pkg/util/strfmt.h"

namespace kelvane::log {

namespace {

// Indexed by the number of a LogLevel, so the order must follow the enum.
constexpr std::string_view kUpperNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL", "OFF"};

#ifdef KELVANE_SOURCE_DIR
constexpr std::string_view kSourceRoots[] = {KELVANE_SOURCE_DIR, KELVANE_SOURCE_REL};
#else
constexpr std::string_view kSourceRoots[] = {std::string_view()};
#endif

spdlog::level::level_enum ToSpdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return spdlog::level::trace;
    case LogLevel::Debug:
      return spdlog::level::debug;
    case LogLevel::Info:
      return spdlog::level::info;
    case LogLevel::Warn:
      return spdlog::level::warn;
    case LogLevel::Error:
      return spdlog::level::err;
    case LogLevel::Critical:
      return spdlog::level::critical;
    case LogLevel::Off:
      break;
  }
  return spdlog::level::off;
}

class ConsoleBackend : public Backend {
 public:
  ConsoleBackend(std::string name, ConsoleStream stream) : name_(std::move(name)) {
    spdlog::sink_ptr sink;
    if (stream == ConsoleStream::Stderr) {
      sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    } else {
      sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    }
    logger_ = std::make_shared<spdlog::logger>(name_, std::move(sink));
    // The text already carries the date, level and name, so spdlog adds nothing but the line end.
    logger_->set_pattern("%v");
    // A new spdlog logger starts at info and would swallow debug and trace lines; filtering is
    // done before Write.
    logger_->set_level(spdlog::level::trace);
  }

  void Write(const Line& line) override {
    const std::string text = FormatTextLine(name_, line);
    // Passed as a plain string view and not as a format string, so braces in a message are printed
    // as they are.
    logger_->log(ToSpdlog(line.level), spdlog::string_view_t(text.data(), text.size()));
  }

  void Flush() override { logger_->flush(); }

 private:
  std::string name_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace

std::string_view ShortFilePath(std::string_view path) {
  for (std::string_view root : kSourceRoots) {
    // An empty root would match an absolute path and cut its first slash: /usr/x.h would become
    // usr/x.h.
    if (root.empty()) {
      continue;
    }
    // The slash test keeps root /src/app from matching /src/app2/x.cpp; the size test ensures that
    // path[root.size()] exists and that something is left after it.
    if (path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/') {
      return path.substr(root.size() + 1);
    }
  }
  return path;
}

std::string_view ShortFunctionName(std::string_view sig) {
  // Cut at the parameter list (the first '(' outside template arguments),
  // then keep what follows the last "::" or blank.
  int depth = 0;
  size_t end = sig.size();
  for (size_t i = 0; i < sig.size(); i++) {
    char c = sig[i];
    if (c == '<') depth++;
    if (c == '>' && depth > 0) depth--;
    // For "Runner::Start()::<lambda()>" this stops after Start, so a lambda shows the function
    // around it.
    if (c == '(' && depth == 0 && i > 0) {
      end = i;
      break;
    }
  }
  std::string_view name = sig.substr(0, end);
  depth = 0;
  // Walking backwards, '>' opens and '<' closes, so blanks and colons inside template arguments do
  // not end the name.
  for (size_t i = name.size(); i > 0; i--) {
    char c = name[i - 1];
    if (c == '>') depth++;
    if (c == '<' && depth > 0) depth--;
    if (depth == 0 && (c == ' ' || c == ':')) return name.substr(i);
  }
  return name;
}

std::string FormatTextLine(std::string_view logger_name, const Line& line) {
  std::string out;
  out.reserve(64 + line.message.size());
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(line.time));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[64];
  // strftime returns 0 when the text does not fit, and then nothing is appended.
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %Z", &tm);
  out.append(stamp, n);
  out.append(" | ").append(logger_name).append(" | ");
  const auto lvl = static_cast<size_t>(line.level);
  out.append(lvl < std::size(kUpperNames) ? kUpperNames[lvl] : "UNKNOWN");
  out.append(" | (").append(ShortFilePath(line.caller.file)).append(":");
  out.append(std::to_string(line.caller.line)).append(" in ").append(ShortFunctionName(line.caller.function));
  out.append(") | ");
  if (!line.context.empty()) {
    for (size_t i = 0; i < line.context.size(); i++) {
      if (i > 0) out += ',';
      out.append(line.context[i].key).append(":").append(line.context[i].value);
    }
    out.append(" | ");
  }
  out.append(line.message);
  return out;
}

BackendPtr NewConsoleBackend(std::string logger_name, ConsoleStream stream) {
  return std::make_shared<ConsoleBackend>(std::move(logger_name), stream);
}

util::Error SetupDefaultLogger(std::string_view level, std::string_view logger_name, ConsoleStream stream) {
  std::string name(level);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name == "warning") name = "warn";
  // Checked here because SetupLogger takes an unknown name as info without an error.
  if (!ParseLevel(name)) return util::Errorf("unknown log level: %s", name);
  SetupLogger(NewConsoleBackend(std::string(logger_name), stream), name);
  return {};
}

}  // namespace kelvane::log
