// Rendering of the status record into the text report.
#include "pkg/util/nlohmann/json.h"

#include "pkg/collector/check/stats.h"
#include "pkg/config/features.h"
#include "pkg/status/internal/sections.h"
#include "pkg/status/status.h"
#include "pkg/util/log/log.h"
#include "pkg/util/scrubber/scrubber.h"

namespace kelvane::status {
namespace {

nlohmann::json Decode(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return nlohmann::json::object();
  return j;
}

const nlohmann::json& Member(const nlohmann::json& j, const char* key, const nlohmann::json& absent) {
  auto it = j.find(key);
  return it == j.end() ? absent : *it;
}

// The collector section's data, taken out of the record.
nlohmann::json CollectorData(nlohmann::json& record) {
  nlohmann::json d = nlohmann::json::object();
  static const std::pair<const char*, const char*> kKeys[] = {{"RunnerStats", "runnerStats"},
                                                              {"pyLoaderStats", "pyLoaderStats"},
                                                              {"pythonInit", "pythonInit"},
                                                              {"AutoConfigStats", "autoConfigStats"},
                                                              {"CheckSchedulerStats", "checkSchedulerStats"},
                                                              {"CheckMetadata", "inventories"}};
  for (auto [to, from] : kKeys) {
    if (auto it = record.find(from); it != record.end()) d[to] = std::move(*it);
  }
  return d;
}

Value Get(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? Value::Absent() : Value(*it);
}

}  // namespace

FormatOptions OptionsFromConfig(const config::Config& cfg) {
  FormatOptions o;
  o.deepsenseEnabled = cfg.GetBool("deepsense_config.enabled");
  o.fleetwardSection = cfg.GetBool("fleetward.enabled") || cfg.GetBool("cluster_checks.enabled");
  o.snmpTrapsEnabled = cfg.GetBool("snmp_traps_enabled");
  o.containerized = config::IsContainerized();
  return o;
}

std::string FormatStatus(std::string_view statusJSON, const FormatOptions& opts) {
  nlohmann::json record = Decode(statusJSON);
  auto fwd = record.find("forwarderStats");
  if (fwd != record.end() && fwd->is_object()) {
    auto cfg = record.find("config");
    (*fwd)["config"] = cfg != record.end() ? *cfg : nlohmann::json();
  } else {
    log::Warn("The Forwarder status format is invalid. Some parts of the `Forwarder` section may be missing.");
  }
  if (auto agg = record.find("aggregatorStats"); agg != record.end() && agg->is_object()) {
    auto translated = collector::check::TranslateEventPlatformEventTypes(agg->dump());
    if (translated) {
      *agg = Decode(*translated);
    } else {
      log::Debugf("failed to translate event platform event types in aggregatorStats: %s", translated.error());
    }
  }
  record["title"] = "Agent (v" + Value(Member(record, "version", nlohmann::json())).Text() + ")";

  std::string out;
  const Value r(record);
  sections::Header(out, r);
  {
    // Nothing after the header reads these keys of the record.
    nlohmann::json collector = CollectorData(record);
    sections::Collector(out, Value(collector));
  }
  sections::Beanpoll(out, r);
  sections::Forwarder(out, Get(record, "forwarderStats"));
  sections::Endpoints(out, Get(record, "endpointsInfos"));
  sections::LogsAgent(out, Get(record, "logsStats"));
  if (opts.deepsenseEnabled) sections::Deepsense(out, Get(record, "deepsenseStats"));
  sections::APM(out, Get(record, "apmStats"));
  sections::Aggregator(out, Get(record, "aggregatorStats"));
  sections::Zepstatsd(out, Get(record, "zepstatsdStats"));
  if (opts.fleetwardSection) sections::Fleetward(out, Get(record, "fleetwardStatus"));
  if (opts.snmpTrapsEnabled) sections::SNMPTraps(out, Get(record, "snmpTrapsStats"));
  if (opts.containerized) {
    nlohmann::json ad = nlohmann::json::object();
    for (const char* key : {"adEnabledFeatures", "adConfigErrors", "filterErrors"}) {
      if (auto it = record.find(key); it != record.end()) ad[key] = *it;
    }
    sections::Autodiscovery(out, Value(ad));
  }
  return out;
}

std::string RenderCheckStats(std::string_view statusJSON) {
  nlohmann::json record = Decode(statusJSON);
  nlohmann::json collector = CollectorData(record);
  std::string out;
  sections::Collector(out, Value(collector));
  return out;
}

std::string WithAPMStats(std::string_view statusJSON, std::string_view apmJSON) {
  nlohmann::json record = nlohmann::json::parse(statusJSON, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return std::string(statusJSON);
  nlohmann::json apm = nlohmann::json::parse(apmJSON, nullptr, false);
  record["apmStats"] = apm.is_discarded() ? nlohmann::json() : std::move(apm);
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ScrubOutput(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty()) out += scrubber::ScrubLine(line);
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace kelvane::status
