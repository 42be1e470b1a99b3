// The logging back-end behind the logger facade: leveled loggers built
// from a configuration text, with named line formats, placeholders, and
// outputs to standard output, a size-rolling file and syslog. Lines are
// formatted by the caller, queued, and written by a task of the logger's
// own; Flush waits until the queue is written out.
//
// Configuration text (JSON):
//   {"minlevel": "info",
//    "formats": {"common": "%Date | CORE | %LEVEL | %Msg%n"},
//    "outputs": [{"type": "console", "format": "common"},
//                {"type": "rollingfile", "format": "common", "path": "/var/log/x.log",
//                 "maxsize": 10485760, "maxrolls": 1},
//                {"type": "syslog", "format": "syslog-common", "uri": "udp://127.0.0.1:514", "tls": "false",
//                 "minlevel": "warn"}]}
// An output's "minlevel" filters it further than the logger's own.
//
// Placeholders of a format: %Date (local "2006-01-02 15:04:05 MST"),
// %DateRFC3339, %DateOnly (local "2006-01-02"), %Time (local "15:04:05"),
// %LEVEL (capitals), %ShortFilePath, %File (the file name alone), %Line, %FuncShort,
// %ExtraTextContext ("k:v,k2:v2 | " or nothing), %ExtraJSONContext
// (`,"k":"v"` pairs or nothing), %Msg, %QuoteMsg (the message as a JSON
// string), %CustomSyslogHeader(facility,rfc), %SyslogPriority(facility)
// (the "<PRI>" of the line's level alone), %n (line feed), %% (a percent
// sign).
//
// Line breaks inside the message or the context never start a line of
// their own: in text formats each continuation line is indented with a
// tab (so it cannot pass for a log line, which begins with a date or a
// syslog header); in syslog formats, whose lines must stay single lines
// on stream connections, they are written as the escapes \n and \r.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/util/error.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::backend {

// The caller's source path as lines show it: relative to the repository
// root for the agent's own files; else the part after the last "-agent/";
// else from the last folder holding "@" (a versioned outside module);
// else the path unchanged.
std::string ShortFilePath(std::string_view path);

// A parsed line format.
class LineFormat {
 public:
  // Errors: "unknown format placeholder %q", "unterminated placeholder
  // parameters in %q".
  [[nodiscard]] static std::expected<LineFormat, util::Error> Parse(std::string_view text);

  // The line for `line`, including the line feeds the format asks for.
  std::string Render(const log::Line& line) const;

  struct Token;

 private:
  std::vector<std::shared_ptr<const Token>> tokens_;
  bool escapeBreaks_ = false;  // syslog formats: line breaks as escapes
};

// One destination of formatted lines. Called by the logger's writer task,
// one line at a time.
class Output {
 public:
  virtual ~Output() = default;
  virtual util::Error Write(log::LogLevel level, std::string_view line) = 0;
  virtual void Flush() {}
  virtual void Close() {}
  virtual std::string Describe() const = 0;
};

// The size-rolling log file. Lines are appended; the file and its folders
// are created when missing and an existing file is continued. Before a
// line is written to a file of at least `max_size` bytes, the file is
// moved to "<path>.<N>", N one more than the highest number among the
// rolled files present (1 for the first), a new file is started, and the
// rolled files with the lowest numbers are deleted until `max_rolls`
// remain (0 keeps them all). Each line is one write to the file, which is
// opened for appending.
class RollingFile : public Output {
 public:
  RollingFile(std::string path, uint64_t max_size, uint64_t max_rolls);
  ~RollingFile() override;
  util::Error Write(log::LogLevel level, std::string_view line) override;
  void Flush() override;
  void Close() override;
  std::string Describe() const override { return "file " + path_; }

 private:
  util::Error Open();
  util::Error Roll();

  std::string path_;
  uint64_t maxSize_;
  uint64_t maxRolls_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// A leveled logger: formats each line at the call, queues it and writes it
// from its own task to every output.
class Logger : public log::Backend {
 public:
  struct Sink {
    std::unique_ptr<Output> output;
    size_t format = 0;  // index into the formats
    // The output's own filter ("minlevel" of the output): lines below it
    // are not written there; "off" writes nothing.
    log::LogLevel minLevel = log::LogLevel::Trace;
  };

  Logger(log::LogLevel min_level, std::vector<LineFormat> formats, std::vector<Sink> sinks);
  ~Logger() override;

  void Write(const log::Line& line) override EXCLUDES(mu_, outMu_);
  // Returns once every line queued before the call is written and the
  // outputs are flushed.
  void Flush() override EXCLUDES(mu_, outMu_);
  // Flushes and stops the writer task. Lines written afterwards are
  // written on the caller's task, so a late line is never lost.
  void Close() EXCLUDES(mu_, outMu_);

  log::LogLevel min_level() const { return minLevel_; }

 private:
  struct Item {
    log::LogLevel level;
    std::vector<std::string> texts;  // one per format
  };
  static constexpr size_t kQueueLimit = 8192;

  void Run() EXCLUDES(mu_, outMu_);
  void WriteItem(const Item& item) REQUIRES(outMu_);

  const log::LogLevel minLevel_;
  const std::vector<LineFormat> formats_;

  // The queue state; never held together with out_mu_.
  util::Mutex mu_;
  util::CondVar cv_;
  std::deque<Item> queue_ GUARDED_BY(mu_);
  uint64_t queued_ GUARDED_BY(mu_) = 0;   // items ever queued
  uint64_t written_ GUARDED_BY(mu_) = 0;  // items ever written
  bool stop_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;

  util::Mutex outMu_;
  std::vector<Sink> sinks_ GUARDED_BY(outMu_);
  // Started with the first line: a logger nothing writes to (the Java
  // fetcher's, when no JMX check runs) holds no thread.
  std::thread writer_ GUARDED_BY(mu_);
};

// Builds a logger from a configuration text (see the top of this file).
// Errors: "invalid logger configuration: ...", "unknown log level: %s",
// "unknown output type %q", "unknown format %q", format errors, and the
// syslog output's "bad syslog receiver configuration - disabling".
[[nodiscard]] std::expected<std::shared_ptr<Logger>, util::Error> NewLoggerFromConfig(std::string_view config);

// The process-wide default logger: ReplaceDefault installs `logger` and
// returns the previous one (the caller flushes and closes it once nothing
// writes to it any more).
std::shared_ptr<Logger> ReplaceDefault(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> Default();

}  // namespace kelvane::backend
