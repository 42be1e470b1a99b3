// The gRPC side of logging and a small helper of gRPC stream handlers.
//
// The gRPC integration hands every log message of gRPC to a Logger made
// by NewLogger; the Logger writes it, as a line "SEVERITY: date time
// message", to the writers of its severity and of all lower severities.
// NewLogger makes the writers discard everything except at the threshold
// read from GRPC_GO_LOG_SEVERITY_LEVEL, where a redirectLogger sends the
// message into the logger facade.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/util/duration.h"
#include "pkg/util/error.h"
#include "pkg/util/log/log.h"

namespace kelvane::grpc {

enum class Severity { Info = 0, Warning = 1, Error = 2, Fatal = 3 };

// "INFO", "WARNING", "ERROR", "FATAL".
std::string_view SeverityName(Severity s);

// Where the lines of one severity go.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  // One line; `caller` is where gRPC logged the message, when known.
  virtual void Write(std::string_view line, const log::Caller& caller) = 0;
};

class DiscardWriter final : public LineWriter {
 public:
  void Write(std::string_view, const log::Caller&) override {}
};

// Sends each line into the facade: the message is what follows the
// severity, the colon, the blank, the 19-character date and time and one
// more blank; the level is chosen by the line's first character ("E"
// error, "F" critical, "W" warn, anything else info). A line without that
// layout is logged from its first colon on (or whole); an empty message
// is not logged. Never fails.
class redirectLogger final : public LineWriter {
 public:
  void Write(std::string_view line, const log::Caller& caller) override;
};

// The gRPC logging interface.
class Logger {
 public:
  // Writers for the info, warning and error severities (fatal messages
  // use the error writer); a null writer discards.
  Logger(std::shared_ptr<LineWriter> info, std::shared_ptr<LineWriter> warning, std::shared_ptr<LineWriter> error,
         int verbosity);

  void Info(std::string_view msg, const log::Caller& caller = {}) { Log(Severity::Info, msg, caller); }
  void Warning(std::string_view msg, const log::Caller& caller = {}) { Log(Severity::Warning, msg, caller); }
  void Error(std::string_view msg, const log::Caller& caller = {}) { Log(Severity::Error, msg, caller); }
  // Written at the error writers; the agent does not stop for it.
  void Fatal(std::string_view msg, const log::Caller& caller = {}) { Log(Severity::Fatal, msg, caller); }
  // Writes the line to the writer of `s` and of every lower severity.
  void Log(Severity s, std::string_view msg, const log::Caller& caller);
  // Whether messages of verbosity `level` are wanted.
  bool V(int level) const { return level <= verbosity_; }
  int verbosity() const { return verbosity_; }
  // The writer of a severity (tests and diagnostics).
  const std::shared_ptr<LineWriter>& writer(Severity s) const;

 private:
  std::array<std::shared_ptr<LineWriter>, 3> writers_;
  int verbosity_;
};

// A Logger for the process: the threshold from GRPC_GO_LOG_SEVERITY_LEVEL
// (empty or "error": error, "warning", "info"; in any case; anything else
// silences gRPC), the verbosity from GRPC_GO_LOG_VERBOSITY_LEVEL (0 when
// it is no decimal number).
std::unique_ptr<Logger> NewLogger();
// The same from the two texts.
std::unique_ptr<Logger> NewLoggerWith(std::string_view severity, std::string_view verbosity);

// gRPC status codes used here.
enum class Code { OK = 0, DeadlineExceeded = 4 };

// An error carrying a gRPC status; its text is "rpc error: code = <Name>
// desc = <message>".
class StatusError final : public util::ErrorNode {
 public:
  StatusError(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  Code code() const { return code_; }
  const std::string& description() const { return message_; }
  std::string Message() const override;

 private:
  Code code_;
  std::string message_;
};

// Runs `fn` on a task of its own and waits for it at most `timeout`. The
// function's error when it finishes in time; else a StatusError with
// DeadlineExceeded and "timed out waiting for operation", while the
// function runs on (its result is dropped). Such tasks are joined when
// they end (at the latest at process exit), so `fn` must finish. An
// exception thrown by `fn` becomes its error.
util::Error DoWithTimeout(std::function<util::Error()> fn, util::Duration timeout);

}  // namespace kelvane::grpc
