// The settings of taskwatch: one record, `AgentConfig`, built once at start
// from the defaults, the legacy INI file, "kelvane.yaml" and the
// environment (see load.h), then read without locks.
//
//   auto cfg = config::NewDefaultAgentConfig();
//   if (cfg.CheckIsEnabled("process")) interval = cfg.CheckInterval("process");
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/duration.h"
#include "pkg/util/url.h"

namespace kelvane::taskwatch::config {
// The shared toolkit, not taskwatch's own utilities (taskwatch::util).
namespace util = ::kelvane::util;

inline constexpr std::string_view kProcessCheckName = "process";
inline constexpr std::string_view kRTProcessCheckName = "rtprocess";
inline constexpr std::string_view kContainerCheckName = "container";
inline constexpr std::string_view kRTContainerCheckName = "rtcontainer";
inline constexpr std::string_view kConnectionsCheckName = "connections";

// The check names in check-list order.
const std::vector<std::string>& CheckNames();

struct APIEndpoint {
  std::string APIKey;
  util::URL Endpoint;
};

// The switches of the command-line scrubber.
struct ScrubberSettings {
  bool Enabled = true;
  bool StripAllArguments = false;
  std::vector<std::string> CustomSensitiveWords;
};

struct BlacklistSettings {
  std::vector<std::string> Patterns;
  int AmountTopCPUPercentageUsage = 0;
  int AmountTopIOReadUsage = 0;
  int AmountTopIOWriteUsage = 0;
  int AmountTopMemoryUsage = 0;
  int CPUPercentageUsageThreshold = 0;
  int MemoryUsageThreshold = 0;
};

struct HTTPMetricsSettings {
  std::string SketchType = "collapsing_lowest_dense";
  int MaxNumBins = 1024;
  double Accuracy = 0.01;
};

struct WirelookConfig {
  bool EnableProtocolInspection = true;
  bool EbpfDebuglogEnabled = false;
  HTTPMetricsSettings HTTPMetrics;
};

struct WindowsConfig {
  int ArgsRefreshInterval = 15;
  bool AddNewArgs = true;
};

// The proxy chosen while loading, as a URL text; empty: none.
struct ProxySettings {
  std::string url;
};

struct AgentConfig {
  bool Enabled = false;
  std::string HostName;
  std::vector<APIEndpoint> APIEndpoints;
  std::string LogFile;
  std::string LogLevel = "info";
  bool LogToConsole = false;
  int QueueSize = 20;
  BlacklistSettings Blacklist;
  ScrubberSettings Scrubber;
  int MaxProcFDs = 200;
  int MaxPerMessage = 100;
  int MaxConnectionsPerMessage = 100;
  bool AllowRealTime = true;
  std::string ZRAgentPy;
  std::string ZRAgentBin;
  std::vector<std::string> ZRAgentPyEnv;
  std::string StatsdHost = "127.0.0.1";
  int StatsdPort = 8125;
  util::Duration ProcessCacheDurationMin = std::chrono::minutes(5);
  bool EnableShortLivedProcessFilter = true;
  util::Duration ShortLivedProcessQualifierSecs = std::chrono::seconds(60);
  util::Duration NetworkRelationCacheDurationMin = std::chrono::minutes(5);
  bool EnableShortLivedNetworkRelationFilter = true;
  util::Duration ShortLivedNetworkRelationQualifierSecs = std::chrono::seconds(60);
  std::string ClusterName;
  bool EnableIncrementalPublishing = true;
  util::Duration IncrementalPublishingRefreshInterval = std::chrono::seconds(60);
  bool EnableNetworkTracing = false;
  bool EnableLocalWirelook = true;
  bool NetworkInitialConnectionsFromProc = true;
  std::string WirelookSocketPath = "/opt/zephrel-agent/run/wirelook.sock";
  std::string WirelookLogFile = "/var/log/zephrel/wirelook.log";
  util::Duration WirelookInitRetryDuration = std::chrono::seconds(5);
  int WirelookInitRetryAmount = 3;
  WirelookConfig Wirelook;
  int WirelookMaxConnections = 10000;
  std::vector<std::string> EnabledChecks;
  std::map<std::string, util::Duration, std::less<>> CheckIntervals;
  bool ReportCheckHealthState = true;
  int CheckHealthStateMessageLimit = 2048;
  std::vector<std::string> ContainerBlacklist;
  std::vector<std::string> ContainerWhitelist;
  bool CollectDockerNetwork = true;
  util::Duration ContainerCacheDuration = std::chrono::seconds(10);
  ProxySettings proxy;
  WindowsConfig Windows;
  bool SkipSSLValidation = false;
  // The loopback port of the status page ("/debug/vars") that -info reads,
  // from `process_config.expvar_port`. Not part of the published "config".
  int ExpvarPort = 6062;

  bool CheckIsEnabled(std::string_view name) const;
  // The check's interval. A name without an entry logs "missing check
  // interval for '%s', you must set a default" and gives 30 s; an
  // interval of zero or less gives the check's default, with a warning.
  util::Duration CheckInterval(std::string_view name) const;

  // The record as JSON: the field names as keys in declaration order,
  // without the transport, the proxy and the API keys; durations in
  // nanoseconds.
  std::string ToJSON() const;
};

// The check's built-in interval (30 s for an unknown name).
util::Duration DefaultCheckInterval(std::string_view name);

// The product's folders on this platform.
std::string DefaultConfigPath();     // "kelvane.yaml" in the configuration folder
std::string DefaultIniPath();        // "kelvane.conf" beside it
std::string DefaultLogFile();        // "taskwatch.log" in the logs folder
std::string DefaultEarlyLogFile();   // "process.log" in the logs folder
std::string DefaultAgentBin();       // `agent` beside this program

// The built-in endpoint URL: http://localhost:7077/kelAgent.
util::URL DefaultEndpointURL();

// The defaults. `Enabled` is true when listing containers works, which it
// never does before the container checks exist.
AgentConfig NewDefaultAgentConfig();

// A URL text with its user information masked, for log lines.
std::string MaskURL(std::string_view url);

}  // namespace kelvane::taskwatch::config
