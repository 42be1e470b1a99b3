/*
 * Keeps a process-wide registry of named settings and defines the ones the agent puts in it.
 * initRuntimeSettings builds them around one config object and registers them; SetRuntimeSetting
 * and GetRuntimeSetting find a setting by name under the registry's mutex and call it after the
 * mutex is released. A setting checks the value, applies it to the logger, the profiler or the
 * statsd server where it has such a target, and writes it to the config last, so a refused value
 * leaves the config as it was. Settings hold the config by reference, so it must outlive their
 * use.
 */
#include "cmd/agent/app/settings.h"

#include <charconv>
#include <mutex>

#include "pkg/util/ascii.h"
#include "pkg/config/setup_logger.h"
#include "pkg/util/log/log.h"
#include "pkg/util/profiling/profiling.h"
#include "pkg/util/strfmt.h"
#include "pkg/config/endpoints.h"
#include "pkg/util/duration.h"
#include "pkg/version/version.h"
#include "pkg/zepstatsd/server.h"

namespace kelvane::agent::app {
namespace {

// mu guards the map only, not the settings in it. Shared ownership keeps a setting alive for a
// caller that still uses it after the registry was emptied.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<RuntimeSetting>> settings;
};
Registry& R() {
  // Built on the first call, which C++ makes thread-safe, so the registry does not depend on the
  // order in which static objects are initialized.
  static Registry r;
  return r;
}

// The final std::get cannot meet a bool or an integer, since both have returned by then.
std::string Text(const SettingValue& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return std::get<std::string>(v);
}

class LogLevelRuntimeSetting final : public RuntimeSetting {
 public:
  // The key only chooses where Set stores the level. Name stays "log_level", so two instances with
  // different keys still collide in the registry.
  explicit LogLevelRuntimeSetting(config::Config& cfg, std::string key = "")
      : cfg_(cfg), key_(key.empty() ? "log_level" : std::move(key)) {}
  std::string Name() const override { return "log_level"; }
  std::string Description() const override {
    return "Set/get the log level, valid values are: trace, debug, info, warn, error, critical and off";
  }
  bool Hidden() const override { return false; }
  std::expected<SettingValue, util::Error> Get() const override {
    // Read from the logger and not from the config, so the answer is the level in effect.
    auto level = log::GetLogLevel();
    if (!level) return std::unexpected(level.error());
    return SettingValue(std::string(log::LevelName(*level)));
  }
  util::Error Set(const SettingValue& v) override {
    const std::string* level = std::get_if<std::string>(&v);
    // Only text can name a level; the integer 7 gives "unknown log level: 7".
    if (level == nullptr) return util::Errorf("unknown log level: %v", Text(v));
    // The logger decides whether the level is valid, so it goes first.
    if (util::Error err = config::ChangeLogLevel(*level)) return err;
    cfg_.Set(key_, *level);
    return {};
  }

 private:
  config::Config& cfg_;
  std::string key_;
};

// Serves both sampling rates: mutex_ picks the profiler functions and the description, while name
// and key come from the caller. Get asks the profiler, not the config.
class ProfileRateSetting final : public RuntimeSetting {
 public:
  ProfileRateSetting(config::Config& cfg, std::string name, std::string key, bool mutex)
      : cfg_(cfg), name_(std::move(name)), key_(std::move(key)), mutex_(mutex) {}
  std::string Name() const override { return name_; }
  std::string Description() const override {
    return mutex_ ? "This setting controls the fraction of mutex contention events that are reported in the internal "
                    "mutex profile"
                  : "This setting controls the fraction of blocking events that are reported in the internal block "
                    "profile";
  }
  bool Hidden() const override { return true; }
  std::expected<SettingValue, util::Error> Get() const override {
    return SettingValue(mutex_ ? profiling::GetMutexProfileFraction() : profiling::GetBlockProfileRate());
  }
  util::Error Set(const SettingValue& v) override {
    auto rate = GetInt(v);
    if (!rate) return rate.error();
    // Taken before the change, because the check at the end needs to know whether sampling was
    // off.
    const int64_t before = mutex_ ? profiling::GetMutexProfileFraction() : profiling::GetBlockProfileRate();
    if (mutex_) {
      profiling::SetMutexProfileFraction(*rate);
    } else {
      profiling::SetBlockProfileRate(*rate);
    }
    cfg_.Set(key_, *rate);
    // Here the error is a notice: the rate is already set and stored. Going from 0 to 10 while the
    // profiler runs returns it, going from 5 to 10 does not.
    if (profiling::IsRunning() && before == 0 && *rate > 0) {
      return util::Errorf("%s was 0: restart the internal profiling for the new rate to apply", name_);
    }
    return {};
  }

 private:
  config::Config& cfg_;
  std::string name_;
  std::string key_;
  bool mutex_;
};

// Has no target besides the config: Set stores the value under key_, and it takes effect wherever
// that key is read.
class BoolSetting final : public RuntimeSetting {
 public:
  // `errorPrefix`, when set, names the setting in front of a bad value's error.
  BoolSetting(config::Config& cfg, std::string name, std::string key, std::string description,
              std::string errorPrefix = {})
      : cfg_(cfg),
        name_(std::move(name)),
        key_(std::move(key)),
        description_(std::move(description)),
        errorPrefix_(std::move(errorPrefix)) {}
  std::string Name() const override { return name_; }
  std::string Description() const override { return description_; }
  bool Hidden() const override { return true; }
  std::expected<SettingValue, util::Error> Get() const override { return SettingValue(cfg_.GetBool(key_)); }
  util::Error Set(const SettingValue& v) override {
    auto b = GetBool(v);
    // For log_payloads the text "maybe" gives "LogPayloadsRuntimeSetting: GetBool: bad parameter
    // value provided: maybe"; without a prefix the error starts at "GetBool".
    if (!b) return errorPrefix_.empty() ? b.error() : util::Errorf("%s: %v", errorPrefix_, b.error());
    cfg_.Set(key_, *b);
    return {};
  }

 private:
  config::Config& cfg_;
  std::string name_;
  std::string key_;
  std::string description_;
  std::string errorPrefix_;
};

class ProfilingRuntimeSetting final : public RuntimeSetting {
 public:
  ProfilingRuntimeSetting(config::Config& cfg, std::string name) : cfg_(cfg), name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  std::string Description() const override {
    return "Enable/disable profiling on the agent, valid values are: true, false, restart";
  }
  bool Hidden() const override { return true; }
  std::expected<SettingValue, util::Error> Get() const override {
    return SettingValue(cfg_.GetBool("internal_profiling.enabled"));
  }
  util::Error Set(const SettingValue& v) override {
    // "restart", in any case, is a stop and then a start: when the start
    // fails, profiling reads as off, as it is.
    if (const auto* s = std::get_if<std::string>(&v); s != nullptr && util::AsciiLower(*s) == "restart") {
      if (util::Error err = Set(SettingValue(false))) return err;
      return Set(SettingValue(true));
    }
    auto b = GetBool(v);
    if (!b) return util::Errorf("Unsupported type for profile runtime setting: %v", b.error());
    const bool start = *b;
    if (!start) {
      profiling::Stop();
      cfg_.Set("internal_profiling.enabled", false);
      return {};
    }
    // The settings are built anew at each start, so a changed goroutine switch or sampling rate is
    // picked up by a "restart". The config says true only once the start has succeeded.
    if (util::Error err = profiling::Start(ProfilerSettings(cfg_))) return err;
    cfg_.Set("internal_profiling.enabled", true);
    return {};
  }

 private:
  config::Config& cfg_;
  std::string name_;
};

// Switches the statsd server's per-metric debug statistics.
class ZsdStatsRuntimeSetting final : public RuntimeSetting {
 public:
  ZsdStatsRuntimeSetting(config::Config& cfg, std::function<zepstatsd::Server*()> statsd)
      : cfg_(cfg), statsd_(std::move(statsd)) {}
  std::string Name() const override { return "zepstatsd_stats"; }
  std::string Description() const override {
    return "Enable/disable the zepstatsd debug stats. Possible values: true, false";
  }
  bool Hidden() const override { return false; }
  std::expected<SettingValue, util::Error> Get() const override {
    // The server is looked up on each call and not kept, so the setting can be registered before
    // the server exists. An empty function counts as no server.
    zepstatsd::Server* s = statsd_ ? statsd_() : nullptr;
    if (s == nullptr) return std::unexpected(util::Error(kNoStatsd));
    return SettingValue(s->MetricsStatsEnabled());
  }
  util::Error Set(const SettingValue& v) override {
    // The value is checked before the server, so a bad value is reported as such even when no
    // server runs.
    auto b = GetBool(v);
    if (!b) return util::Errorf("ZsdStatsRuntimeSetting: %v", b.error());
    zepstatsd::Server* s = statsd_ ? statsd_() : nullptr;
    if (s == nullptr) return util::Error(kNoStatsd);
    if (*b) {
      s->EnableMetricsStats();
    } else {
      s->DisableMetricsStats();
    }
    cfg_.Set("zepstatsd_metrics_stats_enable", *b);
    return {};
  }

 private:
  static constexpr const char* kNoStatsd = "zepstatsd is not running";
  config::Config& cfg_;
  std::function<zepstatsd::Server*()> statsd_;
};

// Checks a capture duration; nothing is stored.
class ZsdCaptureDurationRuntimeSetting final : public RuntimeSetting {
 public:
  std::string Name() const override { return "zepstatsd_capture_duration"; }
  std::string Description() const override {
    return "Enable/disable zepstatsd traffic captures. Possible values are: start, stop";
  }
  bool Hidden() const override { return false; }
  std::expected<SettingValue, util::Error> Get() const override { return SettingValue(int64_t{0}); }
  util::Error Set(const SettingValue& v) override {
    // Text is the only accepted type; a boolean or an integer gives
    // "zepstatsd_capture_duration.Set: Invalid data type".
    const auto* text = std::get_if<std::string>(&v);
    if (text == nullptr) return util::Errorf("%s.Set: Invalid data type", Name());
    if (auto d = util::ParseDuration(*text); !d) return util::Errorf("Unsupported type for %s: %v", Name(), d.error());
    return {};
  }
};

}  // namespace

profiling::Settings ProfilerSettings(const config::Config& cfg) {
  profiling::Settings s;
  // A configured URL is used whole, and site is then not consulted. Otherwise the URL is built
  // from site, or from the default site when that is empty too.
  s.Site = cfg.GetString("internal_profiling.profile_zr_url");
  if (s.Site.empty()) {
    std::string site = cfg.GetString("site");
    if (site.empty()) site = std::string(config::kDefaultSite);
    s.Site = "https://intake.profile." + site + "/v1/input";
  }
  s.Env = cfg.GetString("env");
  s.Service = "zephrel-agent";
  s.Period = std::chrono::minutes(5);
  s.CPUDuration = util::Duration(0);
  // Both rates come from the profiler, so a change made through ProfileRateSetting carries over
  // into the next start.
  s.MutexProfileFraction = profiling::GetMutexProfileFraction();
  s.BlockProfileRate = profiling::GetBlockProfileRate();
  s.WithGoroutineProfile = cfg.GetBool("internal_profiling.enable_goroutine_stacktraces");
  // The build version is the fallback for when version::Agent() gives no result.
  std::string v = version::BuildVersion;
  if (auto ver = version::Agent()) v = ver->String();
  s.Tags = std::vector<std::string>{"version:" + v};
  return s;
}

util::Error RegisterRuntimeSetting(std::shared_ptr<RuntimeSetting> s) {
  std::lock_guard lock(R().mu);
  // emplace leaves an existing entry alone, so on a duplicate the first setting stays in force.
  if (!R().settings.emplace(s->Name(), s).second) return util::Error("duplicated settings detected");
  return {};
}

util::Error SetRuntimeSetting(const std::string& name, const SettingValue& v) {
  std::shared_ptr<RuntimeSetting> s;
  {
    // Only the lookup is locked. Set runs afterwards on the copied pointer, so a slow profiler
    // start does not block other lookups, and a setting may use the registry without deadlocking
    // on the non-recursive mutex. Two calls for one setting can therefore overlap.
    std::lock_guard lock(R().mu);
    auto it = R().settings.find(name);
    if (it == R().settings.end()) return util::Errorf("setting %s not found", name);
    s = it->second;
  }
  return s->Set(v);
}

std::expected<SettingValue, util::Error> GetRuntimeSetting(const std::string& name) {
  std::shared_ptr<RuntimeSetting> s;
  {
    // Locked for the lookup only, as in SetRuntimeSetting.
    std::lock_guard lock(R().mu);
    auto it = R().settings.find(name);
    if (it == R().settings.end()) return std::unexpected(util::Errorf("setting %s not found", name));
    s = it->second;
  }
  return s->Get();
}

// Returns a copy of the map, so a caller iterates without the lock and does not see later
// registrations. The setting objects themselves are shared.
std::map<std::string, std::shared_ptr<RuntimeSetting>> RuntimeSettings() {
  std::lock_guard lock(R().mu);
  return R().settings;
}

// Clearing the names lets initRuntimeSettings run again in the same process without the duplicate
// error.
void ResetRuntimeSettingsForTest() {
  std::lock_guard lock(R().mu);
  R().settings.clear();
}

// Integers are not converted: 1 is refused, with an error that does not show the value.
std::expected<bool, util::Error> GetBool(const SettingValue& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (const std::optional<bool> b = util::ParseBoolWords(*s, util::kTrueFalse)) return *b;
    return std::unexpected(util::Errorf("GetBool: bad parameter value provided: %v", *s));
  }
  return std::unexpected(util::Error("GetBool: bad parameter value provided"));
}

std::expected<int64_t, util::Error> GetInt(const SettingValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* s = std::get_if<std::string>(&v)) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), n);
    // The whole text must be consumed. "12" gives 12; "12x" parses 12 but stops at the x, so it is
    // invalid syntax, as are the empty text and "+5", since from_chars takes no plus sign.
    // "99999999999999999999" does not fit in 64 bits and is out of range.
    if (ec == std::errc() && end == s->data() + s->size() && !s->empty()) return n;
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return std::unexpected(util::Errorf("GetInt: strconv.ParseInt: parsing %q: %s", *s, why));
  }
  // A boolean is refused rather than read as 0 or 1, and the error shows it as true or false.
  if (const auto* b = std::get_if<bool>(&v)) {
    return std::unexpected(util::Errorf("GetInt: bad parameter value provided: %v", *b));
  }
  return std::unexpected(util::Error("GetInt: bad parameter value provided"));
}

util::Error initRuntimeSettings(config::Config& cfg, std::function<zepstatsd::Server*()> statsd) {
  // The order of this list is the order of registration. The statsd function is moved into the one
  // setting that uses it.
  std::shared_ptr<RuntimeSetting> settings[] = {
      std::make_shared<LogLevelRuntimeSetting>(cfg),
      std::make_shared<ProfileRateSetting>(cfg, "runtime_mutex_profile_fraction",
                                           "internal_profiling.mutex_profile_fraction", true),
      std::make_shared<ProfileRateSetting>(cfg, "runtime_block_profile_rate", "internal_profiling.block_profile_rate",
                                           false),
      std::make_shared<ZsdStatsRuntimeSetting>(cfg, std::move(statsd)),
      std::make_shared<ZsdCaptureDurationRuntimeSetting>(),
      std::make_shared<BoolSetting>(cfg, "log_payloads", "log_payloads", "Enable logging payloads at runtime.",
                                    "LogPayloadsRuntimeSetting"),
      std::make_shared<BoolSetting>(cfg, "internal_profiling_goroutines",
                                    "internal_profiling.enable_goroutine_stacktraces",
                                    "Enable goroutine stacktraces in the internal profiles."),
      std::make_shared<ProfilingRuntimeSetting>(cfg, "internal_profiling"),
  };
  // Settings registered before an error stay registered. A second call on a filled registry fails
  // at log_level and changes nothing.
  for (auto& s : settings) {
    if (util::Error err = RegisterRuntimeSetting(s)) return err;
  }
  return {};
}

}  // namespace kelvane::agent::app
