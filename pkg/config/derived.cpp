/*
 * Keeps the process's override list and computes settings that need more than a plain key lookup.
 * The Add functions store values and functions in one OverrideState under override_mu;
 * applyOverrideFuncs copies the list, drops the lock and runs it on a Config, its first entry
 * writing the stored values. The state outlives a load, so the same overrides are applied again
 * next time. The settings getters keep no state: the forms without a Config pass Global() to the
 * form that takes one, where the work is done.
 */
#include "pkg/config/derived.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pkg/config/keys.h"
#include "pkg/util/ascii.h"
#include "pkg/util/hostname/validate/validate.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"

namespace kelvane::config {
namespace {

struct OverrideState {
  std::map<std::string, Value> vars;
  // applyOverrideVars comes first so that the recorded values are in the configuration before any
  // later function reads or changes it.
  std::vector<std::function<void(Config&)>> funcs{applyOverrideVars};
};

// Recorded and applied on the start-up path only; the mutex keeps stray
// calls from other tasks from corrupting the containers.
util::Mutex override_mu;

OverrideState& Overrides() REQUIRES(override_mu) {
  static OverrideState state;
  return state;
}

// Taken during static initialisation, so StartTime gives the same moment however late it is first
// called.
const util::Time kStartTime = util::Now();

// Values recorded during key registration reach the override map.
[[maybe_unused]] const bool kSinkInstalled = [] {
  SetOverrideSink([](const std::string& key, const Value& value) { AddOverride(key, value); });
  return true;
}();

}  // namespace

// ---- Overrides ------------------------------------------------------------------

void AddOverride(std::string_view key, Value value) {
  util::MutexLock lock(override_mu);
  Overrides().vars.insert_or_assign(std::string(key), std::move(value));
}

void AddOverrides(const std::map<std::string, Value>& values) {
  for (const auto& [k, v] : values) AddOverride(k, v);
}

void AddOverrideFunc(std::function<void(Config&)> fn) {
  util::MutexLock lock(override_mu);
  Overrides().funcs.push_back(std::move(fn));
}

void applyOverrideVars(Config& cfg) {
  std::map<std::string, Value> vars;
  {
    util::MutexLock lock(override_mu);
    vars = Overrides().vars;
  }
  // The values are moved out of the local copy, so the recorded ones remain for the next load, and
  // Set runs without override_mu held.
  for (auto& [k, v] : vars) cfg.Set(k, std::move(v));
}

void applyOverrideFuncs(Config& cfg) {
  std::vector<std::function<void(Config&)>> funcs;
  {
    util::MutexLock lock(override_mu);
    // Works on a copy: a function added by one that is running joins the list for the next call,
    // not this one.
    funcs = Overrides().funcs;
  }
  // Without the lock: a function may record further overrides.
  for (auto& fn : funcs) fn(cfg);
}

void ResetOverridesForTest() {
  util::MutexLock lock(override_mu);
  Overrides() = OverrideState{};
}

// ---- Derived settings ---------------------------------------------------------------

std::expected<std::string, util::Error> GetIPCAddress() { return GetIPCAddress(Global()); }

// Judges by the parsed bytes, not the text, and returns the address as written. Only the exact
// lower-case "localhost" skips parsing; "LOCALHOST" goes to inet_pton and is reported as invalid.
std::expected<std::string, util::Error> GetIPCAddress(const Config& cfg) {
  const std::string address = cfg.GetString("ipc_address");
  if (address == "localhost") return address;
  unsigned char buf[16];
  if (::inet_pton(AF_INET, address.c_str(), buf) == 1) {
    if (buf[0] == 127) return address;
  } else if (::inet_pton(AF_INET6, address.c_str(), buf) == 1) {
    static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const bool mapped = std::memcmp(buf, kMappedPrefix, sizeof(kMappedPrefix)) == 0;
    if (mapped && buf[12] == 127) return address;
    if (!mapped && std::memcmp(buf, kLoopback6, sizeof(kLoopback6)) == 0) return address;
  } else {
    return std::unexpected(util::Errorf("ipc_address was set to an invalid IP address: %s", address));
  }
  return std::unexpected(util::Errorf("ipc_address was set to a non-loopback IP address: %s", address));
}

bool IsCLCRunner() { return IsCLCRunner(Global()); }

bool IsCLCRunner(Config& cfg) {
  if (!cfg.GetBool("clc_runner_enabled")) return false;
  std::vector<ConfigurationProviders> providers;
  if (cfg.UnmarshalKey("config_providers", providers)) return false;
  for (const auto& name : cfg.GetStringSlice("extra_config_providers")) {
    ConfigurationProviders p;
    p.Name = name;
    providers.push_back(std::move(p));
  }
  // Without this an empty list would pass the loop below untested and count as a runner.
  if (providers.empty()) return false;
  for (const auto& p : providers) {
    if (p.Name != "clusterchecks") return false;
  }
  return true;
}

std::string GetBindHost() { return GetBindHost(Global()); }

std::string GetBindHost(const Config& cfg) {
  if (cfg.IsSet("bind_host")) {
    std::string host = cfg.GetString("bind_host");
    // An empty host would bind every interface: keep local listeners local.
    if (!host.empty()) return host;
  }
  return "localhost";
}

std::vector<std::string> getValidHostAliasesWithConfig(const Config& cfg) {
  std::vector<std::string> out;
  for (const auto& alias : cfg.GetStringSlice("host_aliases")) {
    if (auto err = ValidHostname(cfg, alias)) {
      (void)log::Warnf("skipping invalid host alias '%s': %s", alias, err);
      continue;
    }
    out.push_back(alias);
  }
  return out;
}

std::vector<std::string> GetValidHostAliases() { return getValidHostAliasesWithConfig(Global()); }

util::Error ValidHostname(std::string_view name) { return ValidHostname(Global(), name); }

util::Error ValidHostname(const Config& cfg, std::string_view name) {
  if (cfg.GetBool("skip_hostname_validation")) {
    log::Debugf("Hostname validation is disabled, accepting %s as a valid hostname", name);
    return {};
  }
  return validate::ValidHostname(name);
}

std::vector<std::string> GetConfiguredTags(bool include_zepstatsd) {
  return GetConfiguredTags(Global(), include_zepstatsd);
}

std::vector<std::string> GetConfiguredTags(const Config& cfg, bool include_zepstatsd) {
  std::vector<std::string> tags = cfg.GetStringSlice("tags");
  for (auto& t : cfg.GetStringSlice("extra_tags")) tags.push_back(std::move(t));
  if (include_zepstatsd) {
    for (auto& t : cfg.GetStringSlice("zepstatsd_tags")) tags.push_back(std::move(t));
  }
  return tags;
}

bool IsCloudProviderEnabled(std::string_view provider) { return IsCloudProviderEnabled(Global(), provider); }

bool IsCloudProviderEnabled(const Config& cfg, std::string_view provider) {
  const std::vector<std::string> enabled = cfg.GetStringSlice("cloud_provider_metadata");
  // Both sides are lowered for the comparison, so "AWS" matches "aws"; the log keeps the spellings
  // given.
  const std::string want = util::AsciiLower(provider);
  for (const auto& p : enabled) {
    if (util::AsciiLower(p) == want) {
      log::Debugf("cloud_provider_metadata is set to %s in agent configuration, trying endpoints for %s Cloud Provider",
                  enabled, provider);
      return true;
    }
  }
  log::Debugf("cloud_provider_metadata is set to %s in agent configuration, skipping %s Cloud Provider", enabled,
              provider);
  return false;
}

std::string FileUsedDir() { return FileUsedDir(Global()); }

// For "/etc/a//b.yaml" the cut at the last slash leaves "/etc/a/", which is trimmed to "/etc/a". A
// bare file name gives "." and a file directly under the root gives "/".
std::string FileUsedDir(Config& cfg) {
  const std::string file = cfg.ConfigFileUsed();
  if (file.empty()) return ".";
  auto pos = file.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  std::string dir = file.substr(0, pos);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

bool pathExists(std::string_view path) {
  const std::string p(path);
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return true;
  // ENOTDIR means that a parent in the path is not a folder, so nothing can exist below it. stat
  // follows links, so a dangling link counts as missing.
  return errno != ENOENT && errno != ENOTDIR;
}

int64_t GetMaxCapacity() { return GetMaxCapacity(Global()); }

int64_t GetMaxCapacity(const Config& cfg) {
  if (cfg.IsSet("batcher_capacity")) return cfg.GetInt("batcher_capacity");
  return 10000;
}

std::tuple<int64_t, util::Duration, util::Duration, util::Duration> GetTxManagerConfig() {
  return GetTxManagerConfig(Global());
}

std::tuple<int64_t, util::Duration, util::Duration, util::Duration> GetTxManagerConfig(const Config& cfg) {
  // The three durations share one type, so a swapped order would still compile; callers unpack
  // them by position.
  return {cfg.GetInt("transaction_manager_channel_buffer_size"),
          std::chrono::seconds(cfg.GetInt("transaction_timeout_duration_seconds")),
          std::chrono::seconds(cfg.GetInt("transaction_eviction_duration_seconds")),
          std::chrono::seconds(cfg.GetInt("transaction_ticket_interval_seconds"))};
}

std::string GetEnvDefault(std::string_view name, std::string_view fallback) {
  // The name is copied because getenv needs a terminating zero, which a string_view does not
  // promise.
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string(fallback);
}

util::Time StartTime() { return kStartTime; }

bool IsJMXIntegration(std::string_view check_name) {
  // The size must match the list: with fewer names the rest would be empty views, and an empty
  // check name would match them.
  static constexpr std::array<std::string_view, 8> kNames = {"activemq", "activemq_58", "cassandra", "jmx",
                                                             "presto",   "solr",        "tomcat",    "kafka"};
  for (auto n : kNames) {
    if (n == check_name) return true;
  }
  return false;
}

}  // namespace kelvane::config
