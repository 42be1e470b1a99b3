// Loading `AgentConfig`: the legacy INI file (sections "Main" and
// "process.config"), the taskwatch keys of "kelvane.yaml" and the
// environment, in that order; later sources override earlier ones.
//
//   auto ini = config::NewIfExists("/etc/kelvane/kelvane.conf");      // absent file: nullopt
//   auto yaml = config::NewYamlIfExists("/etc/kelvane/kelvane.yaml");  // error: bad YAML
//   auto cfg = config::NewAgentConfig(ini ? &**ini : nullptr, yaml->get(), nullptr, {});
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/taskwatch/config/config.h"
#include "pkg/util/error.h"
#include "pkg/util/yaml.h"

namespace kelvane::taskwatch::config {
// The shared toolkit, not taskwatch's own utilities (taskwatch::util).
namespace util = ::kelvane::util;

// An INI file: "[section]" lines, "key = value" or "key: value" lines,
// comments starting with ";" or "#".
class IniFile {
 public:
  [[nodiscard]] static std::expected<IniFile, util::Error> Parse(std::string_view text);

  bool HasSection(std::string_view section) const;
  // Error "missing `%s` value in [%s] section" when absent.
  [[nodiscard]] std::expected<std::string, util::Error> Get(std::string_view section, std::string_view key) const;
  std::string GetDefault(std::string_view section, std::string_view key, std::string_view def) const;
  [[nodiscard]] std::expected<int64_t, util::Error> GetInt(std::string_view section, std::string_view key) const;
  int64_t GetIntDefault(std::string_view section, std::string_view key, int64_t def) const;
  bool GetBool(std::string_view section, std::string_view key, bool def) const;
  [[nodiscard]] std::expected<std::vector<std::string>, util::Error> GetStrArray(std::string_view section,
                                                                               std::string_view key,
                                                                               std::string_view sep) const;

 private:
  std::optional<std::string> Find(std::string_view section, std::string_view key) const;
  std::vector<std::pair<std::string, std::map<std::string, std::string, std::less<>>>> sections_;
};

// Nothing when the file does not exist; an error when it cannot be read or parsed.
[[nodiscard]] std::expected<std::optional<IniFile>, util::Error> NewIfExists(const std::string& path);

// Nothing for an empty or missing path; "read error: %s" or "parse error: %s".
[[nodiscard]] std::expected<std::unique_ptr<util::YamlNode>, util::Error> NewYamlIfExists(const std::string& path);

struct LoadOptions {
  // The environment; default: the process's.
  std::function<std::string(std::string_view)> env;
  // The host name when the configuration names none; default: the agent
  // module's resolution, then the `agent hostname` command (10 s at most),
  // then the operating system's name.
  std::function<std::string(const AgentConfig&)> hostname;
  // Set up the logger from the result (off in tests).
  bool setupLogger = true;
  // The agent module's process endpoint (`process_config.process_kel_url`
  // or the site's intake), when it names one.
  std::string agentProcessURL;
  // The agent module's `log_level` and `zepstatsd_port`, applied whenever
  // the main YAML file is read; unset: the file's values or the defaults.
  std::optional<std::string> agentLogLevel;
  std::optional<int> agentStatsdPort;
  // The agent module's `api_key` once its secrets were resolved: it takes
  // the place of the main YAML file's when that is a secret handle
  // ("ENC[...]"), which is never a key to send.
  std::optional<std::string> agentAPIKey;
};

[[nodiscard]] std::expected<AgentConfig, util::Error> NewAgentConfig(const IniFile* ini, const util::YamlNode* yaml,
                                                                     const util::YamlNode* network,
                                                                     const LoadOptions& opts);

// The host name from the `agent hostname` command (or the older
// interpreter's script), killed after `limit`; the operating system's name
// when that fails or prints nothing.
std::string HostnameFallback(const AgentConfig& cfg, util::Duration limit);

// The six numbers of the process blacklist's inclusions; 0 leaves a setting.
struct BlacklistInclusions {
  int topCPU = 0;
  int topIORead = 0;
  int topIOWrite = 0;
  int topMemory = 0;
  int cpuThreshold = 0;
  int64_t memoryThreshold = 0;  // bytes
};

// An empty `patterns` keeps the current blacklist ("Using default processes
// blacklist %v"); otherwise the ones that compile replace it. Each non-zero
// inclusion is stored.
void SetProcessBlacklist(AgentConfig& c, const std::vector<std::string>& patterns, const BlacklistInclusions& in);

// "true", "yes", "1" in any case.
bool IsAffirmative(std::string_view v);

}  // namespace kelvane::taskwatch::config
