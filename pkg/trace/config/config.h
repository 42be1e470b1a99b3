// The trace configuration of spanhub: every setting the receiver, the
// pipeline and the writers read, filled once at start-up from the shared
// configuration store and then read without locks.
//
//   auto loaded = trace::config::Load("/etc/kelvane/kelvane.yaml");
//   if (util::Is(loaded.err, trace::config::ErrMissingAPIKey())) ...  // the quiet ending
//   std::string key = loaded.cfg->APIKey();
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/trace/obfuscate/obfuscate.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"
#include "pkg/util/profiling/profiling.h"

namespace kelvane::config {
class Config;
}

namespace kelvane::trace::config {

// One destination of the writers. The API key is never serialised nor
// logged in clear.
struct Endpoint {
  std::string APIKey;
  std::string Host;
  bool NoProxy = false;
};

// Limits of one writer; 0 lets the writer choose its own default.
struct WriterConfig {
  int64_t ConnectionLimit = 0;
  int64_t QueueSize = 0;
  double FlushPeriodSeconds = 0;
};

// One tag replacement rule of apm_config.replace_tags.
struct ReplaceRule {
  std::string Name;
  std::string Pattern;
  std::string Repl;
};

// One filter tag: a key alone or a key and a value.
struct Tag {
  std::string K;
  std::string V;
};

// The `apm_config.obfuscation` settings, as the obfuscator takes them.
using ObfuscationConfig = obfuscate::ObfuscationConfig;

struct OTLP {
  std::string BindHost;
  int64_t HTTPPort = 0;
  int64_t GRPCPort = 0;
  int64_t MaxRequestBytes = 0;
};

struct AgentConfig {
  bool Enabled = true;
  std::string FargateOrchestrator = "Unknown";
  std::string Hostname;
  std::string DefaultEnv = "none";
  std::string ConfigPath;
  std::vector<Endpoint> Endpoints{Endpoint{"", "http://localhost:7077", false}};
  util::Duration BucketInterval = std::chrono::seconds(10);
  std::vector<std::string> ExtraAggregators;
  double ExtraSampleRate = 1.0;
  double TargetTPS = 10;
  double ErrorTPS = 10;
  bool DisableRareSampler = false;
  double MaxEPS = 200;
  // Services the priority sampler keeps rates for
  // (`apm_config.max_catalog_entries`); below 1: 5,000.
  int MaxCatalogEntries = 0;
  std::string ReceiverHost = "localhost";
  int64_t ReceiverPort = 8126;
  std::string ReceiverSocket;
  int64_t ConnectionLimit = 0;
  int64_t ReceiverTimeout = 0;
  // Connections the receiver keeps open at once
  // (`apm_config.receiver_max_connections`); 0: half the process's file
  // descriptor limit, between 64 and 4096. At the bound, the connection
  // that has waited longest for a request head makes room for a new one.
  int64_t ReceiverMaxConnections = 0;
  int64_t MaxRequestBytes = 52428800;
  bool SynchronousFlushing = false;
  WriterConfig StatsWriter;
  WriterConfig TraceWriter;
  util::Duration ConnectionResetInterval{0};
  std::string StatsdHost = "localhost";
  int64_t StatsdPort = 8125;
  std::string LogLevel = "INFO";
  std::string LogFilePath;
  bool LogThrottling = true;
  double MaxMemory = 500000000;
  double MaxCPU = 0.5;
  util::Duration WatchdogInterval = std::chrono::seconds(10);
  // Internal profiling ("apm_config.internal_profiling.enabled"); none: off.
  std::optional<profiling::Settings> ProfilingSettings;
  std::string ProxyURL;
  bool SkipSSLValidation = false;
  std::map<std::string, std::vector<std::string>> Ignore;
  std::vector<ReplaceRule> ReplaceTags;
  std::map<std::string, std::string> GlobalTags;
  std::map<std::string, double> AnalyzedRateByServiceLegacy;
  std::map<std::string, std::map<std::string, double>> AnalyzedSpansByService;
  std::string ZRAgentBin;
  ObfuscationConfig Obfuscation;
  std::vector<Tag> RequireTags;
  std::vector<Tag> RejectTags;
  OTLP OTLPReceiver;
  std::vector<std::string> InterpreterServiceIdentifiers{"db.instance"};

  // The API key of the first endpoint; empty without endpoints.
  std::string APIKey() const { return Endpoints.empty() ? std::string() : Endpoints.front().APIKey; }
};

// The fixed error of a configuration without an API key; start-up tells
// it apart from other load failures with util::Is.
const util::Error& ErrMissingAPIKey();

// The built-in defaults: log file and agent program beside this program.
std::unique_ptr<AgentConfig> New();

// The serverless-container orchestrator ("EKS", "ECS" or "Unknown"), asked
// within 2 seconds of the process-wide store's settings; a detection cut
// short by the 2 seconds is logged and reads "Unknown". Load sets
// FargateOrchestrator with it.
std::string DetectOrchestrator();

// Loads the file at `path` into the process-wide store and maps the store
// into a new record, then validates it. The record comes back with a
// validation error too (as the error's record, see LoadResult); it is
// absent only when the file exists and cannot be read.
struct LoadResult {
  std::unique_ptr<AgentConfig> cfg;
  util::Error err;
};
LoadResult Load(const std::string& path);

// The mapping of an already loaded store into `c`, and the check that
// follows it; exposed for tests.
void ApplyConfig(AgentConfig& c, const ::kelvane::config::Config& store);
util::Error Validate(AgentConfig& c);

// What the agent program at `bin` prints for its "hostname" command, run
// with that one argument and no shell; an error when it cannot be run or
// ends with another status than 0.
[[nodiscard]] std::expected<std::string, util::Error> RunAgentHostname(const std::string& bin);

// The default paths on this platform.
std::string DefaultConfigPath();
std::string DefaultLogFilePath();
std::string DefaultAgentBin();

// The record as JSON (field names as keys, durations in nanoseconds),
// each endpoint reduced to Host and NoProxy: never an API key.
std::string ToJSON(const AgentConfig& c);

}  // namespace kelvane::trace::config
