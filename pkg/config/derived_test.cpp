/*
 * Exercises the derived settings and the overrides against the fixture's own cfg_ rather than
 * Global(). Tests of configuration getters register or set the keys they need, call the overload
 * that takes a Config, and compare the result, in places the log text too. Some cases load a
 * written file through ReadInConfig; others use Set or the environment.
 */
#include "pkg/config/derived.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/config/load_testutil.h"

namespace kelvane::config {
namespace {

class DerivedTest : public testutil::LoadFixture {};

TEST_F(DerivedTest, IPCAddress) {
  cfg_->BindEnvAndSetDefault("ipc_address", "localhost");
  struct Case {
    std::string address;
    std::string wantError;  // empty: accepted unchanged
  };
  const Case cases[] = {
      {"localhost", ""},
      {"127.0.0.1", ""},
      {"127.255.0.9", ""},
      {"::1", ""},
      {"::ffff:127.0.0.1", ""},
      {"LOCALHOST", "ipc_address was set to an invalid IP address: LOCALHOST"},
      {"", "ipc_address was set to an invalid IP address: "},
      {"127.0.0.01", "ipc_address was set to an invalid IP address: 127.0.0.01"},
      {"::1%lo", "ipc_address was set to an invalid IP address: ::1%lo"},
      {"0.0.0.0", "ipc_address was set to a non-loopback IP address: 0.0.0.0"},
      {"10.0.0.1", "ipc_address was set to a non-loopback IP address: 10.0.0.1"},
      {"::", "ipc_address was set to a non-loopback IP address: ::"},
      {"::ffff:10.0.0.1", "ipc_address was set to a non-loopback IP address: ::ffff:10.0.0.1"},
      {"::127.0.0.1", "ipc_address was set to a non-loopback IP address: ::127.0.0.1"},
  };
  for (const auto& c : cases) {
    cfg_->Set("ipc_address", c.address);
    auto got = GetIPCAddress(*cfg_);
    if (c.wantError.empty()) {
      // On failure value_or yields "error", which equals no address in the table, so the case is
      // reported as a mismatch.
      EXPECT_EQ(got.value_or("error"), c.address) << c.address;
    } else {
      ASSERT_FALSE(got.has_value()) << c.address;
      EXPECT_EQ(got.error().message(), c.wantError);
    }
  }
}

TEST_F(DerivedTest, ClusterCheckRunner) {
  struct Case {
    std::string file;
    bool want;
  };
  // The first row has the flag but no provider, the second a provider but no flag; both must be
  // false. In the last row the text cannot be decoded as a list of records.
  const Case cases[] = {
      {"clc_runner_enabled: true\n", false},
      {"config_providers: [{name: clusterchecks}]\n", false},
      {"clc_runner_enabled: true\nconfig_providers: [{name: clusterchecks}]\n", true},
      {"clc_runner_enabled: true\nconfig_providers: [{name: clusterchecks}, {name: file}]\n", false},
      {"clc_runner_enabled: true\nconfig_providers: [{name: clusterchecks}]\nextra_config_providers: [clusterchecks]\n",
       true},
      {"clc_runner_enabled: true\nextra_config_providers: [clusterchecks]\n", true},
      {"clc_runner_enabled: true\nconfig_providers: not-a-list-of-records\n", false},
  };
  for (const auto& c : cases) {
    cfg_ = testutil::NewTestConfig();
    cfg_->BindEnvAndSetDefault("clc_runner_enabled", false);
    cfg_->BindEnvAndSetDefault("extra_config_providers", StringList{});
    // Known but without a default: the row with only extra_config_providers needs an absent key to
    // decode to an empty list without error.
    cfg_->SetKnown("config_providers");
    WriteConfig(c.file);
    ASSERT_FALSE(cfg_->ReadInConfig());
    EXPECT_EQ(IsCLCRunner(*cfg_), c.want) << c.file;
  }
}

TEST_F(DerivedTest, BindHostNeverEmpty) {
  cfg_->BindEnv("bind_host");
  EXPECT_EQ(GetBindHost(*cfg_), "localhost");
  // Empty from the environment and empty from Set are tried apart, since they reach the
  // configuration by different layers.
  env_.Set("KEL_BIND_HOST", "");
  EXPECT_EQ(GetBindHost(*cfg_), "localhost");
  cfg_->Set("bind_host", "");
  EXPECT_EQ(GetBindHost(*cfg_), "localhost");  // not every interface
  cfg_->Set("bind_host", "0.0.0.0");
  EXPECT_EQ(GetBindHost(*cfg_), "0.0.0.0");
}

TEST_F(DerivedTest, HostAliasesAndValidation) {
  cfg_->BindEnvAndSetDefault("host_aliases", StringList{});
  cfg_->BindEnvAndSetDefault("skip_hostname_validation", false);
  // "-bad" breaks the format and "localhost" is refused as a local name, so each rejection reason
  // is seen once; the two left keep their order.
  cfg_->Set("host_aliases", StringList{"web-1", "-bad", "localhost", "db.internal"});
  EXPECT_EQ(getValidHostAliasesWithConfig(*cfg_), (std::vector<std::string>{"web-1", "db.internal"}));
  EXPECT_TRUE(LoggedMessage("skipping invalid host alias '-bad': -bad is not RFC1123 compliant"));
  EXPECT_TRUE(LoggedMessage("skipping invalid host alias 'localhost': localhost is a local hostname"));

  // The same name that was just refused must now pass, which shows that the switch is checked
  // before the validator.
  cfg_->Set("skip_hostname_validation", true);
  EXPECT_FALSE(ValidHostname(*cfg_, "-bad"));
  EXPECT_TRUE(LoggedMessage("Hostname validation is disabled, accepting -bad as a valid hostname"));
}

TEST_F(DerivedTest, ConfiguredTagsKeepDuplicates) {
  cfg_->BindEnvAndSetDefault("tags", StringList{});
  cfg_->BindEnvAndSetDefault("extra_tags", StringList{});
  cfg_->BindEnvAndSetDefault("zepstatsd_tags", StringList{});
  cfg_->Set("tags", StringList{"env:prod", "team:a"});
  cfg_->Set("extra_tags", StringList{"env:prod"});
  cfg_->Set("zepstatsd_tags", StringList{"statsd:1"});
  EXPECT_EQ(GetConfiguredTags(*cfg_, false), (std::vector<std::string>{"env:prod", "team:a", "env:prod"}));
  EXPECT_EQ(GetConfiguredTags(*cfg_, true), (std::vector<std::string>{"env:prod", "team:a", "env:prod", "statsd:1"}));
}

TEST_F(DerivedTest, CloudProviders) {
  env_.Unset("KEL_CLOUD_PROVIDER_METADATA");  // the tests' own guard against real metadata services
  cfg_->BindEnvAndSetDefault("cloud_provider_metadata", StringList{"aws", "gcp", "azure", "alibaba"});
  // The log must show the caller's "AWS", not the lowered form used for matching.
  EXPECT_TRUE(IsCloudProviderEnabled(*cfg_, "AWS"));
  EXPECT_TRUE(LoggedMessage(
      "cloud_provider_metadata is set to [aws gcp azure alibaba] in agent configuration, trying endpoints for AWS "
      "Cloud Provider"));
  EXPECT_FALSE(IsCloudProviderEnabled(*cfg_, "Tencent"));
  // Here the capital is in the setting; Set also hides the default list, so "aws" is no longer
  // enabled.
  cfg_->Set("cloud_provider_metadata", StringList{"Tencent"});
  EXPECT_TRUE(IsCloudProviderEnabled(*cfg_, "tencent"));
  EXPECT_FALSE(IsCloudProviderEnabled(*cfg_, "aws"));
}

TEST_F(DerivedTest, FileUsedDir) {
  EXPECT_EQ(FileUsedDir(*cfg_), ".");
  WriteConfig("log_level: info\n");
  ASSERT_FALSE(cfg_->ReadInConfig());
  EXPECT_EQ(FileUsedDir(*cfg_), dir_);
}

TEST_F(DerivedTest, PathExists) {
  EXPECT_TRUE(pathExists(dir_));
  EXPECT_FALSE(pathExists(dir_ + "/missing"));
  EXPECT_FALSE(pathExists(dir_ + "/missing/below"));
  // Root is not held back by mode 0 and would get a plain "not found", so the check runs for other
  // users only.
  if (::geteuid() != 0) {
    ASSERT_EQ(::mkdir((dir_ + "/closed").c_str(), 0), 0);
    EXPECT_TRUE(pathExists(dir_ + "/closed/anything"));  // access denied is not "missing"
    ::chmod((dir_ + "/closed").c_str(), 0700);
  }
}

TEST_F(DerivedTest, CapacityAndTransactionManager) {
  EXPECT_EQ(GetMaxCapacity(*cfg_), 10000);
  cfg_->Set("batcher_capacity", 42);
  EXPECT_EQ(GetMaxCapacity(*cfg_), 42);

  // Four different numbers, so that two swapped tuple fields would show; 600 seconds compared with
  // 10 minutes also checks the unit.
  cfg_->Set("transaction_manager_channel_buffer_size", 100);
  cfg_->Set("transaction_timeout_duration_seconds", 300);
  cfg_->Set("transaction_eviction_duration_seconds", 600);
  cfg_->Set("transaction_ticket_interval_seconds", 30);
  auto [size, timeout, eviction, tick] = GetTxManagerConfig(*cfg_);
  EXPECT_EQ(size, 100);
  EXPECT_EQ(timeout, std::chrono::seconds(300));
  EXPECT_EQ(eviction, std::chrono::minutes(10));
  EXPECT_EQ(tick, std::chrono::seconds(30));
}

TEST_F(DerivedTest, EnvDefault) {
  env_.Set("KELVANE_TEST_EMPTY", "");
  env_.Unset("KELVANE_TEST_ABSENT");
  EXPECT_EQ(GetEnvDefault("KELVANE_TEST_EMPTY", "fallback"), "");
  EXPECT_EQ(GetEnvDefault("KELVANE_TEST_ABSENT", "fallback"), "fallback");
}

TEST_F(DerivedTest, OverridesRunVarsFirstThenFunctionsInOrder) {
  std::vector<std::string> seen;
  // Recorded before the values below, yet it must see "warn": applyOverrideVars holds the front of
  // the list. The second function runs after the values are written, so its "trace" stays.
  AddOverrideFunc([&](Config& c) { seen.push_back("first " + c.GetString("log_level")); });
  AddOverrideFunc([&](Config& c) {
    seen.push_back("second");
    c.Set("log_level", "trace");
  });
  AddOverrides({{"log_level", Value("warn")}, {"check_runners", Value(2)}});
  applyOverrideFuncs(*cfg_);
  EXPECT_EQ(seen, (std::vector<std::string>{"first warn", "second"}));
  EXPECT_EQ(cfg_->GetString("log_level"), "trace");
  EXPECT_EQ(cfg_->GetInt("check_runners"), 2);
}

TEST(JMXIntegrationTest, KnownNames) {
  for (auto name : {"activemq", "activemq_58", "cassandra", "jmx", "presto", "solr", "tomcat", "kafka"}) {
    EXPECT_TRUE(IsJMXIntegration(name)) << name;
  }
  // Matching is exact, unlike that of cloud providers.
  EXPECT_FALSE(IsJMXIntegration("Kafka"));
  EXPECT_FALSE(IsJMXIntegration("redis"));
}

}  // namespace
}  // namespace kelvane::config
