#include "pkg/taskwatch/config/config.h"
#include "pkg/taskwatch/config/config_impl.h"

#include <cstdlib>
#include <filesystem>

#include "pkg/process/util/containers.h"
#include "pkg/util/executable/executable.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/winutil/winutil.h"

namespace kelvane::taskwatch::config {
namespace {

constexpr std::string_view kProduct = "Kelvane Agent";

int64_t Nanos(util::Duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

void WriteStrings(util::JsonWriter& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

// Whether listing the host's containers works; replaceable in tests.
std::function<bool()>& ContainerListing() {
  static std::function<bool()> listing = [] { return process::util::GetContainers().has_value(); };
  return listing;
}

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

std::string& HostRoot() {
  static std::string root = "/host";
  return root;
}

// Inside the agent's container the host's /proc and /sys sit under /host.
void PointAtHostFolders() {
  if (!EnvSet("DOCKER_KEL_AGENT")) return;
  std::error_code ec;
  if (!std::filesystem::exists(HostRoot(), ec)) return;
  if (!EnvSet("HOST_PROC")) ::setenv("HOST_PROC", (HostRoot() + "/proc").c_str(), 1);
  if (!EnvSet("HOST_SYS")) ::setenv("HOST_SYS", (HostRoot() + "/sys").c_str(), 1);
}

}  // namespace

void SetHostRootForTest(std::string root) { HostRoot() = root.empty() ? "/host" : std::move(root); }

void SetContainerListingForTest(std::function<bool()> listing) {
  ContainerListing() = listing ? std::move(listing) : [] { return process::util::GetContainers().has_value(); };
}

const std::vector<std::string>& DefaultBlacklistPatterns() {
  static const std::vector<std::string> list = {
      "stress",        "cmd.exe",      "conhost.exe",     "DllHost.exe", "dwm.exe",         "Explorer.EXE",
      "lsass.exe",     "msdtc.exe",    "SearchUI.exe",    "sihost.exe",  "smartscreen.exe", "svchost.exe",
      "taskhostw.exe", "tasklist.exe", "VBoxService.exe", "vim.exe",     "wininit.exe",     "winlogon.exe",
      "wlms.exe",      "wmiprvse.exe", "sshd.exe"};
  return list;
}

const std::vector<std::string>& CheckNames() {
  static const std::vector<std::string> names = {std::string(kProcessCheckName), std::string(kRTProcessCheckName),
                                                 std::string(kContainerCheckName), std::string(kRTContainerCheckName),
                                                 std::string(kConnectionsCheckName)};
  return names;
}

util::Duration DefaultCheckInterval(std::string_view name) {
  if (name == kRTProcessCheckName || name == kRTContainerCheckName) return std::chrono::seconds(2);
  return std::chrono::seconds(30);
}

bool AgentConfig::CheckIsEnabled(std::string_view name) const {
  for (const auto& c : EnabledChecks) {
    if (c == name) return true;
  }
  return false;
}

util::Duration AgentConfig::CheckInterval(std::string_view name) const {
  auto it = CheckIntervals.find(name);
  if (it == CheckIntervals.end()) {
    (void)log::Errorf("missing check interval for '%s', you must set a default", std::string(name));
    return std::chrono::seconds(30);
  }
  // Timers need a positive period: zero or less falls back to the check's
  // own default.
  if (it->second <= util::Duration::zero()) {
    const util::Duration d = DefaultCheckInterval(name);
    (void)log::Warnf("interval of check '%s' is %v, not positive: using %v", std::string(name),
                     util::FormatDuration(it->second), util::FormatDuration(d));
    return d;
  }
  return it->second;
}

std::string AgentConfig::ToJSON() const {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  w.Key("Enabled").Bool(Enabled);
  w.Key("HostName").String(HostName);
  w.Key("APIEndpoints").BeginArray();
  for (const auto& e : APIEndpoints) {
    w.BeginObject().Key("Endpoint").String(MaskURL(e.Endpoint.String())).EndObject();
  }
  w.EndArray();
  w.Key("LogFile").String(LogFile);
  w.Key("LogLevel").String(LogLevel);
  w.Key("LogToConsole").Bool(LogToConsole);
  w.Key("QueueSize").Int(QueueSize);
  w.Key("Blacklist");
  WriteStrings(w, Blacklist.Patterns);
  w.Key("Scrubber").BeginObject();
  w.Key("Enabled").Bool(Scrubber.Enabled);
  w.Key("StripAllArguments").Bool(Scrubber.StripAllArguments);
  w.EndObject();
  w.Key("MaxProcFDs").Int(MaxProcFDs);
  w.Key("MaxPerMessage").Int(MaxPerMessage);
  w.Key("MaxConnectionsPerMessage").Int(MaxConnectionsPerMessage);
  w.Key("AllowRealTime").Bool(AllowRealTime);
  w.Key("Logger").Null();
  w.Key("ZRAgentPy").String(ZRAgentPy);
  w.Key("ZRAgentBin").String(ZRAgentBin);
  w.Key("ZRAgentPyEnv");
  WriteStrings(w, ZRAgentPyEnv);
  w.Key("StatsdHost").String(StatsdHost);
  w.Key("StatsdPort").Int(StatsdPort);
  w.Key("ProcessCacheDurationMin").Int(Nanos(ProcessCacheDurationMin));
  w.Key("EnableShortLivedProcessFilter").Bool(EnableShortLivedProcessFilter);
  w.Key("ShortLivedProcessQualifierSecs").Int(Nanos(ShortLivedProcessQualifierSecs));
  w.Key("NetworkRelationCacheDurationMin").Int(Nanos(NetworkRelationCacheDurationMin));
  w.Key("EnableShortLivedNetworkRelationFilter").Bool(EnableShortLivedNetworkRelationFilter);
  w.Key("ShortLivedNetworkRelationQualifierSecs").Int(Nanos(ShortLivedNetworkRelationQualifierSecs));
  w.Key("AmountTopCPUPercentageUsage").Int(Blacklist.AmountTopCPUPercentageUsage);
  w.Key("CPUPercentageUsageThreshold").Int(Blacklist.CPUPercentageUsageThreshold);
  w.Key("AmountTopIOReadUsage").Int(Blacklist.AmountTopIOReadUsage);
  w.Key("AmountTopIOWriteUsage").Int(Blacklist.AmountTopIOWriteUsage);
  w.Key("AmountTopMemoryUsage").Int(Blacklist.AmountTopMemoryUsage);
  w.Key("MemoryUsageThreshold").Int(Blacklist.MemoryUsageThreshold);
  w.Key("ClusterName").String(ClusterName);
  w.Key("EnableIncrementalPublishing").Bool(EnableIncrementalPublishing);
  w.Key("IncrementalPublishingRefreshInterval").Int(Nanos(IncrementalPublishingRefreshInterval));
  w.Key("EnableNetworkTracing").Bool(EnableNetworkTracing);
  w.Key("EnableLocalWirelook").Bool(EnableLocalWirelook);
  w.Key("NetworkInitialConnectionsFromProc").Bool(NetworkInitialConnectionsFromProc);
  w.Key("WirelookSocketPath").String(WirelookSocketPath);
  w.Key("WirelookLogFile").String(WirelookLogFile);
  w.Key("WirelookInitRetryDuration").Int(Nanos(WirelookInitRetryDuration));
  w.Key("WirelookInitRetryAmount").Int(WirelookInitRetryAmount);
  w.Key("Wirelook").BeginObject();
  w.Key("EnableProtocolInspection").Bool(Wirelook.EnableProtocolInspection);
  w.Key("EbpfDebuglogEnabled").Bool(Wirelook.EbpfDebuglogEnabled);
  w.Key("HTTPMetrics").BeginObject();
  w.Key("SketchType").String(Wirelook.HTTPMetrics.SketchType);
  w.Key("MaxNumBins").Int(Wirelook.HTTPMetrics.MaxNumBins);
  w.Key("Accuracy").Double(Wirelook.HTTPMetrics.Accuracy);
  w.EndObject().EndObject();
  w.Key("WirelookMaxConnections").Int(WirelookMaxConnections);
  w.Key("EnabledChecks");
  WriteStrings(w, EnabledChecks);
  w.Key("CheckIntervals").BeginObject();
  for (const auto& [name, d] : CheckIntervals) w.Key(name).Int(Nanos(d));
  w.EndObject();
  w.Key("ReportCheckHealthState").Bool(ReportCheckHealthState);
  w.Key("CheckHealthStateMessageLimit").Int(CheckHealthStateMessageLimit);
  w.Key("ContainerBlacklist");
  WriteStrings(w, ContainerBlacklist);
  w.Key("ContainerWhitelist");
  WriteStrings(w, ContainerWhitelist);
  w.Key("CollectDockerNetwork").Bool(CollectDockerNetwork);
  w.Key("ContainerCacheDuration").Int(Nanos(ContainerCacheDuration));
  w.Key("Windows").BeginObject();
  w.Key("ArgsRefreshInterval").Int(Windows.ArgsRefreshInterval);
  w.Key("AddNewArgs").Bool(Windows.AddNewArgs);
  w.EndObject();
  w.EndObject();
  return out;
}

std::string DefaultConfigPath() {
  return (std::filesystem::path(winutil::GetProductFolders(kProduct).config) / "kelvane.yaml").string();
}

std::string DefaultIniPath() {
  return (std::filesystem::path(winutil::GetProductFolders(kProduct).config) / "kelvane.conf").string();
}

std::string DefaultLogFile() {
  return (std::filesystem::path(winutil::GetProductFolders(kProduct).logs) / "taskwatch.log").string();
}

std::string DefaultEarlyLogFile() {
  return (std::filesystem::path(winutil::GetProductFolders(kProduct).logs) / "process.log").string();
}

std::string DefaultAgentBin() {
  auto folder = executable::Folder();
  if (!folder) return "/opt/kelvane/bin/agent";
  return (std::filesystem::path(*folder) / "agent").string();
}

util::URL DefaultEndpointURL() {
  util::URL u;
  u.scheme = "http";
  u.host = "localhost:7077";
  u.path = "/kelAgent";
  return u;
}

AgentConfig NewDefaultAgentConfig() {
  AgentConfig c;
  c.APIEndpoints.push_back(APIEndpoint{"", DefaultEndpointURL()});
  // Collect by default exactly where the host's containers can be listed.
  c.Enabled = ContainerListing()();
  c.Blacklist.Patterns = DefaultBlacklistPatterns();
  c.LogFile = DefaultLogFile();
  c.ZRAgentPy = "/opt/zephrel-agent/embedded/bin/python";
  c.ZRAgentPyEnv = {"PYTHONPATH=/opt/zephrel-agent/agent"};
  c.EnabledChecks = {std::string(kProcessCheckName), std::string(kRTProcessCheckName)};
  for (const auto& name : CheckNames()) c.CheckIntervals[name] = DefaultCheckInterval(name);
  PointAtHostFolders();
  if (EnvSet("KUBERNETES_SERVICE_HOST")) {
    c.ContainerBlacklist = {"image:gcr.io/google_containers/pause.*", "image:openshift/origin-pod"};
  }
  return c;
}

std::string MaskURL(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "xxxxx@";
  out += url.substr(start + at + 1);
  return out;
}

}  // namespace kelvane::taskwatch::config
