#include "cmd/agent/app/settings.h"

#include <gtest/gtest.h>

#include "pkg/config/setup_logger.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/profiling/profiling.h"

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
  EXPECT_EQ(visible, std::vector<std::string>{"log_level"});
  EXPECT_EQ(RuntimeSettings().size(), 6u);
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
  EXPECT_EQ(bad.message(), "GetBool: bad parameter value provided: yes");

  ASSERT_FALSE(SetRuntimeSetting("runtime_mutex_profile_fraction", std::string("100")));
  EXPECT_EQ(profiling::GetMutexProfileFraction(), 100);
  EXPECT_EQ(cfg_->GetInt("internal_profiling.mutex_profile_fraction"), 100);
  EXPECT_TRUE(SetRuntimeSetting("runtime_block_profile_rate", std::string("often")));

  util::Error missing = SetRuntimeSetting("nope", true);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.message(), "setting nope not found");
  log::logtest::ResetForTest();
}

}  // namespace
}  // namespace kelvane::agent::app
