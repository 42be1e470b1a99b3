/*
 * Merges a YAML file into a given configuration, then reads the probe's settings from the result.
 * Merge is the way in: it registers the defaults, picks the file, merges it and hands over to
 * load. load corrects bad values and works out which modules turn the probe on, writing what it
 * changes both to the returned Settings and back to the configuration, so that code reading the
 * configuration's keys directly sees the same values.
 */
#include "cmd/deepsense/config/config.h"

#include <fstream>

#include "pkg/config/config.h"
#include "pkg/config/derived.h"
#include "pkg/config/keys.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::deepsense::config {

namespace {

constexpr std::string_view kNS = "deepsense_config";

// Key("enabled") gives "deepsense_config.enabled".
std::string Key(std::string_view name) {
  std::string key;
  key.reserve(kNS.size() + 1 + name.size());
  return key.append(kNS).append(".").append(name);
}

// The product's configuration folder: the parent of the checks'
// configuration folder.
std::string DefaultFolder() {
  std::string confd = kelvane::config::ProductFolderPaths().confd;
  while (confd.size() > 1 && confd.back() == '/') confd.pop_back();
  // "/etc/kelvane/conf.d/" loses its last slash above and is cut here to "/etc/kelvane". With no
  // parent to cut to ("", "/" or "/conf.d") the fixed folder is used.
  const size_t slash = confd.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/etc/kelvane") : confd.substr(0, slash);
}

// Runs after the merge, since it reads the merged values. The order of the module checks matters:
// later ones read keys that earlier ones may have set.
Settings load(kelvane::config::Config& cfg) {
  Settings s;
  s.Enabled = cfg.GetBool(Key("enabled"));
  s.ExternalDeepsense = cfg.GetBool(Key("external"));
  s.SocketAddress = cfg.GetString(Key("deepsense_socket"));
  s.MaxConnsPerMessage = cfg.GetInt(Key("max_conns_per_message"));
  s.LogFile = cfg.GetString(Key("log_file"));
  s.LogLevel = cfg.GetString(Key("log_level"));
  s.DebugPort = cfg.GetInt(Key("debug_port"));
  s.StatsdHost = kelvane::config::GetBindHost();
  s.StatsdPort = cfg.GetInt("zepstatsd_port");

  if (util::Error err = ValidateSocketAddress(s.SocketAddress)) {
    log::Errorf("Could not parse %s.deepsense_socket: %s", kNS, err);
    s.SocketAddress = kDefaultSocketAddress;
    cfg.Set(Key("deepsense_socket"), std::string(kDefaultSocketAddress));
  }
  // Too large a value falls back to the default, not to the maximum: 1001 becomes 600, while 1000
  // is kept.
  if (s.MaxConnsPerMessage > kMaxConnsPerMessage) {
    log::Warn("Overriding the configured connections count per message limit because it exceeds maximum");
    s.MaxConnsPerMessage = kDefaultConnsPerMessage;
    cfg.Set(Key("max_conns_per_message"), kDefaultConnsPerMessage);
  }

  // The network module has three ways in: its own key, the probe enabled while that key is not set
  // at all, or service monitoring. An explicit false blocks the second way but not the third.
  if (cfg.GetBool("network_config.enabled")) {
    log::Info("network_config.enabled detected: enabling deepsense with network module running.");
    s.EnabledModules.insert(kNetworkModule);
  } else if (s.Enabled && !cfg.IsSet("network_config.enabled")) {
    log::Info("network_config not found, but deepsense was enabled, enabling network module by default");
    s.EnabledModules.insert(kNetworkModule);
    cfg.Set("network_config.enabled", true);
  }
  if (!cfg.GetBool("network_config.enabled") && cfg.GetBool("service_monitoring_config.enabled")) {
    log::Info("service_monitoring.enabled detected: enabling deepsense with network module running.");
    s.EnabledModules.insert(kNetworkModule);
  }
  if (cfg.GetBool(Key("enable_tcp_queue_length"))) {
    log::Info("deepsense_config.enable_tcp_queue_length detected, will enable deepsense with TCP queue length check");
    s.EnabledModules.insert(kTCPQueueLengthModule);
  }
  if (cfg.GetBool(Key("enable_oom_kill"))) {
    log::Info("deepsense_config.enable_oom_kill detected, will enable deepsense with OOM Kill check");
    s.EnabledModules.insert(kOOMKillModule);
  }
  if (cfg.GetBool("runtime_security_config.enabled") || cfg.GetBool("runtime_security_config.fim_enabled")) {
    log::Info("runtime_security_config.enabled or runtime_security_config.fim_enabled detected, enabling deepsense");
    s.EnabledModules.insert(kSecurityRuntimeModule);
  }
  if (cfg.GetBool(Key("process_config.enabled"))) {
    log::Info("process_config.enabled detected, enabling deepsense");
    s.EnabledModules.insert(kProcessModule);
  }
  // Must stay after every insertion above. Because Enabled is raised only here, a module such as
  // the OOM kill check does not bring in the network module by default.
  if (!s.EnabledModules.empty()) {
    s.Enabled = true;
    cfg.Set(Key("enabled"), true);
  }
  return s;
}

}  // namespace

util::Error ValidateSocketAddress(std::string_view address) {
  const util::Error bad("socket address must be of the form 'host:port'");
  // The last colon splits host from port. "::1:3333" leaves the host "::1", refused for its bare
  // colons, while "[::1]:3333" passes. The port's text is not looked at.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad;
  std::string_view host = address.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return bad;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos || host.find(']') != std::string_view::npos) {
    return bad;  // an IPv6 host needs brackets
  }
  // Catches a bracket left inside the host, as in "a[b:1" or "[[::1]:80".
  if (host.find('[') != std::string_view::npos) return bad;
  return {};
}

std::string ConfigFilePath(std::string_view path) {
  if (path.empty()) return DefaultFolder() + "/deepsense.yaml";
  if (path.ends_with(".yaml")) return std::string(path);
  return std::string(path) + "/deepsense.yaml";
}

std::expected<Settings, util::Error> Merge(std::string_view path, kelvane::config::Config& cfg) {
  // Comes before the merge and before load, which runs even when there is no file to merge.
  kelvane::config::InitDeepsenseConfig(cfg);
  const std::string file = ConfigFilePath(path);
  std::ifstream in(file);
  if (!in) {
    log::Infof("no config exists at %s, ignoring...", file);
  } else if (cfg.SetConfigType("yaml"); util::Error err = cfg.MergeConfig(in)) {
    return std::unexpected(util::Errorf("error merging deepsense config file: %s", err));
  }
  return load(cfg);
}

std::expected<Settings, util::Error> Merge(std::string_view path) { return Merge(path, kelvane::config::Global()); }

}  // namespace kelvane::deepsense::config
