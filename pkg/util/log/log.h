// The logging interface of every program of the agent.
//
//   log::Info("loaded", n, "checks");                // "loaded 3 checks"
//   log::Debugf("polling %s every %v", url, every);
//   return log::Errorf("unable to open %s: %v", path, err);  // logs, returns the error
//   log::Infoc("check done", "check", name, "took", took);  // with key/value context
//
// The level test comes first and costs one atomic load: a filtered call
// that returns no error formats nothing and allocates nothing.
//
// Every written message goes through the default scrubber (secrets
// masked, comment and blank lines dropped); context values are scrubbed
// too. Warn, Error and Critical (and their f/c/StackDepth variants) return
// a LoggedError (a util::Error) whose text is the scrubbed message, also
// when the message is filtered out; unlike a plain util::Error it may be
// dropped, since writing the line was the point of the call. Error and
// critical messages that are not written (filtered, or logged before
// set-up) are echoed on standard error as "error: <text>" /
// "critical: <text>".
//
// Calls made before SetupLogger are kept (the newest kEarlyCallLimit
// calls, at most kEarlyCallBytes of text) and replayed in order when the
// main logger is set up; calls made by other tasks during the set-up wait
// for the replay, so nothing overtakes a replayed line.
//
// Every line names the source file, line and function of the call. The
// StackDepth variants take the depth together with the call site; a
// helper that wants its own caller named passes it on:
//   void Helper(std::source_location at = std::source_location::current()) {
//     log::ErrorStackDepth({1, at}, "failed");
//   }
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/util/clock.h"
#include "pkg/util/error.h"
#include "pkg/util/strfmt.h"

namespace kelvane::log {

// What the operations at warn and above return: the logged text as an
// error, for `return log::Errorf(...)`. It converts to util::Error but,
// unlike one, may be dropped without a (void): the call did its work by
// logging.
class LoggedError : public util::Error {
 public:
  LoggedError() = default;
  explicit LoggedError(std::string message) : util::Error(std::move(message)) {}
  explicit LoggedError(util::Error err) : util::Error(std::move(err)) {}
};

// Levels, lowest first. A message is written when its level is at least
// the logger's; a logger at kOff writes nothing.
enum class LogLevel : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Critical = 5, Off = 6 };

// "trace", "debug", "info", "warn", "error", "critical", "off".
std::string_view LevelName(LogLevel level);
// The level of an exact lower-case name, or none.
std::optional<LogLevel> ParseLevel(std::string_view name);

// Where a line comes from. The texts are not owned: from a
// std::source_location they are static.
struct Caller {
  std::string_view file;
  uint32_t line = 0;
  std::string_view function;

  static Caller From(const std::source_location& at) { return Caller{at.file_name(), at.line(), at.function_name()}; }
};

// One key/value pair of a line's context, both rendered as text.
struct ContextPair {
  std::string key;
  std::string value;
};

// What a back-end receives for each written line. The message is
// scrubbed; the views are valid only during Backend::Write.
struct Line {
  LogLevel level = LogLevel::Info;
  util::Time time;
  Caller caller;
  std::string_view message;
  std::span<const ContextPair> context;  // empty unless a context call gave pairs
};

// A logging back-end: formats and outputs lines. Write is called with the
// logger's lock held, one line at a time; it must not log through the
// facade.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual void Write(const Line& line) = 0;
  virtual void Flush() {}
};
using BackendPtr = std::shared_ptr<Backend>;

// Bounds of the buffer of calls made before set-up.
inline constexpr size_t kEarlyCallLimit = 2000;
inline constexpr size_t kEarlyCallBytes = size_t{1} << 20;

// ---- Control ---------------------------------------------------------------

// Builds and publishes the main logger with `backend` and the level named
// by `level` (a text that is no level name gives info), then replays the
// calls made before set-up. Only the first set-up replays; later ones
// replace the main logger.
void SetupLogger(BackendPtr backend, std::string_view level);
// Builds the logger of the Java fetcher, used by JMXInfo and JMXError.
// Nothing is replayed.
void SetupJMXLogger(BackendPtr backend, std::string_view level);
// Sets the main logger's level (lower-cased first) and swaps in `backend`
// (a null backend keeps the current one). Errors: "cannot change loglevel:
// logger not initialized", "bad log level" (nothing changes then).
util::Error ChangeLogLevel(BackendPtr backend, std::string_view level);
// The main logger's level, or "cannot get loglevel: logger not
// initialized" (callers that want a level anyway use info).
[[nodiscard]] std::expected<LogLevel, util::Error> GetLogLevel();
// Extra named back-ends that receive every line of the main logger
// (without its context).
util::Error RegisterAdditionalLogger(std::string_view name, BackendPtr backend);
util::Error UnregisterAdditionalLogger(std::string_view name);
// Asks the back-ends of the main and the Java fetcher's logger to write
// out what they queued.
void Flush();

// ---- Call sites --------------------------------------------------------------

// A format or message together with the place of the call; built
// implicitly from any text at the call.
struct TextAt {
  std::string_view text;
  Caller caller;

  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  TextAt(const S& s, std::source_location at = std::source_location::current())
      : text(s), caller(Caller::From(at)) {}
  TextAt(std::string_view s, Caller c) : text(s), caller(c) {}
};

namespace detail {

// Errors of any type derived from util::Error (the results of Warn and
// friends) print as errors.
template <class T>
const auto& AsArg(const T& v) {
  if constexpr (std::is_base_of_v<util::Error, T>) {
    return static_cast<const util::Error&>(v);
  } else {
    return v;
  }
}

}  // namespace detail

// The first value of a value operation together with the place of the
// call; built implicitly from the value at the call.
struct ValueAt {
  util::FmtArg value;
  Caller caller;

  template <class T>
  ValueAt(const T& v, std::source_location at = std::source_location::current())
      : value(detail::AsArg(v)), caller(Caller::From(at)) {}
};

// A stack depth together with the place to name. From an int alone, the
// place is the call itself; {depth, location} or {depth, Caller} names
// the place given (the caller `depth` frames up, as the calling helper
// knows it).
struct DepthAt {
  int depth;
  Caller caller;

  DepthAt(int d, std::source_location at = std::source_location::current()) : depth(d), caller(Caller::From(at)) {}
  DepthAt(int d, Caller c) : depth(d), caller(c) {}
};

namespace detail {

inline constexpr uint8_t kNotSetUp = 0xff;
// The main logger's level; kNotSetUp until SetupLogger.
extern std::atomic<uint8_t> g_gate;

// True when a call at `level` is written now or buffered for the replay.
inline bool Worth(LogLevel level) {
  const uint8_t gate = g_gate.load(std::memory_order_acquire);
  return static_cast<uint8_t>(level) >= gate || gate == kNotSetUp;
}

enum class Op : uint8_t { Plain, Format, Context };

struct Call {
  LogLevel level;
  Op op;
  bool jmx;
  std::string_view text;               // format (kFormat) or message (kContext)
  std::span<const util::FmtArg> args;  // values, format arguments or context
  Caller caller;
};

// Everything after the level test: write or buffer, error text, echo.
// Returns the error for warn and above, else an empty Error.
LoggedError Dispatch(const Call& call);

template <class... A>
std::array<util::FmtArg, sizeof...(A)> Args(const A&... a) {
  return {util::FmtArg(AsArg(a))...};
}

template <LogLevel L, bool Jmx, class... A>
inline void Plain(const ValueAt& first, const A&... rest) {
  if (Worth(L)) {
    const std::array<util::FmtArg, 1 + sizeof...(A)> args{first.value, util::FmtArg(AsArg(rest))...};
    Dispatch(Call{L, Op::Plain, Jmx, {}, args, first.caller});
  }
}

template <LogLevel L, bool Jmx, class... A>
inline LoggedError PlainErr(const ValueAt& first, const A&... rest) {
  const std::array<util::FmtArg, 1 + sizeof...(A)> args{first.value, util::FmtArg(AsArg(rest))...};
  return Dispatch(Call{L, Op::Plain, Jmx, {}, args, first.caller});
}

// The values of a StackDepth operation, named by `caller`.
template <LogLevel L, class... A>
inline void PlainAt(const Caller& caller, const A&... a) {
  if (Worth(L)) {
    const auto args = Args(a...);
    Dispatch(Call{L, Op::Plain, false, {}, args, caller});
  }
}

template <LogLevel L, class... A>
inline LoggedError PlainAtErr(const Caller& caller, const A&... a) {
  const auto args = Args(a...);
  return Dispatch(Call{L, Op::Plain, false, {}, args, caller});
}

template <LogLevel L, class... A>
inline void Format(const TextAt& f, const A&... a) {
  if (Worth(L)) {
    const auto args = Args(a...);
    Dispatch(Call{L, Op::Format, false, f.text, args, f.caller});
  }
}

template <LogLevel L, class... A>
inline LoggedError FormatErr(const TextAt& f, const A&... a) {
  const auto args = Args(a...);
  return Dispatch(Call{L, Op::Format, false, f.text, args, f.caller});
}

template <LogLevel L, class... A>
inline void Context(const TextAt& m, const A&... ctx) {
  if (Worth(L)) {
    const auto args = Args(ctx...);
    Dispatch(Call{L, Op::Context, false, m.text, args, m.caller});
  }
}

template <LogLevel L, class... A>
inline LoggedError ContextErr(const TextAt& m, const A&... ctx) {
  const auto args = Args(ctx...);
  return Dispatch(Call{L, Op::Context, false, m.text, args, m.caller});
}

}  // namespace detail

// True when the main logger is set up and writes `level`.
inline bool ShouldLog(LogLevel level) {
  return static_cast<uint8_t>(level) >= detail::g_gate.load(std::memory_order_acquire);
}

// ---- Values: Trace, Debug, Info, Warn, Error, Critical, JMXInfo, JMXError ----
// Each value in its default text form; written joined by one blank. The
// returned error's text joins them the way util::Sprint does (a blank only
// between two neighbours that are not texts).

template <class... A>
inline void Trace(ValueAt first, const A&... rest) {
  detail::Plain<LogLevel::Trace, false>(first, rest...);
}
template <class... A>
inline void Debug(ValueAt first, const A&... rest) {
  detail::Plain<LogLevel::Debug, false>(first, rest...);
}
template <class... A>
inline void Info(ValueAt first, const A&... rest) {
  detail::Plain<LogLevel::Info, false>(first, rest...);
}
template <class... A>
inline LoggedError Warn(ValueAt first, const A&... rest) {
  return detail::PlainErr<LogLevel::Warn, false>(first, rest...);
}
template <class... A>
inline LoggedError Error(ValueAt first, const A&... rest) {
  return detail::PlainErr<LogLevel::Error, false>(first, rest...);
}
template <class... A>
inline LoggedError Critical(ValueAt first, const A&... rest) {
  return detail::PlainErr<LogLevel::Critical, false>(first, rest...);
}
// Lines of the Java metrics fetcher: the level test is the main logger's,
// the line goes to the Java fetcher's logger (the main logger until that
// one is set up).
template <class... A>
inline void JMXInfo(ValueAt first, const A&... rest) {
  detail::Plain<LogLevel::Info, true>(first, rest...);
}
template <class... A>
inline LoggedError JMXError(ValueAt first, const A&... rest) {
  return detail::PlainErr<LogLevel::Error, true>(first, rest...);
}

// ---- Format: printf-style verbs of util::Sprintf ----------------------------

template <class... A>
inline void Tracef(TextAt format, const A&... a) { detail::Format<LogLevel::Trace>(format, a...); }
template <class... A>
inline void Debugf(TextAt format, const A&... a) { detail::Format<LogLevel::Debug>(format, a...); }
template <class... A>
inline void Infof(TextAt format, const A&... a) { detail::Format<LogLevel::Info>(format, a...); }
template <class... A>
inline LoggedError Warnf(TextAt format, const A&... a) {
  return detail::FormatErr<LogLevel::Warn>(format, a...);
}
template <class... A>
inline LoggedError Errorf(TextAt format, const A&... a) {
  return detail::FormatErr<LogLevel::Error>(format, a...);
}
template <class... A>
inline LoggedError Criticalf(TextAt format, const A&... a) {
  return detail::FormatErr<LogLevel::Critical>(format, a...);
}

// ---- Context: a message and alternating keys (texts) and values ------------
// The message is taken literally. A context with an odd number of entries
// is ignored; pairs whose key is not a text are not written.

template <class... C>
inline void Debugc(TextAt message, const C&... ctx) { detail::Context<LogLevel::Debug>(message, ctx...); }
template <class... C>
inline void Infoc(TextAt message, const C&... ctx) { detail::Context<LogLevel::Info>(message, ctx...); }
template <class... C>
inline LoggedError Warnc(TextAt message, const C&... ctx) {
  return detail::ContextErr<LogLevel::Warn>(message, ctx...);
}
template <class... C>
inline LoggedError Errorc(TextAt message, const C&... ctx) {
  return detail::ContextErr<LogLevel::Error>(message, ctx...);
}
template <class... C>
inline LoggedError Criticalc(TextAt message, const C&... ctx) {
  return detail::ContextErr<LogLevel::Critical>(message, ctx...);
}

// The context operations with a stack depth. The line names the place
// carried by `message` (pass TextAt{text, caller} to name another one).
template <class... C>
inline void DebugcStackDepth(TextAt message, int /*depth*/, const C&... ctx) {
  detail::Context<LogLevel::Debug>(message, ctx...);
}
template <class... C>
inline void InfocStackDepth(TextAt message, int /*depth*/, const C&... ctx) {
  detail::Context<LogLevel::Info>(message, ctx...);
}
template <class... C>
inline LoggedError WarncStackDepth(TextAt message, int /*depth*/, const C&... ctx) {
  return detail::ContextErr<LogLevel::Warn>(message, ctx...);
}
template <class... C>
inline LoggedError ErrorcStackDepth(TextAt message, int /*depth*/, const C&... ctx) {
  return detail::ContextErr<LogLevel::Error>(message, ctx...);
}
template <class... C>
inline LoggedError CriticalcStackDepth(TextAt message, int /*depth*/, const C&... ctx) {
  return detail::ContextErr<LogLevel::Critical>(message, ctx...);
}

// ---- Values with a stack depth ----------------------------------------------

template <class... A>
inline void TraceStackDepth(DepthAt depth, const A&... a) {
  detail::PlainAt<LogLevel::Trace>(depth.caller, a...);
}
template <class... A>
inline void InfoStackDepth(DepthAt depth, const A&... a) {
  detail::PlainAt<LogLevel::Info>(depth.caller, a...);
}
template <class... A>
inline LoggedError WarnStackDepth(DepthAt depth, const A&... a) {
  return detail::PlainAtErr<LogLevel::Warn>(depth.caller, a...);
}
template <class... A>
inline LoggedError ErrorStackDepth(DepthAt depth, const A&... a) {
  return detail::PlainAtErr<LogLevel::Error>(depth.caller, a...);
}
template <class... A>
inline LoggedError CriticalStackDepth(DepthAt depth, const A&... a) {
  return detail::PlainAtErr<LogLevel::Critical>(depth.caller, a...);
}

// ---- Any level, with run-time arguments (for adapters) ----------------------

// The value operation of `level` (trace to critical; anything else writes
// nothing) with the values given.
LoggedError LogStackDepth(LogLevel level, DepthAt depth, std::span<const util::FmtArg> values);
// The context operation of `level` (debug to critical; anything else
// writes nothing) with the context given.
LoggedError LogcStackDepth(LogLevel level, TextAt message, int depth, std::span<const util::FmtArg> context);

}  // namespace kelvane::log
