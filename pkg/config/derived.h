// Settings derived from several keys or checked before use, and the
// overrides applied at the end of every load.
//
//   config::AddOverride("cmd_port", 0);                 // wins after the next load
//   config::AddOverrideFunc([](Config& c) { ... });     // runs at the end of every load
//   std::string host = config::GetBindHost();
//
// Getters without a Config read the process-wide one (config::Global()).
// Overrides are recorded and applied on the start-up path, one task at a
// time; they are never removed.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/util/clock.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"

namespace kelvane::config {

// ---- Overrides ---------------------------------------------------------------

// Records `value` for `key`; recording a key again replaces its value.
void AddOverride(std::string_view key, Value value);
void AddOverrides(const std::map<std::string, Value>& values);
// Appends a function that every load runs on the configuration.
void AddOverrideFunc(std::function<void(Config&)> fn);
// Sets every recorded value with Set (the layer that wins over all others).
void applyOverrideVars(Config& cfg);
// Runs every recorded function in order; the first is applyOverrideVars.
void applyOverrideFuncs(Config& cfg);
// Forgets every override and function but the first (tests only).
void ResetOverridesForTest();

// ---- Derived settings -----------------------------------------------------------

// `ipc_address` when it is "localhost" or a loopback address; otherwise
// "ipc_address was set to an invalid IP address: %s" or "ipc_address was
// set to a non-loopback IP address: %s".
[[nodiscard]] std::expected<std::string, util::Error> GetIPCAddress();
[[nodiscard]] std::expected<std::string, util::Error> GetIPCAddress(const Config& cfg);

// One entry of `config_providers`.
struct ConfigurationProviders {
  std::string Name;
  bool Polling = false;
  std::string PollInterval;
  std::string TemplateURL;
  std::string TemplateDir;
  std::string Username;
  std::string Password;
  std::string CAFile;
  std::string CAPath;
  std::string CertFile;
  std::string KeyFile;
  std::string Token;
  int64_t GraceTimeSeconds = 0;

  template <class F>
  void DecodeFields(F& f) {
    f("name", Name);
    f("polling", Polling);
    f("poll_interval", PollInterval);
    f("template_url", TemplateURL);
    f("template_dir", TemplateDir);
    f("username", Username);
    f("password", Password);
    f("ca_file", CAFile);
    f("ca_path", CAPath);
    f("cert_file", CertFile);
    f("key_file", KeyFile);
    f("token", Token);
    f("grace_time_seconds", GraceTimeSeconds);
  }
};

// Whether the agent runs as a cluster-check runner: `clc_runner_enabled`
// and every configured provider is "clusterchecks".
bool IsCLCRunner();
bool IsCLCRunner(Config& cfg);

// The host local listeners bind to: `bind_host`, or "localhost" when the
// key is unset or empty (an empty host would mean every interface).
std::string GetBindHost();
std::string GetBindHost(const Config& cfg);

// The valid entries of `host_aliases`, in order; invalid ones are logged
// and left out.
std::vector<std::string> getValidHostAliasesWithConfig(const Config& cfg);
std::vector<std::string> GetValidHostAliases();

// No error when `name` may serve as the host name (always, when
// `skip_hostname_validation` is on).
util::Error ValidHostname(std::string_view name);
util::Error ValidHostname(const Config& cfg, std::string_view name);

// `tags`, then `extra_tags`, then (when asked) `zepstatsd_tags`.
std::vector<std::string> GetConfiguredTags(bool include_zepstatsd);
std::vector<std::string> GetConfiguredTags(const Config& cfg, bool include_zepstatsd);

// Whether the metadata service of `provider` may be queried.
bool IsCloudProviderEnabled(std::string_view provider);
bool IsCloudProviderEnabled(const Config& cfg, std::string_view provider);

// The folder of the configuration file in use; "." when there is none.
std::string FileUsedDir();
std::string FileUsedDir(Config& cfg);

// False only when the path is known not to exist; other failures of the
// query (access denied) count as existing.
bool pathExists(std::string_view path);

// `batcher_capacity` when set, else 10000.
int64_t GetMaxCapacity();
int64_t GetMaxCapacity(const Config& cfg);

// Queue size, transaction timeout, eviction duration, tick interval.
std::tuple<int64_t, util::Duration, util::Duration, util::Duration> GetTxManagerConfig();
std::tuple<int64_t, util::Duration, util::Duration, util::Duration> GetTxManagerConfig(const Config& cfg);

// The variable's value when present (even empty), else `fallback`.
std::string GetEnvDefault(std::string_view name, std::string_view fallback);

// The wall-clock time at which the package was initialised.
util::Time StartTime();

// The integrations run by the Java fetcher.
bool IsJMXIntegration(std::string_view check_name);

}  // namespace kelvane::config
