#include "pkg/config/config.h"

#include "pkg/util/log/logtest.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

namespace kelvane::config {
namespace {

using namespace std::chrono_literals;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::logtest::ResetForTest();
    log::SetupLogger(recorder_, "debug");
  }
  void TearDown() override {
    for (const auto& name : setVars_) ::unsetenv(name.c_str());
    log::logtest::ResetForTest();
  }
  void Setenv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    setVars_.push_back(name);
  }
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& r : recorder_->Records()) {
      if (r.level == log::LogLevel::Warn) out.push_back(r.message);
    }
    return out;
  }
  static void ReadYaml(Config& cfg, const std::string& doc) {
    cfg.SetConfigType("yaml");
    std::istringstream in(doc);
    ASSERT_FALSE(cfg.ReadConfig(in));
  }

  std::shared_ptr<Config> cfg_ = NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  std::vector<std::string> setVars_;
  std::shared_ptr<log::logtest::Recorder> recorder_ = std::make_shared<log::logtest::Recorder>();
};

TEST_F(ConfigTest, BindingRecordsTheVariableRead) {
  cfg_->BindEnvAndSetDefault("cfgtest_log_level", "info");
  cfg_->BindEnv("cfgtest.remote.enabled");
  cfg_->BindEnv("cfgtest_explicit", {"ZR_CFGTEST_ONE", "ZR.CFGTEST.TWO"});
  EXPECT_EQ(cfg_->GetEnvVars(), (std::vector<std::string>{"KEL_CFGTEST_LOG_LEVEL", "KEL_CFGTEST_REMOTE_ENABLED",
                                                          "ZR_CFGTEST_ONE", "ZR_CFGTEST_TWO"}));
  EXPECT_EQ(cfg_->GetString("cfgtest_log_level"), "info");
  Setenv("KEL_CFGTEST_LOG_LEVEL", "debug");
  EXPECT_EQ(cfg_->GetString("cfgtest_log_level"), "debug");
  Setenv("KEL_CFGTEST_REMOTE_ENABLED", "true");
  EXPECT_TRUE(cfg_->GetBool("cfgtest.remote.enabled"));
  // Explicit names only: the derived name is not read.
  Setenv("KEL_CFGTEST_EXPLICIT", "derived");
  EXPECT_EQ(cfg_->GetString("cfgtest_explicit"), "");
  Setenv("ZR_CFGTEST_TWO", "two");
  EXPECT_EQ(cfg_->GetString("cfgtest_explicit"), "two");
  EXPECT_TRUE(cfg_->GetKnownKeys().count("cfgtest.remote"));
}

TEST_F(ConfigTest, UnregisteredKeys) {
  EXPECT_FALSE(cfg_->GetBool("cfgtest_nobody"));
  EXPECT_EQ(cfg_->GetInt("cfgtest_nobody"), 0);
  EXPECT_TRUE(Warnings().empty());
  EXPECT_TRUE(cfg_->GetStringSlice("cfgtest_nobody").empty());
  ASSERT_EQ(Warnings().size(), 1u);
  EXPECT_EQ(Warnings()[0], "failed to get configuration value for key \"cfgtest_nobody\": unable to cast <nil> of "
                           "type <nil> to []string");
}

TEST_F(ConfigTest, ConversionsFromTheEnvironment) {
  cfg_->BindEnvAndSetDefault("cfgtest_count", 0);
  cfg_->BindEnvAndSetDefault("cfgtest_flag", false);
  Setenv("KEL_CFGTEST_COUNT", "12");
  EXPECT_EQ(cfg_->GetInt("cfgtest_count"), 12);
  EXPECT_TRUE(Warnings().empty());
  Setenv("KEL_CFGTEST_COUNT", "abc");
  EXPECT_EQ(cfg_->GetInt("cfgtest_count"), 0);
  ASSERT_EQ(Warnings().size(), 1u);
  EXPECT_NE(Warnings()[0].find("\"cfgtest_count\""), std::string::npos);

  Setenv("KEL_CFGTEST_FLAG", "yes");
  EXPECT_EQ(cfg_->Get("cfgtest_flag"), Value(false));
  EXPECT_EQ(Warnings().size(), 2u);
  Setenv("KEL_CFGTEST_FLAG", "T");
  EXPECT_EQ(cfg_->Get("cfgtest_flag"), Value(true));
}

TEST_F(ConfigTest, Float64Slices) {
  cfg_->BindEnv("cfgtest_pcts");
  ReadYaml(*cfg_, "cfgtest_pcts: [0.5, 0.95]\n");
  EXPECT_EQ(*cfg_->GetFloat64SliceE("cfgtest_pcts"), (std::vector<double>{0.5, 0.95}));
  Setenv("KEL_CFGTEST_PCTS", "0.5 0.95");
  EXPECT_EQ(*cfg_->GetFloat64SliceE("cfgtest_pcts"), (std::vector<double>{0.5, 0.95}));
  Setenv("KEL_CFGTEST_PCTS", "[0.5,0.95]");
  auto r = cfg_->GetFloat64SliceE("cfgtest_pcts");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "value '[0.5,0.95]' from 'cfgtest_pcts' is not a float64");
  EXPECT_EQ(cfg_->GetFloat64SliceE("cfgtest_none").error().message(), "'cfgtest_none' is not a list");
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(ConfigTest, SizesAndDurations) {
  ReadYaml(*cfg_, "max: 10Mb\nwait: 30\nwait2: 1m30s\n");
  EXPECT_EQ(cfg_->GetSizeInBytes("max"), 10485760u);
  EXPECT_EQ(cfg_->GetDuration("wait"), 30ns);
  EXPECT_EQ(cfg_->GetDuration("wait2"), 90s);
}

TEST_F(ConfigTest, ConfigFileSearch) {
  char tmpl[] = "/tmp/config-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  cfg_->AddConfigPath(dir);
  util::Error err = cfg_->ReadInConfig();
  EXPECT_EQ(err.message(), "Config File \"kelvane\" Not Found in \"[" + dir + "]\"");
  EXPECT_EQ(cfg_->ConfigFileUsed(), "");
  FILE* f = std::fopen((dir + "/kelvane.yaml").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("api_key: abc\n", f);
  std::fclose(f);
  ASSERT_FALSE(cfg_->ReadInConfig());
  EXPECT_EQ(cfg_->GetString("api_key"), "abc");
  EXPECT_EQ(cfg_->ConfigFileUsed(), dir + "/kelvane.yaml");
  std::remove((dir + "/kelvane.yaml").c_str());
  ::rmdir(dir.c_str());
}

struct Endpoint {
  std::string url;
  util::Duration timeout{};
  template <class F>
  void DecodeFields(F& f) {
    f("url", url);
    f("timeout", timeout);
  }
};

TEST_F(ConfigTest, UnmarshalKey) {
  ReadYaml(*cfg_, "ep:\n  url: http://127.0.0.1\n  timeout: 10s\n");
  Endpoint ep;
  ASSERT_FALSE(cfg_->UnmarshalKey("ep", ep));
  EXPECT_EQ(ep.url, "http://127.0.0.1");
  EXPECT_EQ(ep.timeout, 10s);
}

// Readers in several tasks while another writes: no reader ever sees a
// half-written value, and ThreadSanitizer sees no race.
TEST_F(ConfigTest, ConcurrentReadersAndWriters) {
  cfg_->SetDefault("shared.text", "v0");
  cfg_->SetDefault("shared.list", StringList{"a"});
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string s = cfg_->GetString("shared.text");
        if (s.size() < 2 || s[0] != 'v') bad++;
        StringList l = cfg_->GetStringSlice("shared.list");
        if (l.empty() || l.size() != l.front().size()) bad++;
        Map m = cfg_->GetStringMap("shared");
        if (!m.count("text")) bad++;
        (void)cfg_->IsSet("shared.text");
        (void)cfg_->AllKeys();
      }
    });
  }
  std::thread writer([&] {
    for (int i = 1; i <= 2000; i++) {
      cfg_->Set("shared.text", "v" + std::to_string(i));
      std::string item(static_cast<size_t>(i % 7 + 1), 'x');
      cfg_->Set("shared.list", StringList(item.size(), item));
      if (i % 100 == 0) cfg_->BindEnv("shared.k" + std::to_string(i));
      if (i % 250 == 0) (void)cfg_->AllSettings();
    }
  });
  writer.join();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(cfg_->GetString("shared.text"), "v2000");
}

}  // namespace
}  // namespace kelvane::config
