// The settings of the sibling `deepsense` probe as the agent sees them:
// "deepsense.yaml" merged into the agent's configuration, then a few
// values checked and derived (the API address, the connections-per-message
// bound, the modules that turn the probe on).
//
//   auto s = deepsense::config::Merge(Globals().deepsenseConfPath);   // folder, file or ""
//   if (!s) log::Infof("Deepsense config not found, disabling ...: %v", s.error());
//   bool on = config::Global().GetBool("deepsense_config.enabled");
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::config {
class Config;
}

namespace kelvane::deepsense::config {

inline constexpr const char* kNetworkModule = "wirelook";
inline constexpr const char* kTCPQueueLengthModule = "tcp_queue_length_tracer";
inline constexpr const char* kOOMKillModule = "oom_kill_probe";
inline constexpr const char* kSecurityRuntimeModule = "security_runtime";
inline constexpr const char* kProcessModule = "process";

inline constexpr const char* kDefaultSocketAddress = "localhost:3333";
inline constexpr int64_t kMaxConnsPerMessage = 1000;
inline constexpr int64_t kDefaultConnsPerMessage = 600;

struct Settings {
  bool Enabled = false;
  std::set<std::string> EnabledModules;
  bool ExternalDeepsense = false;
  std::string SocketAddress;
  int64_t MaxConnsPerMessage = 0;
  std::string LogFile;
  std::string LogLevel;
  int64_t DebugPort = 0;
  std::string StatsdHost;
  int64_t StatsdPort = 0;
};

// Merges "deepsense.yaml" (in the folder `path`, or `path` itself when it
// ends in ".yaml", or in the default folder when empty) into `cfg` and
// loads the settings. A missing file is no error; bad YAML is
// "error merging deepsense config file: %s".
[[nodiscard]] std::expected<Settings, util::Error> Merge(std::string_view path, kelvane::config::Config& cfg);
[[nodiscard]] std::expected<Settings, util::Error> Merge(std::string_view path);

// "host:port", either part possibly empty, an IPv6 host in brackets; else
// "socket address must be of the form 'host:port'".
util::Error ValidateSocketAddress(std::string_view address);

// The file Merge reads for `path`.
std::string ConfigFilePath(std::string_view path);

}  // namespace kelvane::deepsense::config
