// Registration of every configuration key: its default, its type (the type
// of the default) and the environment variables that can set it.
//
// The keys live in one data table (keys_table.inc), in registration order:
// 48 fixed steps for `InitConfig`, the deepsense keys registered on demand by
// `InitDeepsenseConfig`, and the 17 keys of the logs-like sender family that
// `bindEnvAndSetLogsConfigKeys` registers under a prefix. The few defaults
// that depend on the host (folders, container paths, environment variables)
// are computed when the registration runs.
//
//   auto cfg = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
//   config::InitConfig(*cfg);
//   cfg->GetInt("cmd_port");  // 5001
//
// The process-wide object is `config::Global()`.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cascara/value.h"
#include "pkg/config/config.h"
#include "pkg/util/error.h"

namespace kelvane::config {

// ---- The key table ---------------------------------------------------------

// How a row registers its key.
enum class KeyReg : uint8_t {
  Default,             // BindEnvAndSetDefault (explicit names when given)
  Bound,               // BindEnv, no default (explicit names when given)
  BoundEmpty,          // BindEnv with the one name "": known, never read
  Known,               // SetKnown; a name ending in ".*" covers its prefix
  DefaultOnly,         // SetDefault, no environment binding
  ConditionalDefault,  // default only when the host calls for one, then bound
  LogsFamily,          // the 17 sender keys under the prefix in `key`
  VectorOptions,       // "vector.<kind>.enabled" and "vector.<kind>.url"
};

// The type of a key as the tables give it (for bound keys without a
// default: the type its readers ask for, or None).
enum class KeyType : uint8_t { None, Bool, Int, Float, Text, List, Map, MapOfLists, Duration };

// Computed defaults and environment converters attached to a row.
enum class KeyHook : uint8_t {
  NoHook,
  SkipSSLValidation,  // default from KEL_SKIP_SSL_VALIDATION
  ConfdFolder,        // the configuration folder
  ChecksdFolder,      // the additional checks folder
  RunFolder,          // the run folder
  CheckStateRoot,     // run_path of the process-wide object
  SecretOutputMax,    // the secrets backend's current output limit
  ProcfsPath,         // container paths (conditional defaults)
  ContainerProcRoot,
  ContainerCgroupRoot,
  KubeletHost,        // default from KEL_KUBERNETES_KUBELET_HOST
  GuardpostLog,       // the guardpost log file
  DeepsenseLog,       // the deepsense log file
  TaskwatchOverride,  // ZR_TASKWATCH_ENABLED becomes an override
  PrometheusChecks,   // converters of environment texts
  MapperProfiles,
  HttpReplaceRules,
  IgnoreResources,
  FilterTags,
  ReplaceTags,
  AnalyzedSpans,
};

// Pseudo steps of the rows that InitConfig does not register directly.
inline constexpr int kDeepsenseStep = 100;
inline constexpr int kLogsFamilyStep = 101;

struct KeyRow {
  int step;
  KeyReg reg;
  std::string_view key;
  KeyType type = KeyType::None;
  cascara::Value def{};
  std::string_view unit{};  // the unit readers take an integer in
  std::vector<std::string> env{};
  KeyHook hook = KeyHook::NoHook;
};

// The table as written, rows in registration order.
const std::vector<KeyRow>& KeyTable();

// One registration as InitConfig / InitDeepsenseConfig perform it, with the
// family and vector rows expanded. `def` is the table's default (computed
// defaults show the table's placeholder).
struct KeyEntry {
  int step;
  KeyReg reg;
  std::string key;
  KeyType type;
  cascara::Value def;
  std::vector<std::string> env;
  KeyHook hook;
};
// Every entry of InitConfig's 48 steps, in order.
std::vector<KeyEntry> CoreKeyEntries();
// The entries of InitDeepsenseConfig, in order.
std::vector<KeyEntry> DeepsenseKeyEntries();

// ---- Host facts read while registering --------------------------------------

// The five folder texts that become defaults.
struct ProductPaths {
  std::string confd;
  std::string checksd;
  std::string run;
  std::string guardpostLog;
  std::string deepsenseLog;
};

// What a file-system query found.
enum class PathState { Exists, NotExist, OtherError };

// The environment of a registration; InitConfig uses the process's.
struct KeyEnvironment {
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::function<void(const std::string&, const std::string&)> setenv;
  std::function<PathState(const std::string&)> stat;
  ProductPaths paths;
  // The object `check_state_root_path` takes `run_path` from; when null,
  // the object being filled.
  const Config* processWide = nullptr;
  // The secrets backend's output limit at the time of registration.
  int64_t secretOutputMaxSize = 1048576;
  // Receives `process_config.enabled` from ZR_TASKWATCH_ENABLED.
  std::function<void(const std::string& key, const cascara::Value&)> addOverride;
};

// The folders of the product "Kelvane Agent", computed once: from the
// registry when it holds the product's folder; when the program-data folder
// cannot be determined, an event-log warning (0x8000000F, source
// "KelvaneAgent") and the fallback layout.
const ProductPaths& ProductFolderPaths();
// The product folders from a program-data lookup result (testable form).
ProductPaths ComputeProductPaths(const std::expected<std::string, util::Error>& program_data,
                                 const std::function<void(uint32_t, std::string_view)>& event_log);

// The process's environment, file system and folders.
KeyEnvironment ProcessKeyEnvironment();

// Where `process_config.enabled` from ZR_TASKWATCH_ENABLED is recorded;
// the derived-settings code installs its AddOverride here. Until then the
// value waits and is handed over at installation.
void SetOverrideSink(std::function<void(const std::string& key, const cascara::Value&)> sink);

// ---- Registration -----------------------------------------------------------

// Registers every key of the 48 steps on `cfg`.
void InitConfig(Config& cfg);
void InitConfig(Config& cfg, const KeyEnvironment& env);

// The process-wide Config: "kelvane", prefix "KEL", "." as "_", every key
// registered. Created on first use. The reference stays valid for the whole
// process; it forwards every operation to the current configuration, which
// NewConfigConverter (converter.h) may replace.
Config& Global();
// The configuration Global() forwards to right now.
std::shared_ptr<Config> CurrentGlobal();
// Makes `cfg` the configuration Global() forwards to and returns the one it
// replaces; a null `cfg` changes nothing and returns null.
std::shared_ptr<Config> ReplaceGlobal(std::shared_ptr<Config> cfg);

// The sub-registrations of InitConfig.
void bindEnvAndSetLogsConfigKeys(Config& cfg, std::string_view prefix);
using DataType = std::string_view;
inline constexpr DataType kMetrics = "metrics";
void bindVectorOptions(Config& cfg, DataType kind);
void setupAPM(Config& cfg);
void setupVizSec(Config& cfg);
void SetupOTLP(Config& cfg);

// Deepsense keys, registered once per Config.
void InitDeepsenseConfig(Config& cfg);
void InitDeepsenseConfig(Config& cfg, const KeyEnvironment& env);
bool isDeepsenseConfigInit(Config& cfg);

// Adjustments the load applies after reading the file.
// Switches tracemalloc off when python_version is "2"; true when it did.
bool setTracemallocEnabled(Config& cfg);
// One check runner while tracemalloc is on.
void setNumWorkers(Config& cfg);

// ---- Readers and converters -------------------------------------------------

// The URL of the vector endpoint for the payload kind, empty when disabled.
[[nodiscard]] std::expected<std::string, util::Error> GetVectorURL(DataType kind);
[[nodiscard]] std::expected<std::string, util::Error> GetVectorURL(const Config& cfg, DataType kind);

struct MetricMapping {
  std::string Match;
  std::string MatchType;
  std::string Name;
  std::map<std::string, std::string> Tags;
  template <class F>
  void DecodeFields(F& f) {
    f("match", Match);
    f("match_type", MatchType);
    f("name", Name);
    f("tags", Tags);
  }
};

struct MappingProfile {
  std::string Name;
  std::string Prefix;
  std::vector<MetricMapping> Mappings;
  template <class F>
  void DecodeFields(F& f) {
    f("name", Name);
    f("prefix", Prefix);
    f("mappings", Mappings);
  }
};

// The statsd mapper profiles; empty when the key is not set.
[[nodiscard]] std::expected<std::vector<MappingProfile>, util::Error> getZepstatsdMappingProfilesConfig(Config& cfg);

// One record of comma-separated values (first line only, leading blanks of
// fields trimmed, lax quotes). An empty text fails with "EOF".
[[nodiscard]] std::expected<std::vector<std::string>, util::Error> splitCSVString(std::string_view s, char sep);
// One entry of the analyzed spans: "service|operation=rate".
struct NameAndRate {
  std::string name;
  double rate = 0;
};
[[nodiscard]] std::expected<NameAndRate, util::Error> parseNameAndRate(std::string_view token);
[[nodiscard]] std::expected<std::map<std::string, double>, util::Error> parseAnalyzedSpans(std::string_view s);

// The environment converters, as registered on the keys.
cascara::Value ConvertPrometheusChecks(const std::string& text);
cascara::Value ConvertMapperProfiles(const std::string& text);
cascara::Value ConvertHttpReplaceRules(const std::string& text);
cascara::Value ConvertIgnoreResources(const std::string& text);
cascara::Value ConvertFilterTags(const std::string& text);
cascara::Value ConvertReplaceTags(const std::string& text);
cascara::Value ConvertAnalyzedSpans(const std::string& text);

}  // namespace kelvane::config
