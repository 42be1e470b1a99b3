/*
 * Collects the program's running figures, publishes them as JSON variables and prints a status
 * page from them. The Update functions write to a single State under its mutex, and the callbacks
 * registered by InitInfo take the same mutex when a variable is read. The intake totals are
 * separate atomics that need no lock. Info does not look at State: it fetches the variables page
 * over HTTP from the configured receiver address, so it can report on another running process.
 */
#include "pkg/trace/info/info.h"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include "pkg/util/nlohmann/json.h"
#include <sstream>

#include "pkg/expvar/expvar.h"
#include "pkg/util/http/http.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "pkg/version/version.h"

namespace kelvane::trace::info {
namespace {

using Clock = std::chrono::steady_clock;
// Taken from the steady clock during static initialisation, so uptime is not disturbed when the
// system time is changed.
const Clock::time_point kStart = Clock::now();

// Everything here is guarded by mu, which callers of S() take themselves.
struct State {
  util::Mutex mu;
  // Starts as "null" so that the variable is valid JSON before the first update. Info then finds
  // no array and lists no clients.
  std::string receiverJSON GUARDED_BY(mu) = "null";
  std::vector<std::string> languages GUARDED_BY(mu);
  // Empty until the first update, which is published as null; an update with no services is
  // published as {} instead.
  std::optional<std::map<std::string, double>> rates GUARDED_BY(mu);
  WatchdogInfo watchdog GUARDED_BY(mu);
  RateLimiterStats limiter GUARDED_BY(mu);
  // Writer figures of the last minute: the finished window and the one
  // being filled.
  TraceWriterInfo tracePrev GUARDED_BY(mu), traceCur GUARDED_BY(mu);
  StatsWriterInfo statsPrev GUARDED_BY(mu), statsCur GUARDED_BY(mu);
  Clock::time_point windowStart GUARDED_BY(mu) = Clock::now();
  bool initialised GUARDED_BY(mu) = false;

  // There is no timer: the window moves only when an update or a read calls this, so both must do
  // so before they touch the figures. Trace and stats figures share windowStart and therefore have
  // to move together.
  void RollWindow() REQUIRES(mu) {
    if (Clock::now() - windowStart < std::chrono::minutes(1)) return;
    tracePrev = traceCur;
    traceCur = {};
    statsPrev = statsCur;
    statsCur = {};
    windowStart = Clock::now();
  }
};

// Built on first use, which C++ makes thread-safe, so it does not depend on the order of static
// initialisation.
State& S() {
  static State s;
  return s;
}

std::string Compiler() { return __VERSION__; }

std::string VersionJSON() {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  w.Key("Version").String(Version()).Key("GitCommit").String(GitCommit()).Key("GitBranch").String(GitBranch());
  w.Key("BuildDate").String(BuildDate()).Key("CompilerVersion").String(Compiler());
  w.EndObject();
  return out;
}

// Adds the finished window and the one being filled, so the figures do not fall to zero each time
// the window moves.
std::string TraceWriterJSON(const TraceWriterInfo& a, const TraceWriterInfo& b) {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  w.Key("Payloads").Int(a.Payloads + b.Payloads).Key("Traces").Int(a.Traces + b.Traces);
  w.Key("Events").Int(a.Events + b.Events).Key("Spans").Int(a.Spans + b.Spans);
  w.Key("Errors").Int(a.Errors + b.Errors).Key("Retries").Int(a.Retries + b.Retries);
  w.Key("Bytes").Int(a.Bytes + b.Bytes).Key("BytesUncompressed").Int(a.BytesUncompressed + b.BytesUncompressed);
  w.Key("BytesEstimated").Int(a.BytesEstimated + b.BytesEstimated).Key("SingleMaxSize").Int(0);
  w.EndObject();
  return out;
}

std::string StatsWriterJSON(const StatsWriterInfo& a, const StatsWriterInfo& b) {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  w.Key("Payloads").Int(a.Payloads + b.Payloads).Key("ClientPayloads").Int(a.ClientPayloads + b.ClientPayloads);
  w.Key("StatsBuckets").Int(a.StatsBuckets + b.StatsBuckets).Key("StatsEntries").Int(a.StatsEntries + b.StatsEntries);
  w.Key("Errors").Int(a.Errors + b.Errors).Key("Retries").Int(a.Retries + b.Retries);
  w.Key("Splits").Int(a.Splits + b.Splits).Key("Bytes").Int(a.Bytes + b.Bytes);
  w.EndObject();
  return out;
}

// Arguments in /proc/self/cmdline are each ended by a NUL byte: "a\0b\0" becomes ["a","b"]. An
// empty argument is kept as an empty string, and an unreadable file gives an empty array.
std::string CmdlineJSON() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string out;
  util::JsonWriter w(out);
  w.BeginArray();
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    // Covers a last argument without its NUL byte.
    if (end == std::string::npos) end = raw.size();
    w.String(std::string_view(raw).substr(start, end - start));
    start = end + 1;
  }
  w.EndArray();
  return out;
}

// A name that is already published keeps its first callback. The check and the publishing are
// separate steps, so this relies on InitInfo letting one caller through.
void PublishOnce(std::string_view name, std::function<std::string()> fn) {
  if (expvar::Get(name)) return;
  (void)expvar::Publish(name, std::make_shared<expvar::Func>(std::move(fn)));  // name checked just above
}

// Returns a row of "=" as long as the title, and the title itself through line. Version "7.1"
// gives "Spanhub (v 7.1)" and 15 signs.
std::string Banner(const std::string& version, std::string& line) {
  line = util::Sprintf("Spanhub (v %s)", version);
  return std::string(line.size(), '=');
}

// Turns a fraction into a percentage with one decimal: 0.256 gives "25.6". The caller adds the
// sign.
std::string Percent(double v) { return util::Sprintf("%02.1f", v * 100); }

}  // namespace

// The counters are read one at a time without a lock, so the published figures may come from
// slightly different moments.
IntakeTotals& Intake() {
  static IntakeTotals t;
  return t;
}

std::string Version() { return version::BuildVersion; }
std::string GitCommit() { return version::BuildCommit; }
std::string GitBranch() { return version::BuildBranch; }
std::string BuildDate() { return version::BuildDate; }

std::string VersionString() {
  std::string out;
  const std::pair<const char*, std::string> lines[] = {{"Version: %s\n", Version()},
                                                       {"Git hash: %s\n", GitCommit()},
                                                       {"Git branch: %s\n", GitBranch()},
                                                       {"Build date: %s\n", BuildDate()},
                                                       {"Compiler version: %s\n", Compiler()}};
  // A line whose value is empty is left out altogether, so no label stands without a value.
  for (const auto& [fmt, v] : lines) {
    if (!v.empty()) out += util::Sprintf(fmt, v);
  }
  return out;
}

// Only the first call publishes. A later one returns success and ignores its cfg.
util::Error InitInfo(const config::AgentConfig& cfg) {
  State& s = S();
  {
    // The lock covers just the flag and is released before publishing, since the callbacks take
    // the same mutex.
    util::MutexLock lock(s.mu);
    if (s.initialised) return {};
    s.initialised = true;
  }
  const int pid = static_cast<int>(::getpid());
  PublishOnce("pid", [pid] { return std::to_string(pid); });
  PublishOnce("cmdline", CmdlineJSON);
  PublishOnce("memstats", [] {
    // Adds the bytes in use on the heap to those in separately mapped blocks, which malloc counts
    // apart.
    struct mallinfo2 mi = ::mallinfo2();
    return util::Sprintf("{\"Alloc\":%d}", static_cast<uint64_t>(mi.uordblks + mi.hblkhd));
  });
  PublishOnce("uptime", [] {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - kStart).count());
  });
  PublishOnce("version", VersionJSON);
  PublishOnce("receiver", [] {
    util::MutexLock lock(S().mu);
    return S().receiverJSON;
  });
  PublishOnce("trace_writer", [] {
    util::MutexLock lock(S().mu);
    // Rolling before the read matters when the writer is idle, since no update would then move old
    // figures out.
    S().RollWindow();
    return TraceWriterJSON(S().tracePrev, S().traceCur);
  });
  PublishOnce("stats_writer", [] {
    util::MutexLock lock(S().mu);
    S().RollWindow();
    return StatsWriterJSON(S().statsPrev, S().statsCur);
  });
  PublishOnce("ratebyservice", [] {
    util::MutexLock lock(S().mu);
    if (!S().rates) return std::string("null");
    std::string out;
    util::JsonWriter w(out);
    w.BeginObject();
    for (const auto& [k, v] : *S().rates) w.Key(k).Double(v);
    w.EndObject();
    return out;
  });
  PublishOnce("watchdog", [] {
    util::MutexLock lock(S().mu);
    std::string out;
    util::JsonWriter w(out);
    w.BeginObject();
    w.Key("CPU").BeginObject().Key("UserAvg").Double(S().watchdog.CPUUserAvg).EndObject();
    w.Key("Mem").BeginObject().Key("Alloc").Uint(S().watchdog.MemAlloc).EndObject();
    w.EndObject();
    return out;
  });
  PublishOnce("ratelimiter", [] {
    util::MutexLock lock(S().mu);
    const RateLimiterStats r = S().limiter;
    std::string out;
    util::JsonWriter w(out);
    w.BeginObject();
    w.Key("TargetRate").Double(r.TargetRate).Key("RecentPayloadsSeen").Double(r.RecentPayloadsSeen);
    w.Key("RecentTracesSeen").Double(r.RecentTracesSeen).Key("RecentTracesDropped").Double(r.RecentTracesDropped);
    w.EndObject();
    return out;
  });
  PublishOnce("intake", [] {
    const IntakeTotals& t = Intake();
    std::string out;
    util::JsonWriter w(out);
    w.BeginObject();
    w.Key("PayloadsAccepted").Int(t.PayloadsAccepted.load()).Key("PayloadsRefused").Int(t.PayloadsRefused.load());
    w.Key("TracesAccepted").Int(t.TracesAccepted.load()).Key("SpansAccepted").Int(t.SpansAccepted.load());
    w.Key("BytesAccepted").Int(t.BytesAccepted.load());
    w.Key("PayloadsProcessed").Int(t.PayloadsProcessed.load()).Key("SpansProcessed").Int(t.SpansProcessed.load());
    w.Key("TagSetsFolded").Int(t.TagSetsFolded.load()).Key("TagValuesCut").Int(t.TagValuesCut.load());
    w.EndObject();
    return out;
  });
  // The configuration is turned into text once and the callback keeps its own copy. It therefore
  // does not depend on cfg staying alive, and later changes to cfg do not show.
  const std::string configJSON = config::ToJSON(cfg);
  PublishOnce("config", [configJSON] { return configJSON; });
  return {};
}

// Reading the variables runs callbacks that lock S().mu, so this must not be called while holding
// it.
std::string VarsJSON() { return expvar::Default().JSON(); }

// The snapshot and the list are prepared before the lock is taken, so readers wait only for two
// moves.
void UpdateReceiverStats(ReceiverStats& rs) {
  std::string snap = rs.SnapshotJSON();
  std::string langs = rs.Languages();
  std::vector<std::string> list;
  size_t start = 0;
  // "go|java" gives "go" from 0 to 2 and "java" from 3 to 7, then start is 8 and the loop ends.
  // Without the test for empty text, no languages would become a list with one empty name.
  while (!langs.empty() && start <= langs.size()) {
    size_t end = langs.find('|', start);
    if (end == std::string::npos) end = langs.size();
    list.push_back(langs.substr(start, end - start));
    start = end + 1;
  }
  util::MutexLock lock(S().mu);
  S().receiverJSON = std::move(snap);
  S().languages = std::move(list);
}

// Replaces the whole map, so a service missing from the new rates disappears from the page.
void UpdateRateByService(std::map<std::string, double> rates) {
  util::MutexLock lock(S().mu);
  S().rates = std::move(rates);
}

void UpdateWatchdogInfo(const WatchdogInfo& w) {
  util::MutexLock lock(S().mu);
  S().watchdog = w;
}

void UpdateRateLimiter(const RateLimiterStats& r) {
  util::MutexLock lock(S().mu);
  S().limiter = r;
}

// d holds the amounts since the last call, not running totals, because they are added to the
// current window. Rolling comes first so that they do not land in a window that is already over.
void UpdateTraceWriterInfo(const TraceWriterInfo& d) {
  util::MutexLock lock(S().mu);
  S().RollWindow();
  auto& c = S().traceCur;
  c.Payloads += d.Payloads;
  c.Traces += d.Traces;
  c.Events += d.Events;
  c.Spans += d.Spans;
  c.Errors += d.Errors;
  c.Retries += d.Retries;
  c.Bytes += d.Bytes;
  c.BytesUncompressed += d.BytesUncompressed;
  c.BytesEstimated += d.BytesEstimated;
}

void UpdateStatsWriterInfo(const StatsWriterInfo& d) {
  util::MutexLock lock(S().mu);
  // This may also move the trace figures, as both writers share one window.
  S().RollWindow();
  auto& c = S().statsCur;
  c.Payloads += d.Payloads;
  c.ClientPayloads += d.ClientPayloads;
  c.StatsBuckets += d.StatsBuckets;
  c.StatsEntries += d.StatsEntries;
  c.Errors += d.Errors;
  c.Retries += d.Retries;
  c.Splits += d.Splits;
  c.Bytes += d.Bytes;
}

// Returns a copy made under the lock, so the caller can keep it while updates go on.
std::vector<std::string> Languages() {
  util::MutexLock lock(S().mu);
  return S().languages;
}

// Drops lines that hold only spaces: "a\n  \nb" becomes "a\nb". Completely empty lines stay, so
// the page keeps its spacing, and so does a last line of spaces with no newline after it.
std::string CleanInfoExtraLines(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    out += text[i];
    if (text[i] == '\n') {
      // Skip the following lines made only of spaces (at least one).
      for (;;) {
        size_t j = i + 1;
        while (j < text.size() && text[j] == ' ') j++;
        if (j > i + 1 && j < text.size() && text[j] == '\n') {
          // i now stands on the newline of the dropped line, which is not copied, and the next
          // line is tested from there.
          i = j;
          continue;
        }
        break;
      }
    }
    i++;
  }
  return out;
}

// Writes a short notice and returns an error if the page cannot be fetched or is not a JSON
// object. Otherwise the text is built in t first, because the cleaning at the end needs all of it.
util::Error Info(std::ostream& out, const config::AgentConfig& cfg) {
  const std::string url = util::Sprintf("http://%s:%d/debug/vars", cfg.ReceiverHost, cfg.ReceiverPort);
  std::string programLine;
  // This banner carries the version of the calling program and serves the two error notices. Once
  // the page is parsed, it is replaced by one with the version of the running instance.
  std::string bannerLine = Banner(Version(), programLine);
  auto body = http::Get(util::Background(), url, {}, std::chrono::seconds(3));
  if (!body) {
    out << bannerLine << "\n"
        << programLine << "\n"
        << bannerLine << "\n\n"
        << "  Not running (port " << cfg.ReceiverPort << ")\n\n";
    return body.error();
  }
  // With exceptions turned off, malformed text gives a discarded value, which is tested below.
  nlohmann::json doc = nlohmann::json::parse(*body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    util::Error err("invalid character in the variables page");
    out << bannerLine << "\n"
        << programLine << "\n"
        << bannerLine << "\n\n"
        << "  Error: " << err.message() << "\n  URL: " << url << "\n\n";
    return err;
  }
  // A missing key or a value of the wrong type counts as 0, so a partial page still prints. The
  // contains test has to come before j[k], because reading an absent key of a const object is
  // undefined in this library.
  auto num = [](const nlohmann::json& j, const char* k) -> int64_t {
    return j.is_object() && j.contains(k) && j[k].is_number() ? j[k].get<int64_t>() : 0;
  };
  auto str = [](const nlohmann::json& j, const char* k) -> std::string {
    return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : "";
  };
  // Used in place of a section the page lacks, so the lookups fall back to 0 or empty text. It is
  // a named object because the references below may bind to it.
  const nlohmann::json empty = nlohmann::json::object();
  const auto& conf = doc.contains("config") ? doc["config"] : empty;
  bannerLine = Banner(str(doc.contains("version") ? doc["version"] : empty, "Version"), programLine);
  std::ostringstream t;
  t << bannerLine << "\n" << programLine << "\n" << bannerLine << "\n\n";
  t << "  Pid: " << num(doc, "pid") << "\n";
  t << "  Uptime: " << num(doc, "uptime") << " seconds\n";
  t << "  Mem alloc: " << num(doc.contains("memstats") ? doc["memstats"] : empty, "Alloc") << " bytes\n\n";
  t << "  Hostname: " << str(conf, "Hostname") << "\n";
  t << "  Receiver: " << str(conf, "ReceiverHost") << ":" << num(conf, "ReceiverPort") << "\n";
  t << "  Endpoints:\n";
  if (conf.contains("Endpoints") && conf["Endpoints"].is_array()) {
    for (const auto& e : conf["Endpoints"]) t << "    " << str(e, "Host") << "\n";
  }
  t << "\n  --- Receiver stats (1 min) ---\n\n";
  // Before the first receiver update the variable is null, so the heading is printed with nothing
  // under it.
  if (doc.contains("receiver") && doc["receiver"].is_array()) {
    for (const auto& r : doc["receiver"]) {
      if (str(r, "Lang").empty()) {
        t << "  From unknown clients\n";
      } else {
        t << "  From " << str(r, "Lang") << " " << str(r, "LangVersion") << " (" << str(r, "Interpreter")
          << "), client " << str(r, "TracerVersion") << "\n";
      }
      t << "    Traces received: " << num(r, "TracesReceived") << " (" << num(r, "TracesBytes") << " bytes)\n";
      t << "    Spans received: " << num(r, "SpansReceived") << "\n";
      if (!str(r, "WarnString").empty()) t << "    WARNING: " << str(r, "WarnString") << "\n";
      t << "\n";
    }
  }
  if (doc.contains("ratebyservice") && doc["ratebyservice"].is_object()) {
    std::map<std::string, double> rates;
    for (auto it = doc["ratebyservice"].begin(); it != doc["ratebyservice"].end(); ++it) {
      // Skips the entry whose service and env are both empty, and values that are not numbers.
      if (it.key() != "service:,env:" && it.value().is_number()) rates[it.key()] = it.value().get<double>();
    }
    for (const auto& [k, v] : rates) t << "  Priority sampling rate for '" << k << "': " << Percent(v) << " %\n";
  }
  // The warning appears only for a rate below 1; a missing section or a rate of exactly 1 prints
  // nothing. A rate of 0.5 shows as 50.0 %.
  if (doc.contains("ratelimiter") && doc["ratelimiter"].is_object() && doc["ratelimiter"].contains("TargetRate") &&
      doc["ratelimiter"]["TargetRate"].is_number() && doc["ratelimiter"]["TargetRate"].get<double>() < 1.0) {
    t << "  WARNING: Rate-limiter keep percentage: " << Percent(doc["ratelimiter"]["TargetRate"].get<double>())
      << " %\n";
  }
  t << "\n  --- Writer stats (1 min) ---\n\n";
  const auto& tw = doc.contains("trace_writer") ? doc["trace_writer"] : empty;
  t << "  Traces: " << num(tw, "Payloads") << " payloads, " << num(tw, "Traces") << " traces, ";
  if (num(tw, "Events") > 0) t << num(tw, "Events") << " events, ";
  t << num(tw, "Bytes") << " bytes\n";
  if (num(tw, "Errors") > 0) t << "  WARNING: Traces API errors (1 min): " << num(tw, "Errors") << "\n";
  const auto& sw = doc.contains("stats_writer") ? doc["stats_writer"] : empty;
  t << "  Stats: " << num(sw, "Payloads") << " payloads, " << num(sw, "StatsBuckets") << " stats buckets, "
    << num(sw, "Bytes") << " bytes\n";
  if (num(sw, "Errors") > 0) t << "  WARNING: Stats API errors (1 min): " << num(sw, "Errors") << "\n";
  out << CleanInfoExtraLines(t.str());
  // Tests the stream after the write, so a closed or full output is returned as an error.
  if (!out) return util::Error("write error");
  return {};
}

}  // namespace kelvane::trace::info
