#include "cmd/agent/app/check_command.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <yaml-cpp/yaml.h>
#include "pkg/util/nlohmann/json.h"

#include "cmd/agent/app/jmx_command.h"
#include "cmd/agent/app/start.h"
#include "cmd/agent/common/common.h"
#include "pkg/aggregator/aggregator.h"
#include "pkg/aggregator/aggregator_impl.h"
#include "pkg/autodiscovery/autoconfig.h"
#include "pkg/batcher/batcher.h"
#include "pkg/collector/check/check.h"
#include "pkg/collector/check/stats.h"
#include "pkg/collector/check_scheduler.h"
#include "pkg/collector/corechecks/embed/jmx/jmx.h"
#include "pkg/collector/transactional/transactionforwarder/transactionforwarder.h"
#include "pkg/config/derived.h"
#include "pkg/config/keys.h"
#include "pkg/config/setup_logger.h"
#include "pkg/diagnose/color.h"
#include "pkg/epforwarder/epforwarder.h"
#include "pkg/epforwarder/passthrough/forwarder.h"
#include "pkg/forwarder/noop_forwarder.h"
#include "pkg/metrics/event_payload.h"
#include "pkg/metrics/series_payload.h"
#include "pkg/metrics/service_check_payload.h"
#include "pkg/metrics/sketch_payload.h"
#include "pkg/serializer/metric_serializer.h"
#include "pkg/serializer/serializer.h"
#include "pkg/status/status.h"
#include "pkg/util/context.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/json_depth.h"
#include "pkg/util/scrubber/scrubber.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/unicode/unicode.h"

namespace kelvane::agent::app {
namespace {

using json = nlohmann::json;

void Out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void Heading(const std::string& name) { Out("=== " + diagnose::Blue(name) + " ===\n"); }

std::string Indented(const std::expected<std::string, util::Error>& text) {
  if (!text) return "";
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded()) return "";
  return j.dump(2, ' ', false, json::error_handler_t::replace);
}

// What the check command owns for its run.
struct Run {
  const CheckOptions& o;
  aggregator::BufferedAggregatorImpl* agg = nullptr;
  epforwarder::EventPlatformForwarder* epf = nullptr;
  std::string checkFile;
};

json DebugEvents(const std::map<std::string, std::vector<epforwarder::Message>>& held) {
  json out = json::object();
  for (const auto& [type, messages] : held) {
    json list = messages.empty() ? json() : json::array();
    for (const auto& m : messages) {
      json e = json::object();
      // A check's content nested too deep is shown as it came: the copy and
      // the print of a decoded value recurse once per level.
      json decoded = util::JSONNestedDeeper(m.Content) ? json(json::value_t::discarded)
                                                        : json::parse(m.Content, nullptr, false);
      if (!decoded.is_discarded() && decoded.is_object()) {
        e["UnmarshalledEvent"] = decoded;
      } else if (!m.Content.empty()) {
        e["RawEvent"] = m.Content;
      }
      e["EventType"] = type;
      list.push_back(e);
    }
    out[type] = list;
  }
  return out;
}

// One section of the check's output: a table of the marshaler's strings
// when asked and `tabular`, else its indented JSON.
template <bool Tabular, class Marshaler>
void PrintSection(Run& r, const char* heading, Marshaler& m) {
  Heading(heading);
  std::string body;
  if constexpr (Tabular) {
    if (r.o.table) {
      auto t = m.MarshalStrings();
      body = RenderTable(t.first, t.second);
    }
  }
  if (body.empty()) body = Indented(m.MarshalJSON());
  Out(body + "\n");
  r.checkFile += body + "\n";
}

void PrintMetrics(Run& r) {
  auto [series, sketches] = r.agg->GetSeriesAndSketches(util::RealClock().Now());
  if (!series.empty()) {
    metrics::SeriesMarshaler m(std::move(series));
    PrintSection<true>(r, "Series", m);
  }
  if (!sketches.empty()) {
    metrics::SketchSeriesMarshaler m(std::move(sketches));
    PrintSection<false>(r, "Sketches", m);
  }
  auto serviceChecks = r.agg->GetServiceChecks();
  if (!serviceChecks.empty()) {
    metrics::ServiceChecksMarshaler m(std::move(serviceChecks));
    PrintSection<true>(r, "Service Checks", m);
  }
  auto events = r.agg->GetEvents();
  if (!events.empty()) {
    Heading("Events");
    r.checkFile += "=== Events ===\n";
    metrics::EventsMarshaler m(std::move(events));
    std::string body = Indented(m.MarshalJSON());
    Out(body + "\n");
    r.checkFile += body + "\n";
  }
  json ep = DebugEvents(r.epf->Purge());
  for (auto it = ep.begin(); it != ep.end(); ++it) {
    if (!it.value().is_array() || it.value().empty()) continue;
    const std::string name = collector::check::EventPlatformDisplayName(it.key());
    Heading(name);
    r.checkFile += "=== " + name + " ===\n";
    std::string body = it.value().dump(2, ' ', false, json::error_handler_t::replace);
    Out(body + "\n");
    r.checkFile += body + "\n";
  }
}

json MetricsData(Run& r) {
  json d = json::object();
  auto [series, sketches] = r.agg->GetSeriesAndSketches(util::RealClock().Now());
  if (!series.empty()) {
    metrics::SeriesMarshaler m(std::move(series));
    auto text = m.MarshalJSON();
    json j = text ? json::parse(*text, nullptr, false) : json();
    if (j.is_object() && j.contains("series")) d["metrics"] = j["series"];
  }
  if (!sketches.empty()) {
    metrics::SketchSeriesMarshaler m(std::move(sketches));
    auto text = m.MarshalJSON();
    if (text) d["sketches"] = json::parse(*text, nullptr, false);
  }
  auto serviceChecks = r.agg->GetServiceChecks();
  if (!serviceChecks.empty()) {
    metrics::ServiceChecksMarshaler m(std::move(serviceChecks));
    auto text = m.MarshalJSON();
    if (text) d["service_checks"] = json::parse(*text, nullptr, false);
  }
  auto events = r.agg->GetEvents();
  if (!events.empty()) {
    metrics::EventsMarshaler m(std::move(events));
    auto text = m.MarshalJSON();
    if (text) d["events"] = json::parse(*text, nullptr, false);
  }
  json ep = DebugEvents(r.epf->Purge());
  for (auto it = ep.begin(); it != ep.end(); ++it) d[it.key()] = it.value();
  return d;
}

// The topology batcher's serializer of the command: prints each intake
// payload under the heading "Topology" instead of posting it.
class PrintingAgentV1Serializer final : public serializer::AgentV1Serializer {
 public:
  util::Error SendJSONToV1Intake(std::string payload) override {
    json j = json::parse(payload, nullptr, false);
    std::string text = j.is_discarded() ? std::string() : j.dump(2, ' ', false, json::error_handler_t::replace);
    Heading("Topology");
    Out(text + "\n");
    return {};
  }
};

collector::check::StatsPtr RunOne(const CheckOptions& o, collector::check::Check& chk) {
  auto stats = collector::check::NewStats(chk);
  int64_t times = o.checkTimes;
  int64_t pause = o.pause;
  if (o.checkRate) {
    if (times > 2) Out(diagnose::Yellow("The check-rate option is overriding check-times to 2") + "\n");
    if (pause > 0) Out(diagnose::Yellow("The check-rate option is overriding pause to 1000ms") + "\n");
    times = 2;
    pause = 1000;
  }
  for (int64_t i = 0; i < times; i++) {
    const auto start = std::chrono::steady_clock::now();
    util::Error err = chk.Run();
    auto warnings = chk.GetWarnings();
    auto senderStats = chk.GetSenderStats();
    stats->Add(std::chrono::steady_clock::now() - start, err, warnings,
               senderStats ? *senderStats : collector::check::SenderStats{});
    if (pause > 0 && i + 1 < times) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
  return stats;
}

// The report when no check was found.
void ReportNoCheck(const std::string& name) {
  for (const auto& [cfgName, err] : autodiscovery::GetConfigErrors()) {
    if (cfgName != name) continue;
    Out(util::Sprintf("\n%s: invalid config for %s: %s\n", diagnose::Red("Error"), diagnose::Yellow(cfgName), err));
  }
  for (const auto& [check, loaders] : collector::GetLoaderErrors()) {
    if (check != name) continue;
    Out(util::Sprintf("\n%s: could not load %s:\n", diagnose::Red("Error"), diagnose::Yellow(check)));
    for (const auto& [loader, err] : loaders) Out(util::Sprintf("* %s: %s\n", diagnose::Yellow(loader), err));
  }
  for (const auto& [cfgName, warnings] : autodiscovery::GetResolveWarnings()) {
    if (cfgName != name) continue;
    Out(util::Sprintf("\n%s: could not resolve %s config:\n", diagnose::Yellow("Warning"), diagnose::Yellow(cfgName)));
    for (const auto& w : warnings) Out(util::Sprintf("* %s\n", w));
  }
}

// Waits until `min` configurations bear `name`, or the time-out passes.
std::vector<integration::Config> WaitForConfigs(const std::string& name, uint64_t retrySeconds, uint64_t timeoutSeconds,
                                                uint64_t min) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  const auto retry = std::chrono::seconds(std::max<uint64_t>(1, retrySeconds));
  while (true) {
    auto configs = CheckCommandConfigs();
    uint64_t count = 0;
    for (const auto& c : configs) count += c.Name == name ? 1 : 0;
    if (count >= min || std::chrono::steady_clock::now() + retry > deadline) return configs;
    std::this_thread::sleep_for(retry);
  }
}

std::string LogFolder(const config::Config& cfg) {
  std::string file = cfg.GetString("log_file");
  if (file.empty()) file = common::DefaultLogFile();
  return std::filesystem::path(file).parent_path().string();
}

// Puts `key: value` into the first configuration named `name`.
util::Error SetInitConfigKey(std::vector<integration::Config>& configs, const std::string& name,
                             const std::function<void(YAML::Node&)>& edit) {
  for (auto& c : configs) {
    if (c.Name != name) continue;
    YAML::Node init;
    try {
      init = c.InitConfig.str().empty() ? YAML::Node(YAML::NodeType::Map) : YAML::Load(c.InitConfig.str());
      if (init.IsNull()) init = YAML::Node(YAML::NodeType::Map);
    } catch (const std::exception& e) {
      return util::Error(e.what());
    }
    edit(init);
    YAML::Emitter em;
    em << init;
    c.InitConfig = integration::Data(std::string(em.c_str()) + "\n");
    return {};
  }
  return {};
}

bool IsInteger(const std::string& s) {
  if (s.empty()) return false;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Bright(const char* code, const std::string& text) {
  if (!diagnose::ColorEnabled()) return text;
  return std::string("\x1b[") + code + "m" + text + "\x1b[0m";
}

std::expected<std::vector<std::filesystem::path>, util::Error> SortedEntries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> out;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    out.push_back(it->path());
  }
  if (ec) return std::unexpected(util::Errorf("open %s: %s", dir.string(), ec.message()));
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<std::string, util::Error> ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected(util::Errorf("open %s: no such file or directory", p.string()));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The snapshot and diff the Python runtime wrote for one check instance.
util::Error ShowProfile(const CheckOptions& o, const std::string& dir, const collector::check::Check& chk) {
  std::string id = chk.ID();
  std::string instance = id.find(':') == std::string::npos ? "" : id.substr(id.find(':') + 1);
  std::replace(instance.begin(), instance.end(), ':', '_');
  const std::filesystem::path data = std::filesystem::path(dir) / chk.String() / instance;
  const std::filesystem::path snapshots = data / "snapshots";
  if (!std::filesystem::exists(snapshots)) return util::Errorf("no snapshot data found in %s", data.string());
  auto snaps = SortedEntries(snapshots);
  if (!snaps) return snaps.error();
  if (snaps->empty()) return util::Errorf("no snapshots found in %s", snapshots.string());
  auto last = ReadAll(snaps->back());
  if (!last) return last.error();
  Out(Bright("97", *last));
  const std::filesystem::path diffs = data / "diffs";
  if (!std::filesystem::exists(diffs)) {
    if (o.checkRate || o.checkTimes > 1) return util::Errorf("no diff data found in %s", data.string());
    return {};
  }
  auto ds = SortedEntries(diffs);
  if (!ds) return ds.error();
  if (ds->empty()) return util::Errorf("no diffs found in %s", diffs.string());
  Out(Bright("96", "\n" + std::string(50, '=') + "\n\n"));
  auto diff = ReadAll(ds->back());
  if (!diff) return diff.error();
  Out(Bright("97", *diff));
  return {};
}

// Removes the profiling folder the command created, on every way out.
struct TempDir {
  std::string path;
  ~TempDir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) Out(ec.message() + "\n");
  }
};

}  // namespace

void PrintWindowsUserWarning(const std::string& command) {
  Out("\nNOTE:\n");
  Out(util::Sprintf("The %s command runs in a different user context than the running service\n", command));
  Out("This could affect results if the command relies on specific permissions and/or user contexts\n");
  Out("\n");
}

util::Error populateMemoryProfileConfig(const CheckOptions& o, YAML::Node& init) {
  auto integer = [&](const std::string& value, const char* flag, const char* key) -> util::Error {
    if (value.empty()) return {};
    if (!IsInteger(value)) return util::Errorf("%s must be an integer", flag);
    init[key] = std::stoll(value);
    return {};
  };
  if (util::Error e = integer(o.mFrames, "--m-frames", "profile_memory_frames")) return e;
  if (util::Error e = integer(o.mGC, "--m-gc", "profile_memory_gc")) return e;
  if (!o.mCombine.empty()) {
    if (!IsInteger(o.mCombine)) return util::Error("--m-combine must be an integer");
    const long long combine = std::stoll(o.mCombine);
    if (combine != 0 && o.mSort == "traceback")
      return util::Error("--m-combine cannot be sorted (--m-sort) by traceback");
    init["profile_memory_combine"] = combine;
  }
  if (!o.mSort.empty()) {
    if (o.mSort != "lineno" && o.mSort != "filename" && o.mSort != "traceback") {
      return util::Error("--m-sort must one of: lineno | filename | traceback");
    }
    init["profile_memory_sort"] = o.mSort;
  }
  if (util::Error e = integer(o.mLimit, "--m-limit", "profile_memory_limit")) return e;
  if (!o.mDiff.empty()) {
    if (o.mDiff != "absolute" && o.mDiff != "positive") return util::Error("--m-diff must one of: absolute | positive");
    init["profile_memory_diff"] = o.mDiff;
  }
  if (!o.mFilters.empty()) init["profile_memory_filters"] = o.mFilters;
  if (!o.mUnit.empty()) init["profile_memory_unit"] = o.mUnit;
  return integer(o.mVerbose, "--m-verbose", "profile_memory_verbose");
}

bool configIncluded(const integration::Config& c, const std::vector<std::string>& names) {
  // Unicode case folding: names that differ only in letter case are equal.
  auto fold = [](const std::string& s) { return unicode::FoldCase(s); };
  const std::string name = fold(c.Name);
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return fold(n) == name; });
}

JMXSplit SplitJMXInstances(const std::vector<integration::Config>& configs, const std::string& checkName) {
  JMXSplit out;
  out.configs = configs;
  for (auto& c : out.configs) {
    if (c.Name != checkName || !collector::check::IsJMXConfig(c)) continue;
    out.hadJMX = true;
    std::vector<integration::Data> rest;
    for (const auto& inst : c.Instances) {
      if (!collector::check::IsJMXInstance(c.Name, inst, c.InitConfig)) rest.push_back(inst);
    }
    if (rest.empty()) {
      out.allJMX = true;
      return out;
    }
    c.Instances = std::move(rest);
  }
  return out;
}

std::string RenderTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::vector<std::string>> all;
  std::vector<std::string> head;
  for (auto h : header) {
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::toupper(c); });
    head.push_back(h);
  }
  all.push_back(head);
  for (const auto& r : rows) all.push_back(r);
  std::vector<size_t> width;
  for (const auto& r : all) {
    for (size_t i = 0; i < r.size(); i++) {
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], r[i].size());
    }
  }
  std::string out;
  for (size_t ri = 0; ri < all.size(); ri++) {
    const auto& r = all[ri];
    std::string line;
    for (size_t i = 0; i < r.size(); i++) {
      if (i > 0) line += '\t';
      line += r[i];
      if (i + 1 < r.size()) line.append(width[i] - r[i].size(), ' ');
    }
    out += line;
    if (ri + 1 < all.size()) out += '\n';
  }
  return out;
}

std::string FileTimestamp(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
  std::string zone = "Z";
  if (tm.tm_gmtoff != 0) {
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    off = std::labs(off);
    zone = util::Sprintf("%c%02d-%02d", sign, static_cast<int>(off / 3600), static_cast<int>(off % 3600 / 60));
  }
  return stamp + zone;
}

std::string CheckFileName(const std::string& checkName, int64_t unixSeconds) {
  return "check_" + checkName + "_" + FileTimestamp(unixSeconds) + ".log";
}

std::string WriteCheckToFile(const std::string& folder, const std::string& checkName, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directory(folder, ec);  // an existing folder is fine
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string path = (std::filesystem::path(folder) / CheckFileName(checkName, now)).string();
  auto w = scrubber::NewWriter(path, 0600);
  if (!w) return util::Sprintf("Error while writing the check file: %v\n", w.error());
  auto n = (*w)->Write(text);
  util::Error closed = (*w)->Close();
  if (!n) {
    return util::Sprintf("Error while writing the check file (is the location writable by the zr-agent user?): %v\n",
                         n.error());
  }
  if (closed) {
    return util::Sprintf("Error while writing the check file (is the location writable by the zr-agent user?): %v\n",
                         closed);
  }
  return "check written to: " + path + "\n";
}

namespace {

util::Error runCheckCommand(const CheckOptions& o, const std::vector<std::string>& args, const std::string& help,
                            bool& loaded);

}  // namespace

util::Error RunCheckCommand(const CheckOptions& o, const std::vector<std::string>& args, const std::string& help) {
  bool loaded = false;
  util::Error err = runCheckCommand(o, args, help, loaded);
  // The components' tasks end before the process does.
  if (loaded) StopCheckCommandComponents();
  return err;
}

namespace {

// The command's own set-up: its API port, the configuration, the log level
// (`level` becomes the one in force), the colours, and the configuration's
// warnings in `warnings`.
util::Error setUpStandalone(const CheckOptions& o, config::Config& cfg, std::string& level,
                            config::Warnings& warnings) {
  level = o.logLevel;
  if (!level.empty()) {
    config::AddOverride("log_level", level);
  } else if (const char* env = std::getenv("ZR_LOG_LEVEL")) {
    level = env;
  } else {
    level = "off";
  }
  config::AddOverride("cmd_port", 0);
  config::LoadResult loadedConfig = common::setupConfig(cfg, Globals().confFilePath, "", false, true);
  warnings = loadedConfig.warnings;
  if (util::Error err = loadedConfig.error) {
    util::Error e = util::Errorf("unable to set up global agent configuration: %v", err);
    Out(util::Sprintf("Cannot initialize command: %v\n", e));
    return e;
  }
  if (util::Error err =
          config::SetupLogger(cfg, std::string(config::kCoreLoggerName), level, "", "", false, true, false)) {
    util::Error e = util::Errorf("unable to set up logger: %v", err);
    Out(util::Sprintf("Cannot initialize command: %v\n", e));
    return e;
  }
  if (Globals().noColor) common::DisableColor();
  return {};
}

struct Aggregation {
  aggregator::BufferedAggregatorImpl* agg = nullptr;
  epforwarder::EventPlatformForwarder* epf = nullptr;
};

// The aggregator, forwarders and printing forms the checks report to, and
// the check handling that uses them (`loaded` once it is).
std::expected<Aggregation, util::Error> startReporting(config::Config& cfg, const std::string& hostname,
                                                       bool& loaded) {
  // Both live as long as the process, as the aggregator that uses them
  // (nothing is stopped when the command ends).
  // The event-platform forwarder's no-send form: built from the settings
  // like the agent's, it keeps the check's events for the report.
  static auto* epf = epforwarder::passthrough::NewNoopEventPlatformForwarder(cfg).release();
  epf->Start();
  // A forwarder that drops what it is given: the aggregator below does not
  // flush on a timer, but anything that still reaches the serializer (a
  // check's own flush, metadata) must find one.
  static auto* fwd = new forwarder::NoopForwarder();
  static auto* ser = serializer::NewSerializer(fwd, nullptr, &cfg).release();
  auto* agg = dynamic_cast<aggregator::BufferedAggregatorImpl*>(
      aggregator::InitAggregatorWithFlushInterval(ser, epf, hostname, util::Duration::zero()));
  if (agg == nullptr) return std::unexpected(util::Error("the aggregator could not be created"));
  // The printing forms come first: each of these is created once per
  // process, so the check handling loaded below uses them.
  static auto* printer = new PrintingAgentV1Serializer();
  batcher::InitBatcher(printer, hostname, "agent", config::GetMaxCapacity(cfg));
  collector::transactional::transactionforwarder::NewPrintingTransactionalForwarder();
  // JMX checks run in the command's own unmanaged fetcher, never a managed one.
  collector::corechecks::embed::jmx::SetRunnerEnabled(false);
  LoadCheckCommandComponents(cfg, cfg.GetString("confd_path"), hostname);
  loaded = true;
  if (cfg.GetBool("inventories_enabled")) SetupCheckCommandInventories();
  return Aggregation{agg, epf};
}

std::vector<integration::Config> discoverConfigs(const CheckOptions& o, const std::string& name) {
  uint64_t retry = o.discoveryRetryInterval;
  if (retry > o.discoveryTimeout) {
    Out(util::Sprintf("The discovery retry interval %d is higher than the discovery timeout %d\n", retry,
                      o.discoveryTimeout));
    Out(util::Sprintf("Setting the discovery retry interval to %d\n", o.discoveryTimeout));
    retry = o.discoveryTimeout;
  }
  return WaitForConfigs(name, retry, o.discoveryTimeout, o.discoveryMinInstances);
}

// JMX instances run in the Java fetcher, once, printing its JSON; `configs`
// keeps the others. True when nothing is left to run.
std::expected<bool, util::Error> runJMXInstances(const CheckOptions& o, const std::string& name,
                                                 const std::string& level, std::vector<integration::Config>& configs) {
  JMXSplit split = SplitJMXInstances(configs, name);
  if (split.hadJMX) {
    Out("Please consider using the 'jmx' command instead of 'check jmx'\n");
    util::Error jerr = o.checkRate ? ExecJmxListWithRateMetricsJSON({name}, level, configs)
                                   : ExecJmxListWithMetricsJSON({name}, level, configs);
    if (jerr) return std::unexpected(util::Errorf("while running the jmx check: %v", jerr));
    if (split.allJMX) {
      Out(util::Sprintf("All instances of '%s' are Beanpoll instances, and have completed running\n", name));
      return true;
    }
  }
  configs = std::move(split.configs);
  return false;
}

// The memory profile's or the breakpoint's settings in the check's init
// configuration; the profile's folder (`created` when the command made it).
util::Error applyDebugOptions(const CheckOptions& o, const std::string& name, std::vector<integration::Config>& configs,
                              TempDir& created, std::string& profileDir) {
  profileDir = o.mDir;
  if (o.profileMemory) {
    if (profileDir.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "zephrel-agent-memory-profilerXXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) return util::Errorf("mkdtemp %s: %s", tmpl, std::strerror(errno));
      profileDir = created.path = tmpl;
    }
    util::Error populated;
    util::Error err = SetInitConfigKey(configs, name, [&](YAML::Node& n) {
      n["profile_memory"] = profileDir;
      populated = populateMemoryProfileConfig(o, n);
    });
    if (err) return err;
    return populated;
  }
  if (o.breakpoint.empty()) return {};
  char* end = nullptr;
  errno = 0;
  const long long line = std::strtoll(o.breakpoint.c_str(), &end, 10);
  if (end == o.breakpoint.c_str() || *end != '\0' || errno != 0) {
    Out("breakpoint must be an integer\n");
    return util::Errorf("strconv.Atoi: parsing %q: invalid syntax", o.breakpoint);
  }
  return SetInitConfigKey(configs, name, [&](YAML::Node& n) { n["set_breakpoint"] = line; });
}

// Each check once (or as the options ask), its figures printed or, with
// --json, gathered into `instances`.
util::Error runChecks(const CheckOptions& o, config::Config& cfg, std::vector<collector::check::CheckPtr>& checks, Run& r,
                      const std::string& profileDir, json& instances) {
  for (auto& chk : checks) {
    auto stats = RunOne(o, *chk);
    if (o.delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delay));
    const std::string statusJSON = status::GetCheckStatusJSON(cfg, chk->String(), chk->ID(), stats->JSON());
    if (o.json) {
      json st = json::parse(statusJSON, nullptr, false);
      if (st.is_discarded()) return util::Error("invalid check status");
      json runner;
      if (st["runnerStats"]["Checks"].contains(chk->String())) {
        for (auto& [id, v] : st["runnerStats"]["Checks"][chk->String()].items()) runner = v;
      }
      instances.push_back({{"aggregator", MetricsData(r)}, {"runner", runner}, {"inventories", st["inventories"]}});
    } else if (o.profileMemory) {
      if (util::Error err = ShowProfile(o, profileDir, *chk)) return err;
    } else {
      PrintMetrics(r);
      const std::string text = status::RenderCheckStats(statusJSON);
      Out(text + "\n");
      r.checkFile += text + "\n";
    }
  }
  return {};
}

// The JSON document, or the hint to run the check again.
void printEnd(const CheckOptions& o, Run& r, const json& instances) {
  PrintWindowsUserWarning("check");
  if (o.json) {
    Heading("JSON");
    r.checkFile += "=== JSON ===\n";
    std::string doc = instances.dump(2, ' ', false, json::error_handler_t::replace);
    Out(doc + "\n");
    r.checkFile += doc + "\n";
  } else if (!o.checkRate && o.checkTimes < 2) {
    if (o.profileMemory) {
      Out(diagnose::Yellow("Check has run only once, to collect diff data run the check multiple times with the "
                           "-t/--check-times flag.") +
          "\n");
    } else {
      Out(diagnose::Yellow("Check has run only once, if some metrics are missing you can try again with "
                           "--check-rate to see any other metric if available.") +
          "\n");
    }
  }
}

util::Error runCheckCommand(const CheckOptions& o, const std::vector<std::string>& args, const std::string& help,
                            bool& loaded) {
  config::Config& cfg = config::Global();
  std::string level;
  config::Warnings warnings;
  if (util::Error err = setUpStandalone(o, cfg, level, warnings)) return err;
  if (args.empty()) {
    Out(help);
    return {};
  }
  const std::string name = args[0];
  cfg.Set("cmd.check.fullsketches", o.fullSketches);
  auto hn = hostname::GetHostnameData(util::Background());
  if (!hn) {
    Out(util::Sprintf("Cannot get hostname, exiting: %v\n", hn.error()));
    return hn.error();
  }
  auto reporting = startReporting(cfg, hn->Hostname, loaded);
  if (!reporting) return reporting.error();

  std::vector<integration::Config> configs = discoverConfigs(o, name);
  auto jmxOnly = runJMXInstances(o, name, level, configs);
  if (!jmxOnly) return jmxOnly.error();
  if (*jmxOnly) return {};
  TempDir created;
  std::string profileDir;
  if (util::Error err = applyDebugOptions(o, name, configs, created, profileDir)) return err;

  auto checks = collector::GetChecksByNameForConfigs(name, configs);
  if (checks.empty()) {
    ReportNoCheck(name);
    return util::Error("no valid check found");
  }
  if (checks.size() > 1) Out("Multiple check instances found, running each of them\n");
  Run r{o, reporting->agg, reporting->epf, {}};
  json instances = json::array();
  if (util::Error err = runChecks(o, cfg, checks, r, profileDir, instances)) return err;
  printEnd(o, r, instances);
  if (warnings.TraceMallocEnabledWithPy2) {
    return util::Error("tracemalloc is enabled but unavailable with python version 2");
  }
  if (o.flare) Out(WriteCheckToFile(LogFolder(cfg) + "/checks", name, r.checkFile));
  return {};
}

}  // namespace

}  // namespace kelvane::agent::app
