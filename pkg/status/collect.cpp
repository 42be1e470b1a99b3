// Collection of the status record from the published counters, the
// configuration, the host and the sibling programs.
#include <unistd.h>

#include <chrono>

#include "pkg/util/nlohmann/json.h"

#include "pkg/collector/check/stats.h"
#include "pkg/config/container_roots.h"
#include "pkg/config/derived.h"
#include "pkg/config/endpoints.h"
#include "pkg/config/features.h"
#include "pkg/expvar/expvar.h"
#include "pkg/process/net/net.h"
#include "pkg/status/internal/collect.h"
#include "pkg/status/status.h"
#include "pkg/sysinfo/host/host.h"
#include "pkg/util/containers/filter.h"
#include "pkg/util/context.h"
#include "pkg/util/fleetward/fleetward.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/http/http.h"
#include "pkg/util/json_depth.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/names_not_set.h"
#include "pkg/util/strfmt.h"
#include "pkg/version/version.h"

namespace kelvane::status {

using json = nlohmann::json;

namespace {

// Builds one JSON record describing the running process, from published variables, registered
// callbacks, the host and the configuration. GetStatus takes the common part from CommonStatus,
// which starts from ExpvarStats, then adds its own sections, some only when a setting or a
// container environment calls for them. The callbacks and the JMX values live in one process-wide
// State behind a shared mutex, and the callbacks are copied out so that they run without the lock.
// Input that is absent or undecodable becomes null, a default or a missing key, so a callback not
// yet registered costs its section, not the record.
struct State {
  util::SharedMutex mu;
  // Null until a JSON object has been stored; readers then substitute EmptyJMXStatus().
  json jmxStatus GUARDED_BY(mu);
  JMXStartupError jmxStartup GUARDED_BY(mu);
  // Any of these callbacks may be unset, so each is tested before it is called.
  Sources sources GUARDED_BY(mu);
};

// The function-local static is built on first use, under the language's thread-safe
// initialisation, so code running during static initialisation can already register callbacks.
State& state() {
  static State s;
  return s;
}

// Keeps the nested keys present before any JMX report, so readers can look up "checks" without
// testing for it.
json EmptyJMXStatus() {
  return json{{"info", nullptr},
              {"checks", {{"initialized_checks", nullptr}, {"failed_checks", nullptr}}},
              {"timestamp", 0},
              {"errors", 0}};
}

// Returns a copy so that the lock is released before a callback runs. A callback invoked under the
// reader lock would deadlock if it reached SetSources or UpdateSources.
Sources CurrentSources() {
  util::ReaderLock lock(state().mu);
  return state().sources;
}

// Exceptions are turned off in the parser, and malformed or empty text comes back as null. Callers
// therefore check the type of the result instead of catching.
json Parse(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return json();
  return j;
}

// The published variable's JSON decoded; nothing when it is not published.
std::optional<json> Published(std::string_view name) {
  auto v = expvar::Default().Get(name);
  if (!v) return std::nullopt;
  // A variable that is published but undecodable gives a null value here, not nullopt;
  // value_or(json()) in the callers makes both cases null.
  return Parse(v->JSON());
}

// An unset callback, an empty answer and malformed JSON all end as null, so callers need a single
// is_object() test before choosing their default.
json Call(const std::function<std::string()>& fn) {
  if (!fn) return json();
  std::string text = fn();
  if (text.empty()) return json();
  return Parse(text);
}

// Without a space, find returns npos and substr keeps the whole string: "3.11.4 (main)" gives
// "3.11.4", and "3.11.4" stays as it is.
std::string FirstWord(const std::string& s) { return s.substr(0, s.find(' ')); }

}  // namespace

namespace internal {

json HostInfo(const sysinfo::host::Roots& roots) {
  const sysinfo::host::InfoStat info = sysinfo::host::Info(roots);
  json j = {{"hostname", info.Hostname},
            {"os", info.OS},
            {"kernelVersion", info.KernelVersion},
            {"kernelArch", info.CPUArch},
            {"virtualizationSystem", info.VirtualizationSystem},
            {"virtualizationRole", info.VirtualizationRole}};
  // Values the host could not supply are left out instead of written as zero, so a reader can tell
  // unknown from 0.
  if (info.HasBootTime) {
    j["uptime"] = info.Uptime;
    j["bootTime"] = info.BootTime;
  }
  if (info.HasProcs) j["procs"] = info.Procs;
  if (info.HasPlatform) {
    j["platform"] = info.Platform;
    j["platformFamily"] = info.PlatformFamily;
    j["platformVersion"] = info.PlatformVersion;
  }
  if (info.HasHostID) j["hostid"] = info.HostID;
  return j;
}

json ExpvarStats() {
  json s = json::object();
  static const std::pair<const char*, const char*> kMaps[] = {{"forwarderStats", "forwarder"},
                                                              {"runnerStats", "runner"},
                                                              {"autoConfigStats", "autoconfig"},
                                                              {"checkSchedulerStats", "CheckScheduler"},
                                                              {"aggregatorStats", "aggregator"}};
  // Each key is set even when its variable is not published; it then holds null.
  for (auto [key, name] : kMaps) s[key] = Published(name).value_or(json());
  // Replaces the aggregatorStats stored by the loop above, so it has to come after it. If the
  // translation fails, the untranslated value stays.
  if (auto agg = expvar::Default().Get("aggregator")) {
    auto translated = collector::check::TranslateEventPlatformEventTypes(agg->JSON());
    if (translated) {
      s["aggregatorStats"] = Parse(*translated);
    } else {
      log::Debugf("failed to translate event platform event types in aggregatorStats: %s", translated.error());
    }
  }

  json statsd = Published("zepstatsd").value_or(json());
  // Folds the two transport variables into the main one, with a prefix that keeps their keys
  // apart: "Errors" from zepstatsd-uds becomes "UdsErrors".
  for (auto [prefix, name] : {std::pair{"Uds", "zepstatsd-uds"}, std::pair{"Udp", "zepstatsd-udp"}}) {
    json extra = Published(name).value_or(json());
    if (!extra.is_object()) continue;
    // Indexing by a string key throws on an array or a scalar, so anything but an object is
    // replaced first. This also keeps the transport counters when the main variable is not
    // published.
    if (!statsd.is_object()) statsd = json::object();
    for (auto it = extra.begin(); it != extra.end(); ++it) statsd[prefix + it.key()] = it.value();
  }
  s["zepstatsdStats"] = statsd;
  s["pyLoaderStats"] = Published("pyLoader").value_or(json());
  s["pythonInit"] = Published("pythonInit").value_or(json());
  s["hostnameStats"] = Published("hostname").value_or(json());

  // Accepts a number or its text form. With any other type, or an empty string, the key is left
  // out.
  if (auto ntp = Published("ntpOffset")) {
    if (ntp->is_number()) {
      s["ntpOffset"] = ntp->get<double>();
    } else if (ntp->is_string() && !ntp->get<std::string>().empty()) {
      // std::stod throws on text that is no number or is out of range; catching it here loses only
      // this one key.
      try {
        s["ntpOffset"] = std::stod(ntp->get<std::string>());
      } catch (const std::exception&) {
        log::Errorf("Error Getting ExpVar Stats: %v", util::Sprintf("invalid ntpOffset %q", ntp->get<std::string>()));
      }
    }
  }

  json inventories = Published("inventories").value_or(json());
  s["inventories"] = InventoriesByHash(inventories);
  s["agent_metadata"] = json::object();
  // Testing first keeps the empty object set above; indexing a missing key would insert null and
  // copy that instead.
  if (inventories.is_object() && inventories.contains("agent_metadata")) {
    s["agent_metadata"] = inventories["agent_metadata"];
  }
  json traps = Call(CurrentSources().snmpTraps);
  s["snmpTrapsStats"] = traps.is_object() ? traps : json{{"metrics", json::object()}};
  json compliance = Published("compliance").value_or(json());
  s["complianceChecks"] =
      compliance.is_object() && compliance.contains("Checks") ? compliance["Checks"] : json::object();
  return s;
}

// Turns check name -> list of instances into config hash -> fields. An instance {"config.hash":
// "a1", "config.provider": "file", "version": "2"} gives {"a1": {"version": "2"}}. An instance
// with no hash, or with no other string field to keep, is dropped, and a repeated hash keeps the
// last instance.
json InventoriesByHash(const json& inventories) {
  json out = json::object();
  if (!inventories.is_object()) return out;
  auto checks = inventories.find("check_metadata");
  if (checks == inventories.end() || !checks->is_object()) return out;
  for (const auto& [name, instances] : checks->items()) {
    if (!instances.is_array()) continue;
    for (const auto& inst : instances) {
      if (!inst.is_object()) continue;
      json collected = json::object();
      std::string hash;
      // The hash may turn up at any point among the fields, so it is set aside and the entry is
      // stored only after the loop.
      for (const auto& [k, v] : inst.items()) {
        if (!v.is_string()) continue;
        if (k == "config.hash") {
          hash = v.get<std::string>();
          continue;
        }
        if (k == "config.provider" || k == "last_updated") continue;
        collected[k] = v;
      }
      if (!hash.empty() && !collected.empty()) out[hash] = collected;
    }
  }
  return out;
}

// Null means the endpoints could not be read; an empty object means there are none.
json EndpointsInfos(const config::Config& cfg) {
  auto endpoints = config::getMultipleEndpointsWithConfig(cfg);
  if (!endpoints) return json();
  json out = json::object();
  for (const auto& [domain, keys] : *endpoints) {
    json list = json::array();
    // Only the tail of a longer key goes into the record: "abcdefgh" becomes "defgh". The size
    // test also keeps k.size() - 5 from wrapping below zero.
    for (const auto& k : keys) list.push_back(k.size() > 5 ? k.substr(k.size() - 5) : k);
    out[domain] = list;
  }
  return out;
}

// Yields one of three shapes: DetectionError alone when there is no client, Endpoint with
// ConnectionError when the version request fails, or Endpoint with Version.
json FleetwardStatus() {
  auto client = fleetward::GetFleetwardClient();
  if (!client) return json{{"DetectionError", client.error().message()}};
  json out = {{"Endpoint", (*client)->FleetwardAPIEndpoint()}};
  auto v = (*client)->GetVersion();
  if (!v) {
    out["ConnectionError"] = v.error().message();
  } else {
    out["Version"] = v->String();
  }
  return out;
}

json FilterErrors() {
  json out = json::object();
  // The messages serve as keys, so a repeated one appears once.
  for (const std::string& e : containers::GetFilterErrors()) out[e] = json::object();
  return out;
}

json EmptyLogsStatus() {
  return json{{"is_running", false}, {"endpoints", nullptr}, {"use_http", false},      {"metrics", nullptr},
              {"errors", nullptr},   {"warnings", nullptr},  {"integrations", nullptr}};
}

}  // namespace internal

namespace {

json CommonStatus(config::Config& cfg) {
  json s = internal::ExpvarStats();
  s["version"] = version::BuildVersion;
  s["flavor"] = "agent";
  // Used only in the fallback payload below; a failed hostname lookup is logged and the record is
  // still built.
  std::string host = "unknown";
  if (auto hn = hostname::GetHostnameData(util::Background())) {
    host = hn->Hostname;
  } else {
    log::Errorf("Error grabbing hostname for status: %v", hn.error());
  }
  json payload = Call(CurrentSources().hostPayload);
  if (!payload.is_object()) payload = json{{"meta", {{"hostname", host}}}};
  s["metadata"] = payload;
  s["conf_file"] = cfg.ConfigFileUsed();
  s["pid"] = static_cast<int64_t>(::getpid());
  s["runtime_version"] = util::Sprintf("g++ %d.%d.%d, C++23", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
  s["agent_start_nano"] = config::StartTime().time_since_epoch().count();
  s["build_arch"] = "amd64";
  s["time_nano"] =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s;
}

// The probe's statistics through its client (which checks reachability with
// its retrier), or {"Errors": ...}.
json DeepsenseStats(const std::string& address) {
  json j = Parse(process::net::GetDeepsenseStats(address));
  if (!j.is_object()) return json{{"Errors", "issue querying stats from deepsense: invalid answer"}};
  return j;
}

}  // namespace

// Sections behind a setting are absent, not empty, when it is off, so readers must test for the
// key.
std::string GetStatus(config::Config& cfg) {
  json s = CommonStatus(cfg);
  json partial = json::object();
  partial["log_file"] = cfg.GetString("log_file");
  partial["log_level"] = cfg.GetString("log_level");
  partial["confd_path"] = cfg.GetString("confd_path");
  partial["additional_checksd"] = cfg.GetString("additional_checksd");
  // Written as a string, and left out when zero or negative.
  if (int64_t max = cfg.GetInt("forwarder_storage_max_size_in_bytes"); max > 0) {
    partial["forwarder_storage_max_size_in_bytes"] = std::to_string(max);
  }
  s["config"] = partial;

  json tags = json::array();
  const json& meta = s["metadata"];
  // On a const value, operator[] with a missing key is undefined behaviour, so contains() has to
  // come first.
  if (meta.is_object() && meta.contains("host-tags") && meta["host-tags"].is_object()) {
    for (const char* group : {"system", "google cloud platform"}) {
      // value() returns a copy, whose life the reference extends. A missing group gives null and
      // adds no tags.
      const json& g = meta["host-tags"].value(group, json());
      if (g.is_array()) {
        for (const auto& t : g) tags.push_back(t);
      }
    }
  }
  s["hostTags"] = tags;
  std::string py;
  if (auto fn = CurrentSources().pythonVersion) py = FirstWord(fn());
  s["python_version"] = py.empty() ? "n/a" : py;
  s["hostinfo"] = internal::HostInfo(config::ContainerRoots(cfg));
  {
    // The block ends before the next CurrentSources() call, which locks the same mutex; taking it
    // twice in one thread can deadlock once a writer is waiting.
    util::ReaderLock lock(state().mu);
    s["JMXStatus"] = state().jmxStatus.is_null() ? EmptyJMXStatus() : state().jmxStatus;
    s["JMXStartupError"] = {{"LastError", state().jmxStartup.LastError}, {"Timestamp", state().jmxStartup.Timestamp}};
  }
  json logs = Call(CurrentSources().logsStatus);
  s["logsStats"] = logs.is_object() ? logs : internal::EmptyLogsStatus();
  s["endpointsInfos"] = internal::EndpointsInfos(cfg);
  if (cfg.GetBool("fleetward.enabled")) {
    s["fleetwardStatus"] = internal::FleetwardStatus();
  }
  if (cfg.GetBool("deepsense_config.enabled")) {
    s["deepsenseStats"] = DeepsenseStats(cfg.GetString("deepsense_config.deepsense_socket"));
  }
  if (!cfg.GetBool("no_proxy_nonexact_match")) {
    const http::NoProxyWarnings w = http::GetNoProxyWarnings();
    auto origins = [](const std::set<std::string>& set) {
      json m = json::object();
      for (const auto& origin : set) m[origin] = true;
      return m;
    };
    s["TransportWarnings"] = w.Any();
    s["NoProxyIgnoredWarningMap"] = origins(w.ignored);
    s["NoProxyUsedInFuture"] = origins(w.usedInFuture);
    s["NoProxyChanged"] = origins(w.changed);
  }
  if (config::IsContainerized()) {
    json features = json::object();
    if (auto f = config::GetDetectedFeatures()) {
      for (const auto& name : *f) features[std::string(name)] = json::object();
    }
    s["adEnabledFeatures"] = features;
    // The key is absent when no callback is registered, and an empty object when the answer is not
    // one.
    if (auto fn = CurrentSources().adConfigErrors) {
      json errors = Parse(fn());
      s["adConfigErrors"] = errors.is_object() ? errors : json::object();
    }
    s["filterErrors"] = internal::FilterErrors();
  }
  // The default handler throws on bytes that are not valid UTF-8. With replace, one bad string
  // from a check or the host becomes U+FFFD and the rest of the record survives.
  return s.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The APM request is made here and not in GetStatus, whose record therefore lacks those statistics
// until WithAPMStats adds them.
std::string GetAndFormatStatus(config::Config& cfg) {
  std::string record = WithAPMStats(GetStatus(cfg), GetAPMStatus(cfg));
  return FormatStatus(record, OptionsFromConfig(cfg));
}

// Returns a JSON object in every case: the answer itself, or {"port", "error"} when the request
// fails, the nesting is too deep or the answer is not an object. The default port applies only
// while the setting is unset.
std::string GetAPMStatus(const config::Config& cfg) {
  int64_t port = 8126;
  if (cfg.IsSet("apm_config.receiver_port")) port = cfg.GetInt("apm_config.receiver_port");
  auto body =
      http::Get(util::Background(), util::Sprintf("http://localhost:%d/debug/vars", port), {}, std::chrono::seconds(2));
  json out;
  if (body && util::JSONNestedDeeper(*body)) {
    // The answer is written back out by a walk that recurses once per level.
    out = json{{"port", port}, {"error", util::CheckJSONDepth(*body).message()}};
  } else if (body) {
    out = Parse(*body);
    if (out.is_object()) return out.dump(-1, ' ', false, json::error_handler_t::replace);
    out = json{{"port", port}, {"error", "the answer is no JSON object"}};
  } else {
    out = json{{"port", port}, {"error", body.error().message()}};
  }
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Takes a full record and replaces all entries under checkName with the single checkID given;
// other checks keep theirs. Undecodable statsJSON is stored as null.
std::string GetCheckStatusJSON(config::Config& cfg, std::string_view checkName, std::string_view checkID,
                               std::string_view statsJSON) {
  json s = json::parse(GetStatus(cfg), nullptr, false);
  // A missing key reads as null here, and a value of another type would make the nested indexing
  // throw, so each level is made an object in turn.
  if (!s["runnerStats"].is_object()) s["runnerStats"] = json::object();
  if (!s["runnerStats"]["Checks"].is_object()) s["runnerStats"]["Checks"] = json::object();
  json one = json::object();
  one[std::string(checkID)] = Parse(std::string(statsJSON));
  s["runnerStats"]["Checks"][std::string(checkName)] = one;
  return s.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Parsing happens before the lock to keep the exclusive section short. Text that is not a JSON
// object resets the status to the empty one.
void SetJMXStatusJSON(std::string_view statusJSON) {
  json j = Parse(std::string(statusJSON));
  util::WriterLock lock(state().mu);
  state().jmxStatus = j.is_object() ? j : json();
}

std::string GetJMXStatusJSON() {
  util::ReaderLock lock(state().mu);
  return (state().jmxStatus.is_null() ? EmptyJMXStatus() : state().jmxStatus).dump();
}

void SetJMXStartupError(JMXStartupError e) {
  util::WriterLock lock(state().mu);
  state().jmxStartup = std::move(e);
}

JMXStartupError GetJMXStartupError() {
  util::ReaderLock lock(state().mu);
  return state().jmxStartup;
}

// Replaces the whole set, so a callback left unset in s is cleared; UpdateSources changes single
// ones.
void SetSources(Sources s) {
  util::WriterLock lock(state().mu);
  state().sources = std::move(s);
}

// Edits in place under the writer lock, so concurrent registrations do not overwrite each other.
// The edit function must not call anything here that takes this lock, such as MissingSources.
void UpdateSources(const std::function<void(Sources&)>& edit) {
  util::WriterLock lock(state().mu);
  edit(state().sources);
}

// A callback added to Sources needs a line here too, or its absence goes unreported. The bool() is
// required because std::function converts only explicitly.
std::vector<std::string> MissingSources() {
  const Sources s = CurrentSources();
  return util::NamesNotSet({
      {"hostPayload", bool(s.hostPayload)},
      {"logsStatus", bool(s.logsStatus)},
      {"snmpTraps", bool(s.snmpTraps)},
      {"pythonVersion", bool(s.pythonVersion)},
      {"adConfigErrors", bool(s.adConfigErrors)},
  });
}

}  // namespace kelvane::status
