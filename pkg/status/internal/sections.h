// The sections of the text status report, each written as code over its
// part of the decoded record (see template.h for the value rules).
//
//   std::string out;
//   sections::Header(out, Value(record));
//   sections::Endpoints(out, Value(record)["endpointsInfos"]);
#pragma once

#include <string>

#include "pkg/status/internal/template.h"

namespace kelvane::status::sections {

void Header(std::string& out, Value record);
// `d` holds "RunnerStats", "pyLoaderStats", "pythonInit", "AutoConfigStats",
// "CheckSchedulerStats" and "CheckMetadata".
void Collector(std::string& out, Value d);
void Beanpoll(std::string& out, Value record);
// The forwarder's counters with "config" added.
void Forwarder(std::string& out, Value d);
void Endpoints(std::string& out, Value endpointsInfos);
void LogsAgent(std::string& out, Value logsStats);
void Deepsense(std::string& out, Value deepsenseStats);
void APM(std::string& out, Value apmStats);
void Aggregator(std::string& out, Value aggregatorStats);
void Zepstatsd(std::string& out, Value zepstatsdStats);
void Fleetward(std::string& out, Value fleetwardStatus);
void SNMPTraps(std::string& out, Value snmpTrapsStats);
// `d` holds "adEnabledFeatures", "adConfigErrors" and "filterErrors".
void Autodiscovery(std::string& out, Value d);

}  // namespace kelvane::status::sections
