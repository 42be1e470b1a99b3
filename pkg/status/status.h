// The status report of the running agent: the record (JSON), its text
// rendering, the single-check forms of the `check` command and the Java
// fetcher's two records.
//
//   std::string record = status::GetStatus(cfg);                 // JSON, keys sorted
//   std::string text = status::FormatStatus(record, status::OptionsFromConfig(cfg));
//   std::string safe = status::ScrubOutput(text);                 // before it leaves the process
//
// Every source that is missing or fails gives its empty value; the record is
// always produced. Rendering never stops half-way: a value a section needs
// and does not find prints "<no value>" and the rest follows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/config/config.h"

namespace kelvane::status {

// Which optional sections the text report holds.
struct FormatOptions {
  bool deepsenseEnabled = false;  // deepsense_config.enabled
  bool fleetwardSection = false;  // fleetward.enabled or cluster_checks.enabled
  bool snmpTrapsEnabled = false;  // snmp_traps_enabled
  bool containerized = false;     // running in the agent's container image
};
FormatOptions OptionsFromConfig(const config::Config& cfg);

// The text report of a status record. Invalid JSON renders as an empty record.
std::string FormatStatus(std::string_view statusJSON, const FormatOptions& opts);
// The collector section alone (the `check` command).
std::string RenderCheckStats(std::string_view statusJSON);

// The status record as JSON.
std::string GetStatus(config::Config& cfg);
// The record with "apmStats" added, rendered.
std::string GetAndFormatStatus(config::Config& cfg);

// "apmStats": the trace program's "/debug/vars" (plain HTTP on localhost,
// `apm_config.receiver_port` or 8126, 2 s), or {"port": N, "error": "..."}.
std::string GetAPMStatus(const config::Config& cfg);
// The record with its "apmStats" member set to `apmJSON`; the record
// unchanged when it is no JSON object.
std::string WithAPMStats(std::string_view statusJSON, std::string_view apmJSON);

// One check run: the record whose "runnerStats"."Checks" holds, under
// `checkName`, only `checkID` -> `statsJSON` (other checks stay).
std::string GetCheckStatusJSON(config::Config& cfg, std::string_view checkName, std::string_view checkID,
                               std::string_view statsJSON);

// The text (or JSON) passed line by line through the default scrubber's
// single-line rules; blank lines and line count are kept.
std::string ScrubOutput(std::string_view text);

// The Java fetcher's last report and last start failure, as JSON objects.
struct JMXStartupError {
  std::string LastError;
  int64_t Timestamp = 0;
};
void SetJMXStatusJSON(std::string_view statusJSON);
std::string GetJMXStatusJSON();
void SetJMXStartupError(JMXStartupError e);
JMXStartupError GetJMXStartupError();

// Sources filled in by other components: each returns JSON text (empty for
// "none"). A source nobody installed gives the record's empty values and is
// named by MissingSources, which the agent checks once it has started.
struct Sources {
  std::function<std::string()> hostPayload;    // the cached host metadata payload
  std::function<std::string()> logsStatus;     // the logs agent's status record
  std::function<std::string()> snmpTraps;      // the traps listener's status
  std::function<std::string()> pythonVersion;  // the scripting runtime's version text (not JSON)
  // The autodiscovery engine's configuration errors: provider -> object ->
  // {message: {}}; installed while the engine runs ("adConfigErrors").
  std::function<std::string()> adConfigErrors;
};
void SetSources(Sources s);
// Changes the installed sources in place (one component adds its own).
void UpdateSources(const std::function<void(Sources&)>& edit);
// The names of the sources nothing installed, e.g. "adConfigErrors".
std::vector<std::string> MissingSources();

}  // namespace kelvane::status
