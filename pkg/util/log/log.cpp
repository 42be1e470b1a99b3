/*
 * Takes the program's log calls, scrubs them and hands them to the installed back-ends. Dispatch
 * looks at g_gate first: before the set-up a call is rendered and queued in State, later it is
 * written when its level reaches the gate. SetupLogger publishes the logger, replays the queue and
 * then opens the gate, in that order. The gate repeats the main logger's level, so a change of
 * level has to set both. A call from Warn to Critical returns its scrubbed text as an error,
 * written or not.
 */
#include "pkg/util/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>
#include <vector>

#include "pkg/util/log/logtest.h"
#include "pkg/util/mutex.h"
#include "pkg/util/scrubber/scrubber.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::log {

// Read by Dispatch without a lock. The release stores pair with its acquire load, so a thread that
// sees a level also sees the logger stored before it.
std::atomic<uint8_t> detail::g_gate{detail::kNotSetUp};

namespace {

// Indexed by the number of a LogLevel, and ParseLevel turns the index back into one, so the order
// must follow the enum.
constexpr std::string_view kLevelNames[] = {"trace", "debug", "info", "warn", "error", "critical", "off"};
// Written in place of a message whose scrubbing failed, so that the raw text does not get out.
constexpr std::string_view kScrubFailure = "[REDACTED] - failure to clean the message";

// One logger: a back-end, its level and the extra back-ends. `mu` is held
// exclusively for every line, so the back-end gets lines one at a time.
struct ZephrelLogger {
  ZephrelLogger(BackendPtr backend, LogLevel lvl) : inner(std::move(backend)), level(lvl) {}

  util::SharedMutex mu;
  BackendPtr inner GUARDED_BY(mu);
  LogLevel level GUARDED_BY(mu);
  std::map<std::string, BackendPtr, std::less<>> extra GUARDED_BY(mu);
  bool hasExtra GUARDED_BY(mu) = true;

  void Write(LogLevel lvl, std::string_view message, const Caller& caller, std::span<const ContextPair> context)
      EXCLUDES(mu) {
    // A back-end must not log to this logger from its own Write: that call would wait for mu,
    // which this thread holds. The time is taken under the lock too, so lines reach the back-end
    // in the order they are stamped.
    util::WriterLock lock(mu);
    Line line{.level = lvl, .time = util::Now(), .caller = caller, .message = message, .context = context};
    if (inner) inner->Write(line);
    if (!extra.empty()) {
      // The extra back-ends get the line without its context.
      line.context = {};
      for (auto& [name, backend] : extra) {
        if (backend) backend->Write(line);
      }
    }
  }

  LogLevel Level() EXCLUDES(mu) {
    util::ReaderLock lock(mu);
    return level;
  }
};
using LoggerPtr = std::shared_ptr<ZephrelLogger>;

// A call kept for the replay: its text already rendered (C++ cannot keep
// the caller's values alive until the replay), not yet scrubbed.
struct Entry {
  LogLevel level;
  bool jmx;
  std::string text;
  std::vector<ContextPair> context;  // pairs with a text key
  std::string file;
  std::string function;
  uint32_t line;

  // PushEntry adds this number and later subtracts it, so an entry must not change while it is
  // queued, or entryBytes would drift.
  size_t Bytes() const {
    size_t n = sizeof(Entry) + text.size() + file.size() + function.size();
    for (const auto& p : context) n += sizeof(ContextPair) + p.key.size() + p.value.size();
    return n;
  }
};

// Locks: controlMu, then bufferMu, then a logger's own (the set-up
// replays the buffered calls to the new logger under both).
struct State {
  // A caller that has loaded the pointer keeps its logger alive while a set-up replaces it.
  std::atomic<std::shared_ptr<ZephrelLogger>> main;
  std::atomic<std::shared_ptr<ZephrelLogger>> jmx;
  util::Mutex controlMu ACQUIRED_BEFORE(bufferMu, ZephrelLogger::mu);  // serialises set-up and level changes

  util::Mutex bufferMu ACQUIRED_BEFORE(ZephrelLogger::mu);
  bool buffering GUARDED_BY(bufferMu) = true;
  std::deque<Entry> entries GUARDED_BY(bufferMu);
  size_t entryBytes GUARDED_BY(bufferMu) = 0;
  uint64_t dropped GUARDED_BY(bufferMu) = 0;
};

// Never destroyed, so that code running in static destructors can log.
State& S() {
  static State* s = new State();
  return *s;
}

// An unknown name means info and no error; callers that want an error must check with ParseLevel
// first.
LogLevel LevelOrInfo(std::string_view level) { return ParseLevel(level).value_or(LogLevel::Info); }

LoggerPtr SetupCommonLogger(BackendPtr backend, LogLevel level) {
  return std::make_shared<ZephrelLogger>(std::move(backend), level);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ScrubMessage(std::string_view text) {
  auto clean = scrubber::ScrubBytes(text);
  if (!clean) return std::string(kScrubFailure);
  return std::move(*clean);
}

// A context pair is scrubbed as the line "key: value", so that the rules
// keyed on names (passwords, tokens, API keys) see the key; the key itself
// stays unless a rule changed it.
ContextPair ScrubPair(const ContextPair& p) {
  std::string joined;
  joined.reserve(p.key.size() + 2 + p.value.size());
  joined.append(p.key).append(": ").append(p.value);
  std::string s = scrubber::ScrubLine(joined);
  if (s == joined) return p;
  // Example: key "token" and result "token: ***" give s[5] == ':', v = 6, then 7 past the blank,
  // and the value "***".
  if (s.size() > p.key.size() && s.compare(0, p.key.size(), p.key) == 0 && s[p.key.size()] == ':') {
    size_t v = p.key.size() + 1;
    if (v < s.size() && s[v] == ' ') v++;
    return ContextPair{p.key, s.substr(v)};
  }
  // A rule changed the key, so the border between key and value is lost; the two are scrubbed one
  // by one.
  return ContextPair{scrubber::ScrubLine(p.key), scrubber::ScrubLine(p.value)};
}

std::vector<ContextPair> ScrubPairs(const std::vector<ContextPair>& pairs) {
  std::vector<ContextPair> out;
  out.reserve(pairs.size());
  for (const auto& p : pairs) out.push_back(ScrubPair(p));
  return out;
}

// Values in their default text form, joined by one blank.
std::string JoinValues(std::span<const util::FmtArg> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) out += ' ';
    util::AppendValue(out, args[i], 'v');
  }
  return out;
}

void AppendText(std::string& out, const util::FmtArg& a) {
  if (a.kind() == util::FmtArg::Kind::String) {
    out.append(a.s());
  } else {
    util::AppendValue(out, a, 'v');
  }
}

// An odd number of values cannot be paired, and then the whole context is left out.
bool HasPairs(std::span<const util::FmtArg> ctx) { return !ctx.empty() && ctx.size() % 2 == 0; }

// The pairs a line shows: those whose key is a text.
std::vector<ContextPair> WrittenPairs(std::span<const util::FmtArg> ctx) {
  std::vector<ContextPair> out;
  if (!HasPairs(ctx)) return out;
  for (size_t i = 0; i < ctx.size(); i += 2) {
    // A key that is not a text drops its pair here, while RenderErrorText prints it.
    if (ctx[i].kind() != util::FmtArg::Kind::String) continue;
    ContextPair p;
    p.key.assign(ctx[i].s());
    AppendText(p.value, ctx[i + 1]);
    out.push_back(std::move(p));
  }
  return out;
}

// The text written for a call (before scrubbing).
std::string RenderText(const detail::Call& c) {
  switch (c.op) {
    case detail::Op::Plain:
      return JoinValues(c.args);
    case detail::Op::Format:
      return util::VSprintf(c.text, c.args);
    case detail::Op::Context:
      return std::string(c.text);
  }
  return {};
}

// The text of the error of a call that was not written (before
// scrubbing): values joined as util::Sprint does, the formatted text, or
// the message followed by its context in parentheses.
std::string RenderErrorText(const detail::Call& c) {
  switch (c.op) {
    case detail::Op::Plain:
      return util::VSprint(c.args);
    case detail::Op::Format:
      return util::VSprintf(c.text, c.args);
    case detail::Op::Context: {
      std::string out(c.text);
      if (!HasPairs(c.args)) return out;
      out += " (";
      for (size_t i = 0; i < c.args.size(); i += 2) {
        if (i > 0) out += ", ";
        ContextPair p;
        AppendText(p.key, c.args[i]);
        AppendText(p.value, c.args[i + 1]);
        // Scrubbed as a pair while the key still stands beside its value; Dispatch scrubs the
        // finished text once more.
        ContextPair clean = ScrubPair(p);
        out.append(clean.key).append(":").append(clean.value);
      }
      out += ")";
      return out;
    }
  }
  return {};
}

void Echo(LogLevel level, std::string_view text) {
  std::string line;
  // 12 covers the longest level name: critical has 8 letters, and ": " and the line feed make 11.
  line.reserve(text.size() + 12);
  line.append(LevelName(level)).append(": ").append(text).append("\n");
  std::string_view rest = line;
  while (!rest.empty()) {
    // write may take part of the text or be interrupted by a signal, so the loop goes on with the
    // rest. Another error ends it silently, as there is nowhere left to report it.
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

bool ReturnsError(LogLevel l) { return l >= LogLevel::Warn && l <= LogLevel::Critical; }
bool Echoes(LogLevel l) { return l == LogLevel::Error || l == LogLevel::Critical; }

LoggerPtr TargetOf(bool jmx, const LoggerPtr& main) {
  if (jmx) {
    // Without a JMX logger the call goes to the main one. The pointer is loaded once, so the one
    // tested is the one returned.
    if (auto j = S().jmx.load()) return j;
  }
  return main;
}

// Writes an already rendered, unscrubbed line; returns the scrubbed message.
std::string WriteRendered(const LoggerPtr& logger, LogLevel level, std::string_view text,
                          const std::vector<ContextPair>& context, const Caller& caller) {
  // Scrubbing runs before logger->Write takes its lock, so it does not hold up other threads.
  std::string clean = ScrubMessage(text);
  if (context.empty()) {
    logger->Write(level, clean, caller, {});
  } else {
    const auto pairs = ScrubPairs(context);
    logger->Write(level, clean, caller, pairs);
  }
  return clean;
}

void Replay(const LoggerPtr& main, LogLevel main_level, const Entry& e) {
  // The main logger's level decides for JMX calls too, as the gate does in Dispatch.
  if (e.level < main_level) return;
  const Caller caller{e.file, e.line, e.function};
  WriteRendered(TargetOf(e.jmx, main), e.level, e.text, e.context, caller);
}

// Keeps the newest calls within the limits, counting what is dropped.
void PushEntry(State& s, Entry e) REQUIRES(s.bufferMu) {
  // Counted before the move, which may empty the strings of e.
  s.entryBytes += e.Bytes();
  s.entries.push_back(std::move(e));
  // The newest entry stays even when it alone is over the byte limit.
  while (s.entries.size() > 1 && (s.entries.size() > kEarlyCallLimit || s.entryBytes > kEarlyCallBytes)) {
    s.entryBytes -= s.entries.front().Bytes();
    s.entries.pop_front();
    s.dropped++;
  }
}

}  // namespace

std::string_view LevelName(LogLevel level) {
  const auto i = static_cast<size_t>(level);
  return i < std::size(kLevelNames) ? kLevelNames[i] : std::string_view("unknown");
}

std::optional<LogLevel> ParseLevel(std::string_view name) {
  for (size_t i = 0; i < std::size(kLevelNames); i++) {
    if (kLevelNames[i] == name) return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

LoggedError detail::Dispatch(const Call& c) {
  // Off is a setting for a logger, not a level for a call.
  if (c.level > LogLevel::Critical) return {};
  State& s = S();
  const auto lvl = static_cast<uint8_t>(c.level);
  uint8_t gate = g_gate.load(std::memory_order_acquire);

  if (gate == kNotSetUp) {
    // Rendered before the lock is taken, so that rendering does not lengthen the wait of other
    // threads.
    Entry e{.level = c.level,
            .jmx = c.jmx,
            .text = RenderText(c),
            .context = c.op == Op::Context ? WrittenPairs(c.args) : std::vector<ContextPair>{},
            .file = std::string(c.caller.file),
            .function = std::string(c.caller.function),
            .line = c.caller.line};
    util::MutexLock lock(s.bufferMu);
    if (s.buffering) {
      PushEntry(s, std::move(e));
    } else {
      // The main logger was set up while this call was on its way; the
      // replay is over (it ran under the buffer lock), so write it now.
      lock.Unlock();
      gate = g_gate.load(std::memory_order_acquire);
      LoggerPtr main = s.main.load();
      if (main && gate != kNotSetUp && lvl >= gate) {
        std::string clean = WriteRendered(TargetOf(c.jmx, main), c.level, e.text, e.context, c.caller);
        if (ReturnsError(c.level)) return LoggedError(std::move(clean));
        return {};
      }
    }
  } else if (lvl >= gate) {
    LoggerPtr main = s.main.load();
    if (main) {
      const std::string text = RenderText(c);
      std::string clean;
      if (c.op == Op::Context) {
        clean = WriteRendered(TargetOf(c.jmx, main), c.level, text, WrittenPairs(c.args), c.caller);
      } else {
        clean = WriteRendered(TargetOf(c.jmx, main), c.level, text, {}, c.caller);
      }
      if (ReturnsError(c.level)) return LoggedError(std::move(clean));
      return {};
    }
  }

  // Not written.
  if (!ReturnsError(c.level)) return {};
  // Buffered calls come here too, so an Error logged before the set-up goes to standard error at
  // once and to the logger at the replay. For a context call the pairs are put into the text,
  // which the written form keeps apart.
  std::string text = ScrubMessage(RenderErrorText(c));
  if (Echoes(c.level)) Echo(c.level, text);
  return LoggedError(std::move(text));
}

LoggedError LogStackDepth(LogLevel level, DepthAt depth, std::span<const util::FmtArg> values) {
  // Levels that return an error go on even when nothing will be written, because Dispatch builds
  // that error.
  if (level > LogLevel::Critical || (!ReturnsError(level) && !detail::Worth(level))) return {};
  return detail::Dispatch(detail::Call{level, detail::Op::Plain, false, {}, values, depth.caller});
}

LoggedError LogcStackDepth(LogLevel level, TextAt message, int /*depth*/, std::span<const util::FmtArg> context) {
  if (level > LogLevel::Critical || (!ReturnsError(level) && !detail::Worth(level))) return {};
  return detail::Dispatch(detail::Call{level, detail::Op::Context, false, message.text, context, message.caller});
}

void SetupLogger(BackendPtr backend, std::string_view level) {
  const LogLevel lvl = LevelOrInfo(level);
  LoggerPtr logger = SetupCommonLogger(std::move(backend), lvl);
  State& s = S();
  util::MutexLock control(s.controlMu);
  // The buffer lock is held from publication until the level is visible:
  // calls made meanwhile wait for it and come after the replayed ones.
  util::MutexLock lock(s.bufferMu);
  // The new logger starts without extra back-ends; those registered with a former one have to be
  // registered again.
  s.main.store(logger);
  // A second set-up finds buffering off and just swaps the logger.
  if (s.buffering) {
    s.buffering = false;
    std::deque<Entry> entries;
    entries.swap(s.entries);
    const uint64_t dropped = s.dropped;
    s.entryBytes = 0;
    s.dropped = 0;
    if (dropped > 0 && LogLevel::Warn >= lvl) {
      const std::string note = util::Sprintf(
          "%d log messages from before the logger was set up were dropped; the %d newest follow", dropped,
          entries.size());
      logger->Write(LogLevel::Warn, note, Caller::From(std::source_location::current()), {});
    }
    for (const Entry& e : entries) Replay(logger, lvl, e);
  }
  // Stored last: from here on calls go straight to the logger, and an earlier store would let them
  // overtake the replay.
  detail::g_gate.store(static_cast<uint8_t>(lvl), std::memory_order_release);
}

void SetupJMXLogger(BackendPtr backend, std::string_view level) {
  S().jmx.store(SetupCommonLogger(std::move(backend), LevelOrInfo(level)));
}

util::Error ChangeLogLevel(BackendPtr backend, std::string_view level) {
  State& s = S();
  // controlMu keeps SetupLogger from replacing main between the load and the store to the gate,
  // which would leave the gate with another logger's level.
  util::MutexLock control(s.controlMu);
  LoggerPtr main = s.main.load();
  if (!main) return util::MakeError("cannot change loglevel: logger not initialized");
  // Taken in upper or lower case, but "warning" is not a name here and gives "bad log level".
  auto lvl = ParseLevel(Lower(level));
  if (!lvl) return util::MakeError("bad log level");
  {
    util::WriterLock lock(main->mu);
    main->level = *lvl;
    // A null back-end keeps the present one.
    if (backend) main->inner = std::move(backend);
  }
  detail::g_gate.store(static_cast<uint8_t>(*lvl), std::memory_order_release);
  return {};
}

std::expected<LogLevel, util::Error> GetLogLevel() {
  LoggerPtr main = S().main.load();
  if (!main) return std::unexpected(util::MakeError("cannot get loglevel: logger not initialized"));
  return main->Level();
}

util::Error RegisterAdditionalLogger(std::string_view name, BackendPtr backend) {
  LoggerPtr main = S().main.load();
  if (!main) return util::MakeError("cannot register: logger not initialized");
  util::WriterLock lock(main->mu);
  if (!main->hasExtra) return util::MakeError("logger not fully initialized, additional logging unavailable");
  if (main->extra.contains(name)) return util::MakeError("logger already registered with that name");
  main->extra.emplace(std::string(name), std::move(backend));
  return {};
}

util::Error UnregisterAdditionalLogger(std::string_view name) {
  LoggerPtr main = S().main.load();
  if (!main) return util::MakeError("cannot unregister: logger not initialized");
  util::WriterLock lock(main->mu);
  if (!main->hasExtra) return util::MakeError("logger not fully initialized, additional logging unavailable");
  // Removing an unknown name counts as success.
  if (auto it = main->extra.find(name); it != main->extra.end()) main->extra.erase(it);
  return {};
}

void Flush() {
  for (const LoggerPtr& logger : {S().main.load(), S().jmx.load()}) {
    if (!logger) continue;
    BackendPtr inner;
    {
      // The back-end is copied under the lock and flushed after it, so a slow flush does not stop
      // writers at this lock.
      util::ReaderLock lock(logger->mu);
      inner = logger->inner;
    }
    if (inner) inner->Flush();
  }
}

namespace logtest {

void ResetForTest() {
  State& s = S();
  util::MutexLock control(s.controlMu);
  util::MutexLock lock(s.bufferMu);
  // Calls that see the closed gate wait for bufferMu and are then buffered for the next set-up.
  detail::g_gate.store(detail::kNotSetUp, std::memory_order_release);
  s.main.store(nullptr);
  s.jmx.store(nullptr);
  s.buffering = true;
  s.entries.clear();
  s.entryBytes = 0;
  s.dropped = 0;
}

}  // namespace logtest

}  // namespace kelvane::log
