// The runtime settings of the running agent: a few settings that can be
// read and changed without a restart, in a process-wide registry.
//
//   if (auto err = initRuntimeSettings()) log::Warnf("Can't initiliaze the runtime settings: %v", err);
//   SetRuntimeSetting("log_level", std::string("debug"));
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "pkg/config/config.h"
#include "pkg/util/error.h"

namespace kelvane::agent::app {

using SettingValue = std::variant<bool, int64_t, std::string>;

class RuntimeSetting {
 public:
  virtual ~RuntimeSetting() = default;
  virtual std::string Name() const = 0;
  virtual std::string Description() const = 0;
  virtual bool Hidden() const = 0;
  [[nodiscard]] virtual std::expected<SettingValue, util::Error> Get() const = 0;
  virtual util::Error Set(const SettingValue& v) = 0;
};

// "duplicated settings detected" when the name is taken.
util::Error RegisterRuntimeSetting(std::shared_ptr<RuntimeSetting> s);
// "setting %s not found", or the setting's refusal.
util::Error SetRuntimeSetting(const std::string& name, const SettingValue& v);
[[nodiscard]] std::expected<SettingValue, util::Error> GetRuntimeSetting(const std::string& name);
std::map<std::string, std::shared_ptr<RuntimeSetting>> RuntimeSettings();
// Empties the registry (tests only).
void ResetRuntimeSettingsForTest();

// A boolean as it is; the texts "true" and "false"; else
// "GetBool: bad parameter value provided: %v".
[[nodiscard]] std::expected<bool, util::Error> GetBool(const SettingValue& v);
// An integer as it is, or its decimal text.
[[nodiscard]] std::expected<int64_t, util::Error> GetInt(const SettingValue& v);

// Registers the settings of the agent in order: log_level,
// runtime_mutex_profile_fraction, runtime_block_profile_rate, log_payloads,
// internal_profiling_goroutines, internal_profiling. The first error is
// returned and the later settings are not registered.
util::Error initRuntimeSettings(config::Config& cfg);

}  // namespace kelvane::agent::app
