#include "cmd/agent/app/settings.h"

#include <gtest/gtest.h>

#include "pkg/config/setup_logger.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/profiling/profiling.h"
#include "pkg/zepstatsd/server.h"

namespace kelvane::agent::app {
namespace {

class RuntimeSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRuntimeSettingsForTest();
    cfg_ = config::NewConfig("kelvane", "KEL", std::nullopt);
    cfg_->SetDefault("log_level", std::string("info"));
    cfg_->SetDefault("log_payloads", false);
    cfg_->SetDefault("internal_profiling.enabled", false);
    cfg_->SetDefault("internal_profiling.block_profile_rate", int64_t{0});
    cfg_->SetDefault("internal_profiling.mutex_profile_fraction", int64_t{0});
    cfg_->SetDefault("internal_profiling.enable_goroutine_stacktraces", false);
  }
  void TearDown() override { ResetRuntimeSettingsForTest(); }
  std::shared_ptr<config::Config> cfg_;
};

TEST_F(RuntimeSettingsTest, RegisteredInOrderAndVisibleOnesListed) {
  ASSERT_FALSE(initRuntimeSettings(*cfg_));
  std::vector<std::string> visible;
  for (const auto& [name, s] : RuntimeSettings()) {
    if (!s->Hidden()) visible.push_back(name);
  }
  EXPECT_EQ(visible, (std::vector<std::string>{"log_level", "zepstatsd_capture_duration", "zepstatsd_stats"}));
  EXPECT_EQ(RuntimeSettings().size(), 8u);
}

TEST_F(RuntimeSettingsTest, ATakenNameStopsTheRegistration) {
  class Squatter : public RuntimeSetting {
   public:
    std::string Name() const override { return "runtime_block_profile_rate"; }
    std::string Description() const override { return ""; }
    bool Hidden() const override { return true; }
    std::expected<SettingValue, util::Error> Get() const override { return SettingValue(int64_t{0}); }
    util::Error Set(const SettingValue&) override { return {}; }
  };
  ASSERT_FALSE(RegisterRuntimeSetting(std::make_shared<Squatter>()));
  util::Error err = initRuntimeSettings(*cfg_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "duplicated settings detected");
  EXPECT_TRUE(GetRuntimeSetting("runtime_mutex_profile_fraction").has_value()) << "registered before";
  EXPECT_FALSE(GetRuntimeSetting("log_payloads").has_value()) << "not registered after the failure";
}

TEST_F(RuntimeSettingsTest, ValuesAreCheckedAndStored) {
  log::logtest::ResetForTest();
  ASSERT_FALSE(config::SetupLogger(*cfg_, "CORE", "info", "", "", false, false, false));
  ASSERT_FALSE(initRuntimeSettings(*cfg_));

  ASSERT_FALSE(SetRuntimeSetting("log_level", std::string("debug")));
  EXPECT_EQ(std::get<std::string>(*GetRuntimeSetting("log_level")), "debug");
  EXPECT_EQ(cfg_->GetString("log_level"), "debug");
  EXPECT_TRUE(SetRuntimeSetting("log_level", std::string("loud")));

  ASSERT_FALSE(SetRuntimeSetting("log_payloads", std::string("true")));
  EXPECT_TRUE(cfg_->GetBool("log_payloads"));
  util::Error bad = SetRuntimeSetting("log_payloads", std::string("yes"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.message(), "LogPayloadsRuntimeSetting: GetBool: bad parameter value provided: yes");

  ASSERT_FALSE(SetRuntimeSetting("runtime_mutex_profile_fraction", std::string("100")));
  EXPECT_EQ(profiling::GetMutexProfileFraction(), 100);
  EXPECT_EQ(cfg_->GetInt("internal_profiling.mutex_profile_fraction"), 100);
  struct IntCase {
    SettingValue value;
    std::string want;
  } ints[] = {
      {std::string("1.5"), "GetInt: strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {std::string("often"), "GetInt: strconv.ParseInt: parsing \"often\": invalid syntax"},
      {true, "GetInt: bad parameter value provided: true"},
  };
  for (const auto& c : ints) EXPECT_EQ(SetRuntimeSetting("runtime_block_profile_rate", c.value).message(), c.want);

  // "restart" in any case is a stop and a start; a bad word is refused.
  EXPECT_EQ(SetRuntimeSetting("internal_profiling", std::string("maybe")).message(),
            "Unsupported type for profile runtime setting: GetBool: bad parameter value provided: maybe");
  util::Error restarted = SetRuntimeSetting("internal_profiling", std::string("Restart"));
  EXPECT_EQ(cfg_->GetBool("internal_profiling.enabled"), !restarted) << restarted.message();
  profiling::Stop();

  util::Error missing = SetRuntimeSetting("nope", true);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.message(), "setting nope not found");
  log::logtest::ResetForTest();
}

class FakeStatsd final : public zepstatsd::Server {
 public:
  void Stop() override {}
  size_t WorkerCount() const override { return 0; }
  std::expected<std::string, util::Error> GetJSONDebugStats() const override { return "{}"; }
  zepstatsd::replay::TrafficCapture* TCapture() override { return nullptr; }
  void EnableMetricsStats() override { on = true; }
  void DisableMetricsStats() override { on = false; }
  bool MetricsStatsEnabled() const override { return on; }
  bool on = false;
};

TEST_F(RuntimeSettingsTest, StatsdSettings) {
  FakeStatsd srv;
  zepstatsd::Server* running = nullptr;
  cfg_->SetDefault("zepstatsd_metrics_stats_enable", false);
  ASSERT_FALSE(initRuntimeSettings(*cfg_, [&] { return running; }));

  // Without a server: refused, nothing else changes.
  EXPECT_EQ(SetRuntimeSetting("zepstatsd_stats", std::string("true")).message(), "zepstatsd is not running");
  EXPECT_FALSE(GetRuntimeSetting("zepstatsd_stats").has_value());
  EXPECT_FALSE(cfg_->GetBool("zepstatsd_metrics_stats_enable"));

  running = &srv;
  EXPECT_EQ(SetRuntimeSetting("zepstatsd_stats", std::string("yes")).message(),
            "ZsdStatsRuntimeSetting: GetBool: bad parameter value provided: yes");
  ASSERT_FALSE(SetRuntimeSetting("zepstatsd_stats", std::string("true")));
  EXPECT_TRUE(srv.on);
  EXPECT_TRUE(cfg_->GetBool("zepstatsd_metrics_stats_enable"));
  EXPECT_EQ(std::get<bool>(*GetRuntimeSetting("zepstatsd_stats")), true);
  ASSERT_FALSE(SetRuntimeSetting("zepstatsd_stats", false));
  EXPECT_FALSE(srv.on);
  EXPECT_FALSE(cfg_->GetBool("zepstatsd_metrics_stats_enable"));

  struct Case {
    SettingValue value;
    std::string want;
  } cases[] = {
      {std::string("10s"), ""},
      {std::string("1m0s"), ""},
      {std::string("start"), "Unsupported type for zepstatsd_capture_duration: time: invalid duration \"start\""},
      {int64_t{10}, "zepstatsd_capture_duration.Set: Invalid data type"},
      {true, "zepstatsd_capture_duration.Set: Invalid data type"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SetRuntimeSetting("zepstatsd_capture_duration", c.value).message(), c.want);
  }
  EXPECT_EQ(std::get<int64_t>(*GetRuntimeSetting("zepstatsd_capture_duration")), 0);
}

TEST_F(RuntimeSettingsTest, ProfilerSettingsFromTheConfiguration) {
  struct Case {
    std::string url, site, want;
  } cases[] = {
      {"", "", "https://intake.profile.kelvane.com/v1/input"},
      {"", "eu.example", "https://intake.profile.eu.example/v1/input"},
      {"http://127.0.0.1:9/prof", "eu.example", "http://127.0.0.1:9/prof"},
  };
  for (const auto& c : cases) {
    cfg_->Set("internal_profiling.profile_zr_url", c.url);
    cfg_->Set("site", c.site);
    cfg_->Set("env", std::string("staging"));
    const profiling::Settings s = ProfilerSettings(*cfg_);
    EXPECT_EQ(s.Site, c.want);
    EXPECT_EQ(s.Env, "staging");
    EXPECT_EQ(s.Service, "zephrel-agent");
    EXPECT_EQ(s.Period, std::chrono::minutes(5));
    EXPECT_EQ(s.CPUDuration, util::Duration(0));
    ASSERT_TRUE(s.Tags.has_value());
    ASSERT_EQ(s.Tags->size(), 1u);
    EXPECT_TRUE((*s.Tags)[0].starts_with("version:")) << (*s.Tags)[0];
  }
}

}  // namespace
}  // namespace kelvane::agent::app
