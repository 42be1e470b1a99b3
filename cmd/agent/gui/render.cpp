// The HTML fragments the routes answer, written as code over the decoded
// report with one writer: `T` escapes every value; `M` takes our own markup.
// Only the three markup functions (PythonLoaderError, LastErrorTraceback
// and the status badge) hand markup over values.
#include "pkg/util/nlohmann/json.h"

#include <array>
#include <cmath>
#include <concepts>
#include <ctime>
#include <functional>
#include <tuple>

#include "cmd/agent/gui/internal.h"
#include "pkg/util/html.h"
#include "pkg/util/strfmt.h"

namespace kelvane::agent::gui {
namespace {

using nlohmann::json;

// At hands out references to this value, so it has to outlive every lookup; a null local to At
// would dangle. Because it is null itself, lookups chain: At(At(s, "a"), "b") is null when "a" is
// missing.
const json kNull;

// The templates the fragments stand for: each must be among the embedded
// files, which is looked up once, not on every request.
enum class Fragment { kGeneralStatus, kCollectorStatus, kRunningChecks, kSingleCheck, kLoaderErr };

// The lookup error of a fragment's template; none when it is there.
const util::Error& MissingTemplate(Fragment f) {
  // Filled on the first call. The language guards this initialisation against concurrent first
  // calls, so requests on several threads can share the result without a lock.
  static const std::array<util::Error, 5> kMissing = [] {
    // These names stand in the order of Fragment's values, because the enum value is the index at
    // the end: kSingleCheck is 3 and picks "/templates/singleCheck.tmpl". A new fragment needs an
    // enum value, a name at the same position and a larger size for both arrays.
    static constexpr std::string_view kNames[] = {
        "/templates/generalStatus.tmpl", "/templates/collectorStatus.tmpl", "/templates/runningChecks.tmpl",
        "/templates/singleCheck.tmpl",   "/templates/loaderErr.tmpl",
    };
    std::array<util::Error, 5> out;
    for (size_t i = 0; i < out.size(); ++i) {
      // A template that is found leaves its slot a default-constructed Error, which the Render
      // functions' `if` tests read as no error.
      if (auto t = Asset(kNames[i]); !t) out[i] = t.error();
    }
    return out;
  }();
  return kMissing[static_cast<size_t>(f)];
}

// Collects a fragment in one growing string; M, T and Line return the object, so a chain of calls
// reads in output order. Escaping is decided call by call: a value from a report goes through T or
// Line, since M would put it into the page as markup.
class Html {
 public:
  Html& M(std::string_view markup) {
    out_.append(markup);
    return *this;
  }
  Html& T(std::string_view text) {
    out_ += util::HTMLEscape(text);
    return *this;
  }
  // The constraint admits exactly json. As json converts implicitly from strings, a plain `const
  // json&` overload would make a call such as T("Error") ambiguous between json and string_view.
  template <class J>
  requires std::same_as<J, json> Html& T(const J& v) { return T(std::string_view(Plain(v))); }
  // Title and value on one line.
  template <class J>
  requires std::same_as<J, json> Html& Line(std::string_view title, const J& v) {
    return Line(title, std::string_view(Plain(v)));
  }
  // The title is escaped too, because some callers pass report keys as titles. An empty value
  // still gives a line, for example "PID: ".
  Html& Line(std::string_view title, std::string_view v) { return T(title).T(": ").T(v).M("<br>\n"); }
  // Moves the buffer out, so it has to be the last call on a writer.
  std::string Take() { return std::move(out_); }

  // The text form of a value, not yet escaped. Strings lose their quotes, null (and so a missing
  // key) gives "", and booleans, integers, lists and objects come out as compact JSON, such as
  // "[1,2]".
  static std::string Plain(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    if (v.is_number_float()) {
      const double d = v.get<double>();
      // Whole floats print without a fraction: 3.0 gives "3". The 1e15 bound keeps the cast within
      // int64_t and within the range where a double holds whole numbers exactly; 2.5 or 1e20 goes
      // to Sprintf instead.
      if (std::floor(d) == d && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
      return util::Sprintf("%v", d);
    }
    return v.dump();
  }

 private:
  std::string out_;
};

// A lookup that neither throws nor inserts: a missing key or a value that is no object yields
// kNull. The result points into `j`, so the document must outlive it; the Render functions keep
// theirs in a local for that reason.
const json& At(const json& j, std::string_view key) {
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

// Decides whether optional lines and blocks are shown. A missing key arrives as null and counts as
// false, as do the number 0, an empty list and an empty object.
bool Truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// Capitals get a space before them just after a lowercase letter, so runs of capitals stay
// together: "HTTPErrors" is unchanged and "apiKeyID" becomes "Api Key ID".
std::string FormatTitle(std::string_view key) {
  // "ChecksMetricSample" -> "Checks Metric Sample", "bytes_read" -> "Bytes Read".
  std::string out;
  bool up = true;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c == '_' || c == '-') {
      out += ' ';
      up = true;
      continue;
    }
    // Looks back into the key and not into `out`, so a first letter that was raised there still
    // counts as lowercase here: "aB" gives "A B".
    if (i > 0 && c >= 'A' && c <= 'Z' && key[i - 1] >= 'a' && key[i - 1] <= 'z') out += ' ';
    if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Any character that is no separator ends the wait for a capital, digits included: "5xx_total"
    // gives "5xx Total".
    up = false;
    out += c;
  }
  return out;
}

std::string FormatUnixTime(const json& v) {
  // A missing time gives an empty value this way, not the epoch.
  if (!v.is_number()) return Html::Plain(v);
  double t = v.get<double>();
  // Seconds and nanoseconds are told apart by size: 1.7e18 is divided down to 1.7e9, while 1.7e9
  // stays as it is. Callers must pass one of these two units; a millisecond count such as 1.7e12
  // stays under the bound and is read as seconds.
  if (t > 1e15) t /= 1e9;  // nanoseconds
  const std::time_t s = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// Runs `body` at once between the opening and closing tags, so the lambdas may capture locals by
// reference. An early return in a body ends just that body; the closing tags are still written.
void Block(Html& h, std::string_view title, const std::function<void(Html&)>& body, std::string_view id = "") {
  h.M("<div class=\"stat\"");
  if (!id.empty()) h.M(" id=\"").T(id).M("\"");
  h.M("><span class=\"stat_title\">").T(title).M("</span><span class=\"stat_data\">\n");
  body(h);
  h.M("</span></div>\n");
}

// Every entry of a map (keys in order), nested maps indented.
void Entries(Html& h, const json& m, int depth = 0) {
  // Anything but an object writes nothing, so callers can pass the result of At without checking
  // it.
  if (!m.is_object()) return;
  for (const auto& [k, v] : m.items()) {
    for (int i = 0; i < depth; ++i) h.M("&nbsp;&nbsp;");
    // Only objects recurse: {"a_b": {"c": 1}} gives "A B:" and then, indented one step, "C: 1". A
    // list goes to Line and prints as JSON on one line.
    if (v.is_object()) {
      h.T(FormatTitle(k)).M(":<br>\n");
      Entries(h, v, depth + 1);
    } else {
      h.Line(FormatTitle(k), v);
    }
  }
}

// Writes nothing for a value that is no list, so a caller that prints a heading first tests the
// value itself.
void Items(Html& h, const json& list) {
  if (!list.is_array()) return;
  for (const auto& v : list) h.M("&nbsp;&nbsp;").T(v).M("<br>\n");
}

void AgentInfo(Html& h, const json& s) {
  const json& cfg = At(s, "config");
  // Lines written without a test keep their title when the field is missing, and the value is then
  // empty.
  h.Line("Version", At(s, "version"));
  h.Line("Flavor", At(s, "flavor"));
  h.Line("PID", At(s, "pid"));
  const json& workers = At(At(s, "runnerStats"), "Workers");
  if (Truthy(workers)) h.Line("Check Workers", At(workers, "Count"));
  h.Line("Agent start", FormatUnixTime(At(s, "agent_start_nano")));
  if (Truthy(At(cfg, "log_file"))) h.Line("Log File", At(cfg, "log_file"));
  h.Line("Log Level", At(cfg, "log_level"));
  if (Truthy(At(s, "conf_file"))) {
    h.Line("Config File", At(s, "conf_file"));
  } else {
    h.T("Config File: There is no config file").M("<br>\n");
  }
  h.Line("Conf.d Path", At(cfg, "confd_path"));
  h.Line("Checks.d Path", At(cfg, "additional_checksd"));
}

void SystemInfo(Html& h, const json& s) {
  h.Line("System UTC Time", FormatUnixTime(At(s, "time_nano")));
  const json& ntp = At(s, "ntpOffset");
  // Without a numeric offset both the line and the warning are left out.
  if (ntp.is_number()) {
    h.Line("NTP Offset", util::Sprintf("%vs", ntp.get<double>()));
    // The offset is signed, so -75 warns just as 75 does.
    if (std::fabs(ntp.get<double>()) >= 60) {
      h.M("<span class=\"warning\">")
          .T("NTP Offset is high. Zephrel may ignore metrics sent by this Agent.")
          .M("</span><br>\n");
    }
  }
  h.Line("Runtime Version", At(s, "runtime_version"));
  h.Line("Python Version", At(s, "python_version"));
  h.Line("Build arch", At(s, "build_arch"));
}

void HostInfo(Html& h, const json& s) {
  const json& hi = At(s, "hostinfo");
  if (!hi.is_object()) return;
  for (const auto& [k, v] : hi.items()) {
    // Drops the two identifiers and whatever Truthy rejects, such as a count of 0. Other keys need
    // no change here: they appear by themselves with a title made from the key.
    if (k == "hostname" || k == "hostid" || !Truthy(v)) continue;
    if (k == "bootTime") {
      h.Line("Boot Time", FormatUnixTime(v));
    } else if (k == "uptime") {
      h.Line("Uptime", Html::Plain(v) + "s");
    } else {
      h.Line(FormatTitle(k), v);
    }
  }
}

void Hostnames(Html& h, const json& s) {
  const json& meta = At(At(s, "metadata"), "meta");
  if (meta.is_object()) {
    for (const auto& [k, v] : meta.items()) {
      if (k == "timezones") continue;
      // The keys are printed as they stand, without FormatTitle.
      h.Line(k, v);
    }
  }
  if (Truthy(At(s, "hostTags"))) {
    h.T("Host tags:").M("<br>\n");
    Items(h, At(s, "hostTags"));
  }
  const json& hs = At(s, "hostnameStats");
  h.Line("Hostname provider", At(hs, "provider"));
  const json& errs = At(hs, "errors");
  if (errs.is_object() && !errs.empty()) {
    h.T("Unused hostname providers:").M("<br>\n");
    for (const auto& [k, v] : errs.items()) {
      // "all" holds an error that belongs to no single provider line: {"all": "x", "fqdn": "y"}
      // gives "Error: x" and then an indented "fqdn: y".
      if (k == "all") {
        h.M("<span class=\"error\">").T("Error").M("</span>: ").T(v).M("<br>\n");
      } else {
        h.M("&nbsp;&nbsp;").Line(k, v);
      }
    }
  }
}

void ProxyWarnings(Html& h, const json& s) {
  const std::pair<const char*, const char*> lists[] = {
      {"NoProxyIgnoredWarningMap", "These hosts use a proxy now and will not with no_proxy_nonexact_match set:"},
      {"NoProxyUsedInFuture", "These hosts use no proxy now and will with no_proxy_nonexact_match set:"},
      {"NoProxyChanged", "These hosts' proxy will change with no_proxy_nonexact_match set:"},
  };
  for (const auto& [key, why] : lists) {
    const json& l = At(s, key);
    if (!Truthy(l)) continue;
    h.T(why).M("<br>\n");
    // Each of the three values may be an object, whose keys are then the lines, or a list of
    // texts.
    if (l.is_object()) {
      for (const auto& [k, v] : l.items()) h.M("&nbsp;&nbsp;").T(k).M("<br>\n");
    } else {
      Items(h, l);
    }
  }
}

void JMX(Html& h, const json& s) {
  const json& se = At(s, "JMXStartupError");
  // Written before the status test below, so a startup error shows even when there is no JMX
  // status. It needs both the text and its time.
  if (Truthy(At(se, "LastError")) && Truthy(At(se, "Timestamp"))) {
    h.Line("JMX startup errors", At(se, "LastError"));
    h.Line("Date", FormatUnixTime(At(se, "Timestamp")));
  }
  const json& st = At(s, "JMXStatus");
  // The timestamp is the sign that a status has arrived; when it is missing or 0, the rest of the
  // block is skipped.
  if (!Truthy(At(st, "timestamp"))) {
    h.T("No JMX status available").M("<br>\n");
    return;
  }
  Entries(h, At(st, "info"));
  h.Line("Socket errors", At(st, "errors"));
  const json& checks = At(st, "checks");
  for (const auto& [title, key, none] :
       {std::tuple{"Initialized Checks", "initialized_checks", "No initialized checks"},
        std::tuple{"Failed Checks", "failed_checks", "No failed checks"}}) {
    h.M("<span class=\"stat_subtitle\">").T(title).M("</span><br>\n");
    const json& c = At(checks, key);
    if (!Truthy(c)) {
      h.T(none).M("<br>\n");
      continue;
    }
    for (const auto& [name, instances] : c.items()) {
      h.T(name).M("<br>\n");
      // An entry that is no list leaves just the check's name on the page.
      if (!instances.is_array()) continue;
      for (const auto& inst : instances) Entries(h, inst, 1);
    }
  }
}

void Forwarder(Html& h, const json& s) {
  const json& fs = At(s, "forwarderStats");
  const json& tr = At(fs, "Transactions");
  if (tr.is_object()) {
    for (const auto& [k, v] : tr.items()) {
      // These keys are kept out of the plain list. The success, error and HTTP error totals and
      // their breakdowns follow under subtitles of their own; the connection events and the other
      // per-endpoint tables are not shown in this block. A new nested counter has to be added
      // here, or Line prints it as raw JSON.
      if (k == "SuccessByEndpoint" || k == "Success" || k == "Errors" || k == "ErrorsByType" || k == "HTTPErrors" ||
          k == "HTTPErrorsByCode" || k == "ConnectionEvents" || k == "InputBytesByEndpoint" ||
          k == "InputCountByEndpoint" || k == "DroppedByEndpoint" || k == "RequeuedByEndpoint" ||
          k == "RetriedByEndpoint") {
        continue;
      }
      h.Line(FormatTitle(k), v);
    }
    if (Truthy(At(tr, "Success"))) {
      h.M("<span class=\"stat_subtitle\">").T("Transaction Successes").M("</span><br>\n");
      h.Line("Total number", At(tr, "Success"));
      Entries(h, At(tr, "SuccessByEndpoint"), 1);
    }
    if (Truthy(At(tr, "Errors"))) {
      h.M("<span class=\"stat_subtitle\">").T("Transaction Errors").M("</span><br>\n");
      h.Line("Total number", At(tr, "Errors"));
      Entries(h, At(tr, "ErrorsByType"), 1);
    }
    if (Truthy(At(tr, "HTTPErrors"))) {
      h.M("<span class=\"stat_subtitle\">").T("HTTP Errors").M("</span><br>\n");
      h.Line("Total number", At(tr, "HTTPErrors"));
      Entries(h, At(tr, "HTTPErrorsByCode"), 1);
    }
  }
  h.M("<span class=\"stat_subtitle\">").T("On-disk storage").M("</span><br>\n");
  const json& storage = At(fs, "FileStorage");
  const json& max = At(At(s, "config"), "forwarder_storage_max_size_in_bytes");
  // The size may come as a number or as text, hence the second test: Truthy rejects the number 0,
  // while the text "0" has to be compared.
  const bool configured = Truthy(max) && Html::Plain(max) != "0";
  // Three outcomes: with a size of 0 storage is reported as disabled, with 1000 and no files as
  // enabled but not in use, and with 1000 and a FilesCount of 2 the storage and removal figures
  // are listed.
  if (configured && Truthy(storage) && Truthy(At(storage, "FilesCount"))) {
    Entries(h, storage, 1);
    Entries(h, At(fs, "RemovalPolicy"), 1);
  } else if (configured) {
    h.T("Enabled, not in-use.").M("<br>\n");
  } else {
    h.T("On-disk storage is disabled. Configure `forwarder_storage_max_size_in_bytes` to enable it.").M("<br>\n");
  }
  h.M("<span class=\"stat_subtitle\">").T("API Keys Status").M("</span><br>\n");
  Entries(h, At(fs, "APIKeyStatus"), 1);
}

void Endpoints(Html& h, const json& s) {
  const json& e = At(s, "endpointsInfos");
  if (!Truthy(e)) {
    h.T("No endpoints information. The agent may be misconfigured.").M("<br>\n");
    return;
  }
  for (const auto& [url, keys] : e.items()) {
    h.T(url).T(" - API Keys ending with:").M("<br>\n");
    if (!keys.is_array()) continue;
    for (const auto& k : keys) h.M("&nbsp;&nbsp;- ").T(k).M("<br>\n");
  }
}

void Logs(Html& h, const json& s) {
  const json& l = At(s, "logsStats");
  if (!Truthy(At(l, "is_running"))) {
    h.T("Logs Agent is not running").M("<br>\n");
    return;
  }
  h.T("Logs Agent is running").M("<br>\n");
  Items(h, At(l, "endpoints"));
  // The TCP note needs an explicit false; a missing `use_http` says nothing about the transport
  // and prints nothing.
  if (At(l, "use_http").is_boolean() && !At(l, "use_http").get<bool>()) {
    h.T("You are currently sending Logs over TCP rather than HTTPS.").M("<br>\n");
  }
  Entries(h, At(l, "metrics"));
  for (const char* k : {"errors", "warnings"}) {
    if (!Truthy(At(l, k))) continue;
    h.M("<span class=\"stat_subtitle\">").T(FormatTitle(k)).M("</span><br>\n");
    Items(h, At(l, k));
  }
  const json& integrations = At(l, "integrations");
  if (!integrations.is_array()) return;
  for (const auto& in : integrations) {
    h.M("<span class=\"stat_subtitle\">").T(At(in, "name")).M("</span><br>\n");
    const json& sources = At(in, "sources");
    if (!sources.is_array()) continue;
    for (const auto& src : sources) {
      // A source's fields are sorted by kind: lists go through Items, objects through Entries one
      // step deeper than their title, and single values onto one line.
      for (const auto& [k, v] : src.items()) {
        if (v.is_array()) {
          h.M("&nbsp;&nbsp;").T(FormatTitle(k)).M(":<br>\n");
          Items(h, v);
        } else if (v.is_object()) {
          h.M("&nbsp;&nbsp;").T(FormatTitle(k)).M(":<br>\n");
          Entries(h, v, 2);
        } else {
          h.M("&nbsp;&nbsp;").Line(FormatTitle(k), v);
        }
      }
    }
  }
}

// The filter works on the top level only: {"A": 0, "B": {"C": 0}} drops A, but B is not empty, so
// it is printed with "C: 0".
void NonZero(Html& h, const json& m) {
  if (!m.is_object()) return;
  for (const auto& [k, v] : m.items()) {
    if (!Truthy(v)) continue;
    if (v.is_object()) {
      h.T(FormatTitle(k)).M(":<br>\n");
      Entries(h, v, 1);
    } else {
      h.Line(FormatTitle(k), v);
    }
  }
}

std::string General(const json& s) {
  Html h;
  h.M("<div class=\"stats\">\n");
  // Each body gets the same writer as the page, so the order of these calls is the order of the
  // blocks. Missing sections are handled inside the bodies, which lets a status record of {} still
  // produce a full page.
  Block(h, "Agent Info", [&](Html& b) { AgentInfo(b, s); });
  Block(h, "System Info", [&](Html& b) { SystemInfo(b, s); });
  Block(h, "Host Info", [&](Html& b) { HostInfo(b, s); });
  Block(h, "Hostnames", [&](Html& b) { Hostnames(b, s); });
  Block(h, "Metadata", [&](Html& b) { Entries(b, At(s, "agent_metadata")); });
  if (Truthy(At(s, "TransportWarnings"))) Block(h, "Transport Proxy Warnings", [&](Html& b) { ProxyWarnings(b, s); });
  Block(h, "JMX Status", [&](Html& b) { JMX(b, s); });
  Block(h, "Forwarder", [&](Html& b) { Forwarder(b, s); });
  Block(h, "Endpoints", [&](Html& b) { Endpoints(b, s); });
  Block(h, "Logs Agent", [&](Html& b) { Logs(b, s); });
  Block(h, "Aggregator", [&](Html& b) { NonZero(b, At(s, "aggregatorStats")); });
  Block(h, "ZepStatsD", [&](Html& b) { Entries(b, At(s, "zepstatsdStats")); });
  // Only a placeholder is written here, and no APM figure is read from the status record. This is
  // the one block with an id, which makes its element addressable in the page.
  Block(
      h, "APM", [&](Html& b) { b.T("Loading..."); }, "apmStats");
  Block(h, "SNMP Traps", [&](Html& b) {
    const json& t = At(s, "snmpTrapsStats");
    if (Truthy(At(t, "error"))) b.M("<span class=\"error\">").T("Error").M("</span>: ").T(At(t, "error")).M("<br>\n");
    Entries(b, At(t, "metrics"));
  });
  h.M("</div>\n");
  return h.Take();
}

// The badge of one instance; fails when its error or warnings are missing
// or of another kind.
std::expected<std::string, util::Error> DisplayStatus(const json& inst) {
  // A missing LastError arrives as null and so fails the text test below; an instance without
  // errors must carry an empty text.
  const json& err = At(inst, "LastError");
  const json& warn = At(inst, "LastWarnings");
  if (!err.is_string()) return std::unexpected(util::Error("error calling status: LastError is no text"));
  // Null passes as no warnings, and that includes a missing key; any other value that is no list
  // fails.
  if (!warn.is_array() && !warn.is_null())
    return std::unexpected(util::Error("error calling status: LastWarnings is no list"));
  // The error is tested first, so an instance with both an error and warnings gets the ERROR
  // badge.
  if (!err.get<std::string>().empty()) return std::string("[<span class=\"error\">ERROR</span>]");
  if (warn.is_array() && !warn.empty()) return std::string("[<span class=\"warning\">WARNING</span>]");
  return std::string("[<span class=\"ok\">OK</span>]");
}

// The instance's counters and the dates of its runs.
void InstanceLines(Html& h, const json& inst, bool withAverage) {
  // Shared by the collector page and the result of a single check. A missing counter leaves its
  // place empty, as in "Last Run: , Total: 12".
  h.Line("Total Runs", At(inst, "TotalRuns"));
  h.Line("Metric Samples", "Last Run: " + Html::Plain(At(inst, "MetricSamples")) +
                               ", Total: " + Html::Plain(At(inst, "TotalMetricSamples")));
  h.Line("Events", "Last Run: " + Html::Plain(At(inst, "Events")) + ", Total: " + Html::Plain(At(inst, "TotalEvents")));
  h.Line("Service Checks", "Last Run: " + Html::Plain(At(inst, "ServiceChecks")) +
                               ", Total: " + Html::Plain(At(inst, "TotalServiceChecks")));
  // Collector asks for the event platform counts and the average; RenderCheck leaves them out.
  if (withAverage) {
    const json& ep = At(inst, "EventPlatformEvents");
    if (ep.is_object()) {
      for (const auto& [k, v] : ep.items()) h.Line(k, v);
    }
    h.Line("Average Execution Time", Html::Plain(At(inst, "AverageExecutionTime")) + "ms");
  }
  h.Line("Last Execution Date", FormatUnixTime(At(inst, "UpdateTimestamp")));
  // A date that is missing or 0 becomes "Never"; formatting 0 would print the epoch as if it were
  // a real run.
  h.Line("Last Successful Execution Date",
         Truthy(At(inst, "LastSuccessDate")) ? FormatUnixTime(At(inst, "LastSuccessDate")) : std::string("Never"));
}

// The instance's last error (message, then traceback) and its warnings.
void InstanceProblems(Html& h, const json& inst) {
  const std::string lastError = Html::Plain(At(inst, "LastError"));
  if (!lastError.empty()) {
    // LastError is itself JSON text inside a string, which the two helpers each parse for their
    // own part. The message comes back raw, so it goes through T.
    h.M("<span class=\"error\">").T("Error").M("</span>: ").T(LastErrorMessage(lastError)).M("<br>\n");
    // The traceback comes back escaped and with its own line breaks, so it goes through M; T would
    // show the tags as text.
    h.M(LastErrorTraceback(lastError)).M("<br>\n");
  }
  const json& w = At(inst, "LastWarnings");
  if (w.is_array()) {
    for (const auto& x : w) h.M("<span class=\"warning\">").T("Warning").M("</span>: ").T(x).M("<br>\n");
  }
}

std::expected<std::string, util::Error> Collector(const json& s) {
  Html h;
  h.M("<div class=\"stats\">\n");
  const json& pyInit = At(s, "pythonInit");
  if (Truthy(At(pyInit, "Errors"))) {
    Block(h, "Error initializing Python", [&](Html& b) { Items(b, At(pyInit, "Errors")); });
  }
  // The block's body returns nothing, so a badge error is carried out of the lambda in this
  // variable and tested right after the block.
  util::Error failed;
  const json& rs = At(s, "runnerStats");
  Block(h, "Running Checks", [&](Html& b) {
    if (!Truthy(At(rs, "Runs")) && !Truthy(At(rs, "Checks"))) {
      b.T("No checks have run yet");
      return;
    }
    const json& checks = At(rs, "Checks");
    if (!checks.is_object()) return;
    for (const auto& [name, instances] : checks.items()) {
      // The subtitle with the version comes before the instances, so they are walked once for the
      // version and again for their lines. When several instances name a version, the last one in
      // key order is shown.
      std::string version;
      if (instances.is_object()) {
        for (const auto& [id, inst] : instances.items()) {
          if (Truthy(At(inst, "CheckVersion"))) version = Html::Plain(At(inst, "CheckVersion"));
        }
      }
      b.M("<span class=\"stat_subtitle\">").T(name);
      if (!version.empty()) b.T(" (" + version + ")");
      b.M("</span><br>\n");
      if (!instances.is_object()) continue;
      for (const auto& [id, inst] : instances.items()) {
        // One malformed instance fails the whole page, not just its own entry.
        auto badge = DisplayStatus(inst);
        if (!badge) {
          failed = badge.error();
          return;
        }
        b.M("<span class=\"stat_subdata\">").T("Instance ID: ").T(id).M(" ").M(*badge).M("<br>\n");
        InstanceLines(b, inst, true);
        // The status record holds each instance's inventory under its ID;
        // it comes before the instance's error and warnings.
        const json& meta = At(At(s, "inventories"), id);
        if (meta.is_object()) Entries(b, meta, 1);
        InstanceProblems(b, inst);
        b.M("</span>\n");
      }
    }
  });
  // Nothing written so far is returned in this case, so the tags the early return left open do not
  // matter.
  if (failed) return std::unexpected(failed);
  const json& py = At(s, "pyLoaderStats");
  if (Truthy(At(py, "Py3Warnings"))) {
    Block(h, "Python 3 Linter Warnings", [&](Html& b) {
      for (const auto& [k, v] : At(py, "Py3Warnings").items()) {
        b.T(k).M("<br>\n");
        Items(b, v);
      }
    });
  }
  if (Truthy(At(py, "ConfigureErrors"))) {
    Block(h, "Check Initialization Errors", [&](Html& b) {
      for (const auto& [k, v] : At(py, "ConfigureErrors").items()) {
        b.T(k).M("<br>\n");
        if (!v.is_array()) continue;
        // The numbers here start at 0, unlike those in RenderCheck.
        for (size_t i = 0; i < v.size(); ++i) b.M("&nbsp;&nbsp;").Line("Instance " + std::to_string(i), v[i]);
      }
    });
  }
  const json& ce = At(At(s, "autoConfigStats"), "ConfigErrors");
  if (Truthy(ce)) Block(h, "Config Errors", [&](Html& b) { Entries(b, ce); });
  const json& le = At(At(s, "checkSchedulerStats"), "LoaderErrors");
  if (Truthy(le)) {
    Block(h, "Loading Errors", [&](Html& b) {
      for (const auto& [check, loaders] : le.items()) {
        b.M("<span class=\"stat_subtitle\">").T(check).M("</span><br>\n");
        if (!loaders.is_object()) continue;
        for (const auto& [loader, text] : loaders.items()) {
          b.T(loader).M(":<br>\n");
          // The loader's name must match exactly. Its text is laid out with line breaks and
          // indentation, which PythonLoaderError keeps and escapes; other loaders' texts are
          // simply escaped.
          if (loader == "Python Check Loader") {
            b.M(PythonLoaderError(Html::Plain(text))).M("<br>\n");
          } else {
            b.T(text).M("<br>\n");
          }
        }
      }
    });
  }
  h.M("</div>\n");
  return h.Take();
}

// Parses without exceptions. Malformed text becomes an empty object, so every lookup gives null
// and the fragment is drawn with empty values in place of an error.
json Parse(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  return j.is_discarded() ? json::object() : j;
}

}  // namespace

// Escaping comes first and layout second: in the other order the inserted tags and entities would
// be escaped themselves. The result is finished markup, meant for M.
std::string PythonLoaderError(std::string_view s) {
  std::string esc;
  for (char c : s) {
    // A NUL byte is replaced by the UTF-8 replacement character before it can reach the page.
    if (c == '\0') {
      esc += "\xEF\xBF\xBD";
    } else {
      esc += util::HTMLEscape(std::string_view(&c, 1));
    }
  }
  std::string out;
  for (size_t i = 0; i < esc.size(); ++i) {
    if (esc[i] == '\n') {
      // HTML folds line breaks and runs of spaces, so both are spelled out. Spaces are taken in
      // pairs, each pair giving three entities: four spaces become six, and a single space stays
      // as it is.
      out += "<br>";
    } else if (esc[i] == ' ' && i + 1 < esc.size() && esc[i + 1] == ' ') {
      out += "&nbsp;&nbsp;&nbsp;";
      ++i;
    } else {
      out += esc[i];
    }
  }
  return out;
}

std::string LastErrorTraceback(std::string_view s) {
  json j = json::parse(s, nullptr, false);
  // Expects a list whose first element is an object, and reads just that element. An object
  // without a traceback passes this test and gives an empty text.
  if (j.is_discarded() || !j.is_array() || j.empty() || !j[0].is_object()) return "No traceback";
  return PythonLoaderError(Html::Plain(At(j[0], "traceback")));
}

std::string LastErrorMessage(std::string_view s) {
  json j = json::parse(s, nullptr, false);
  // Here the key itself is required as well, so a record without a message gives the fallback text
  // and not an empty one.
  if (!j.is_discarded() && j.is_array() && !j.empty() && j[0].is_object() && j[0].contains("message")) {
    return Html::Plain(j[0]["message"]);
  }
  return "UNKNOWN ERROR";
}

std::expected<std::string, util::Error> RenderStatus(std::string_view statusJSON, std::string_view kind) {
  const bool general = kind == "general";
  // Any other kind is looked up as a template name, so the caller receives the asset table's own
  // error for it.
  if (!general && kind != "collector") {
    // No such template: the lookup's own error.
    auto tmpl = Asset("/templates/" + std::string(kind) + "Status.tmpl");
    if (!tmpl) return std::unexpected(tmpl.error());
  }
  // The template is not filled in here; its absence alone decides. The test comes before parsing,
  // so a missing template fails whatever the status holds.
  if (const util::Error& e = MissingTemplate(general ? Fragment::kGeneralStatus : Fragment::kCollectorStatus)) {
    return std::unexpected(e);
  }
  const json s = Parse(statusJSON);
  if (general) return General(s);
  return Collector(s);
}

std::expected<std::string, util::Error> RenderRunningChecks(std::string_view runnerJSON,
                                                            std::string_view loaderErrsJSON,
                                                            std::string_view configErrsJSON) {
  if (const util::Error& e = MissingTemplate(Fragment::kRunningChecks)) return std::unexpected(e);
  const json rs = Parse(runnerJSON), le = Parse(loaderErrsJSON), ce = Parse(configErrsJSON);
  Html h;
  h.M("<table id=\"running_checks_table\">\n");
  // Malformed runner data ends here too, since Parse turns it into an empty object. The table is
  // closed in this branch because the return skips the closing tags at the end.
  if (!Truthy(At(rs, "Runs")) && !Truthy(At(rs, "Checks"))) {
    h.M("<tr><td>").T("No checks have run yet").M("</td></tr>\n</table>\n");
    return h.Take();
  }
  h.M("<tr><th>").T("Check Name").M("</th><th>Number of <br>Instances</th><th>").T("Status").M("</th></tr>\n");
  const json& checks = At(rs, "Checks");
  if (checks.is_object()) {
    for (const auto& [name, instances] : checks.items()) {
      // The count is the number of entries under the check, and the status cell gets one badge per
      // instance, so three instances show "3" and three badges.
      h.M("<tr><td class=\"check_name\">").T(name).M("</td><td>").T(std::to_string(instances.size())).M("</td><td>");
      if (instances.is_object()) {
        for (const auto& [id, inst] : instances.items()) {
          if (Truthy(At(inst, "LastError"))) {
            h.M("<span class=\"error\"><i class=\"fa fa-times\"></i> Run Error</span> ");
          } else if (Truthy(At(inst, "LastWarnings"))) {
            h.M("<span class=\"warning\"><i class=\"fa fa-exclamation-triangle\"></i> Run Warning</span> ");
          } else {
            h.M("<span class=\"success\"><i class=\"fa fa-check\"></i> OK</span> ");
          }
        }
      }
      h.M("</td></tr>\n");
    }
  }
  // These rows are added to the ones above without matching names, so a check that runs and also
  // has a loader error appears twice.
  if (le.is_object()) {
    for (const auto& [name, v] : le.items()) {
      h.M("<tr><td class=\"check_name\">")
          .T(name)
          .M("</td><td> - </td><td><span class=\"error\"> Loader Error </span></td></tr>\n");
    }
  }
  if (ce.is_object()) {
    for (const auto& [name, v] : ce.items()) {
      h.M("<tr><td class=\"check_name\">")
          .T(name)
          .M("</td><td> - </td><td><span class=\"error\"> Configuration Error </span></td></tr>\n");
    }
  }
  h.M("</table>\n<div class=\"note\"> See Collector Status for more information.</div>\n");
  return h.Take();
}

std::expected<std::string, util::Error> RenderCheck(std::string_view name, const std::vector<std::string>& statsJSON) {
  if (const util::Error& e = MissingTemplate(Fragment::kSingleCheck)) return std::unexpected(e);
  Html h;
  h.M("<div id=\"check_run_results\">\n<span class=\"stat_title\">")
      .T(FormatTitle(name))
      .T(" run result: ")
      .M("</span><br>\n");
  // An empty list gives just the heading. Malformed statistics still give an instance section with
  // empty values.
  for (size_t i = 0; i < statsJSON.size(); ++i) {
    const json s = Parse(statsJSON[i]);
    // Numbered from 1 by position in the list; the check's own identifier follows on the next
    // line.
    h.M("<span class=\"stat_subtitle\">").T("Instance " + std::to_string(i + 1)).M("</span><br>\n");
    h.Line("Instance ID", At(s, "CheckID"));
    InstanceLines(h, s, false);
    InstanceProblems(h, s);
  }
  h.M("</div>\n");
  return h.Take();
}

std::expected<std::string, util::Error> RenderError(std::string_view name, std::string_view loaderErrsJSON,
                                                    std::string_view configErrsJSON) {
  if (const util::Error& e = MissingTemplate(Fragment::kLoaderErr)) return std::unexpected(e);
  const json le = Parse(loaderErrsJSON), ce = Parse(configErrsJSON);
  Html h;
  h.M("<div id=\"check_run_results\">\n<span class=\"stat_title\">")
      .T("Error running " + std::string(name) + " check: ")
      .M("</span><br>\n");
  // Both error maps are keyed by check name. A check missing from one of them gives null and that
  // section is left out; when it is in neither, only the heading remains.
  const json& l = At(le, name);
  if (l.is_object()) {
    h.M("<span class=\"stat_subtitle\">").T("Loader error").M("</span><br>\n");
    for (const auto& [loader, text] : l.items()) {
      h.T(loader).T(": ");
      if (loader == "Python Check Loader") {
        h.M(PythonLoaderError(Html::Plain(text)));
      } else {
        h.T(text);
      }
      h.M("<br>\n");
    }
  }
  const json& c = At(ce, name);
  // A text is shown as it is, and any other kind of value as JSON.
  if (!c.is_null()) {
    h.M("<span class=\"stat_subtitle\">").T("Configuration error").M("</span><br>\n").T(c).M("<br>\n");
  }
  h.M("</div>\n");
  return h.Take();
}

}  // namespace kelvane::agent::gui
