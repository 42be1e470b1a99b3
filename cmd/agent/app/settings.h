// The runtime settings of the running agent: a few settings that can be
// read and changed without a restart, in a process-wide registry.
//
//   if (auto err = initRuntimeSettings()) log::Warnf("Can't initiliaze the runtime settings: %v", err);
//   SetRuntimeSetting("log_level", std::string("debug"));
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "pkg/config/config.h"
#include "pkg/util/error.h"
#include "pkg/util/profiling/profiling.h"

namespace kelvane::zepstatsd {
class Server;
}  // namespace kelvane::zepstatsd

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
// runtime_mutex_profile_fraction, runtime_block_profile_rate,
// zepstatsd_stats, zepstatsd_capture_duration, log_payloads,
// internal_profiling_goroutines, internal_profiling. The first error is
// returned and the later settings are not registered. `statsd` gives the
// running statsd server, or nullptr ("zepstatsd is not running").
util::Error initRuntimeSettings(config::Config& cfg, std::function<zepstatsd::Server*()> statsd = nullptr);

// What internal_profiling true starts the profiler with: the intake
// (internal_profiling.profile_zr_url, else "https://intake.profile." +
// site + "/v1/input"), env, service "zephrel-agent", a 5-minute period,
// the current sampling rates, the goroutine switch, "version:" + version.
profiling::Settings ProfilerSettings(const config::Config& cfg);

}  // namespace kelvane::agent::app
