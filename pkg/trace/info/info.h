// The showing side of spanhub's self-observation: the published variables
// served at "/debug/vars", the text of the info flag (read from a running
// instance's page), the version text, and the languages the receiver saw.
//
//   if (auto err = info::InitInfo(cfg)) ...              // once, at start-up
//   info::UpdateReceiverStats(acc);                        // every minute
//   std::cout << info::VersionString();
//   if (auto err = info::Info(std::cout, cfg)) ...         // the info flag
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/trace/config/config.h"
#include "pkg/trace/info/stats.h"
#include "pkg/util/error.h"

namespace kelvane::trace::info {

struct RateLimiterStats {
  double TargetRate = 1;
  double RecentPayloadsSeen = 0;
  double RecentTracesSeen = 0;
  double RecentTracesDropped = 0;
};

struct WatchdogInfo {
  double CPUUserAvg = 0;
  uint64_t MemAlloc = 0;
};

// One-minute writer figures shown by the page and the info text.
struct TraceWriterInfo {
  int64_t Payloads = 0, Traces = 0, Events = 0, Spans = 0, Errors = 0, Retries = 0, Bytes = 0, BytesUncompressed = 0,
          BytesEstimated = 0, SingleMaxSize = 0;
};
struct StatsWriterInfo {
  int64_t Payloads = 0, ClientPayloads = 0, StatsBuckets = 0, StatsEntries = 0, Errors = 0, Retries = 0, Splits = 0,
          Bytes = 0;
};

// What the intake took in and what the pipeline finished, since start:
// the figures a load test reads to tell accepted work from answered
// requests (a refused payload is still answered). Published as "intake".
struct IntakeTotals {
  Counter PayloadsAccepted{0};
  Counter PayloadsRefused{0};
  Counter TracesAccepted{0};
  Counter SpansAccepted{0};
  Counter BytesAccepted{0};
  Counter PayloadsProcessed{0};
  Counter SpansProcessed{0};
  // The receiver statistics' bounds: requests of a new tag set counted
  // under "lang:other", and header values cut to kMaxTagValueBytes.
  Counter TagSetsFolded{0};
  Counter TagValuesCut{0};
};
IntakeTotals& Intake();

// The version values of this build.
std::string Version();
std::string GitCommit();
std::string GitBranch();
std::string BuildDate();

// Publishes the variables once per process; later calls do nothing.
util::Error InitInfo(const config::AgentConfig& cfg);
// Prints the info text of the instance running on the configured port.
util::Error Info(std::ostream& out, const config::AgentConfig& cfg);
std::string VersionString();

void UpdateReceiverStats(ReceiverStats& rs);
void UpdateRateByService(std::map<std::string, double> rates);
void UpdateWatchdogInfo(const WatchdogInfo& w);
void UpdateRateLimiter(const RateLimiterStats& r);
// The writers add what they counted since their last report.
void UpdateTraceWriterInfo(const TraceWriterInfo& delta);
void UpdateStatsWriterInfo(const StatsWriterInfo& delta);
// The languages of the last snapshot.
std::vector<std::string> Languages();

// The published page (all variables) as one JSON object.
std::string VarsJSON();

// Lines made only of spaces after a line break are dropped.
std::string CleanInfoExtraLines(const std::string& text);

}  // namespace kelvane::trace::info
