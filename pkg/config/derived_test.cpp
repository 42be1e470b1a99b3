#include "pkg/config/derived.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/config/load_testutil.h"

namespace kelvane::config {
namespace {

class DerivedTest : public testutil::LoadFixture {};

TEST_F(DerivedTest, IPCAddress) {
  cfg->BindEnvAndSetDefault("ipc_address", "localhost");
  struct Case {
    std::string address;
    std::string want_error;  // empty: accepted unchanged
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
    cfg->Set("ipc_address", c.address);
    auto got = GetIPCAddress(*cfg);
    if (c.want_error.empty()) {
      EXPECT_EQ(got.value_or("error"), c.address) << c.address;
    } else {
      ASSERT_FALSE(got.has_value()) << c.address;
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
}

TEST_F(DerivedTest, ClusterCheckRunner) {
  struct Case {
    std::string file;
    bool want;
  };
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
    cfg = testutil::NewTestConfig();
    cfg->BindEnvAndSetDefault("clc_runner_enabled", false);
    cfg->BindEnvAndSetDefault("extra_config_providers", StringList{});
    cfg->SetKnown("config_providers");
    WriteConfig(c.file);
    ASSERT_FALSE(cfg->ReadInConfig());
    EXPECT_EQ(IsCLCRunner(*cfg), c.want) << c.file;
  }
}

TEST_F(DerivedTest, BindHostNeverEmpty) {
  cfg->BindEnv("bind_host");
  EXPECT_EQ(GetBindHost(*cfg), "localhost");
  env.Set("KEL_BIND_HOST", "");
  EXPECT_EQ(GetBindHost(*cfg), "localhost");
  cfg->Set("bind_host", "");
  EXPECT_EQ(GetBindHost(*cfg), "localhost");  // not every interface
  cfg->Set("bind_host", "0.0.0.0");
  EXPECT_EQ(GetBindHost(*cfg), "0.0.0.0");
}

TEST_F(DerivedTest, HostAliasesAndValidation) {
  cfg->BindEnvAndSetDefault("host_aliases", StringList{});
  cfg->BindEnvAndSetDefault("skip_hostname_validation", false);
  cfg->Set("host_aliases", StringList{"web-1", "-bad", "localhost", "db.internal"});
  EXPECT_EQ(getValidHostAliasesWithConfig(*cfg), (std::vector<std::string>{"web-1", "db.internal"}));
  EXPECT_TRUE(LoggedMessage("skipping invalid host alias '-bad': -bad is not RFC1123 compliant"));
  EXPECT_TRUE(LoggedMessage("skipping invalid host alias 'localhost': localhost is a local hostname"));

  cfg->Set("skip_hostname_validation", true);
  EXPECT_FALSE(ValidHostname(*cfg, "-bad"));
  EXPECT_TRUE(LoggedMessage("Hostname validation is disabled, accepting -bad as a valid hostname"));
}

TEST_F(DerivedTest, ConfiguredTagsKeepDuplicates) {
  cfg->BindEnvAndSetDefault("tags", StringList{});
  cfg->BindEnvAndSetDefault("extra_tags", StringList{});
  cfg->BindEnvAndSetDefault("zepstatsd_tags", StringList{});
  cfg->Set("tags", StringList{"env:prod", "team:a"});
  cfg->Set("extra_tags", StringList{"env:prod"});
  cfg->Set("zepstatsd_tags", StringList{"statsd:1"});
  EXPECT_EQ(GetConfiguredTags(*cfg, false), (std::vector<std::string>{"env:prod", "team:a", "env:prod"}));
  EXPECT_EQ(GetConfiguredTags(*cfg, true), (std::vector<std::string>{"env:prod", "team:a", "env:prod", "statsd:1"}));
}

TEST_F(DerivedTest, CloudProviders) {
  cfg->BindEnvAndSetDefault("cloud_provider_metadata", StringList{"aws", "gcp", "azure", "alibaba"});
  EXPECT_TRUE(IsCloudProviderEnabled(*cfg, "AWS"));
  EXPECT_TRUE(LoggedMessage(
      "cloud_provider_metadata is set to [aws gcp azure alibaba] in agent configuration, trying endpoints for AWS "
      "Cloud Provider"));
  EXPECT_FALSE(IsCloudProviderEnabled(*cfg, "Tencent"));
  cfg->Set("cloud_provider_metadata", StringList{"Tencent"});
  EXPECT_TRUE(IsCloudProviderEnabled(*cfg, "tencent"));
  EXPECT_FALSE(IsCloudProviderEnabled(*cfg, "aws"));
}

TEST_F(DerivedTest, FileUsedDir) {
  EXPECT_EQ(FileUsedDir(*cfg), ".");
  WriteConfig("log_level: info\n");
  ASSERT_FALSE(cfg->ReadInConfig());
  EXPECT_EQ(FileUsedDir(*cfg), dir);
}

TEST_F(DerivedTest, PathExists) {
  EXPECT_TRUE(pathExists(dir));
  EXPECT_FALSE(pathExists(dir + "/missing"));
  EXPECT_FALSE(pathExists(dir + "/missing/below"));
  if (::geteuid() != 0) {
    ASSERT_EQ(::mkdir((dir + "/closed").c_str(), 0), 0);
    EXPECT_TRUE(pathExists(dir + "/closed/anything"));  // access denied is not "missing"
    ::chmod((dir + "/closed").c_str(), 0700);
  }
}

TEST_F(DerivedTest, CapacityAndTransactionManager) {
  EXPECT_EQ(GetMaxCapacity(*cfg), 10000);
  cfg->Set("batcher_capacity", 42);
  EXPECT_EQ(GetMaxCapacity(*cfg), 42);

  cfg->Set("transaction_manager_channel_buffer_size", 100);
  cfg->Set("transaction_timeout_duration_seconds", 300);
  cfg->Set("transaction_eviction_duration_seconds", 600);
  cfg->Set("transaction_ticket_interval_seconds", 30);
  auto [size, timeout, eviction, tick] = GetTxManagerConfig(*cfg);
  EXPECT_EQ(size, 100);
  EXPECT_EQ(timeout, std::chrono::seconds(300));
  EXPECT_EQ(eviction, std::chrono::minutes(10));
  EXPECT_EQ(tick, std::chrono::seconds(30));
}

TEST_F(DerivedTest, EnvDefault) {
  env.Set("KELVANE_TEST_EMPTY", "");
  env.Unset("KELVANE_TEST_ABSENT");
  EXPECT_EQ(GetEnvDefault("KELVANE_TEST_EMPTY", "fallback"), "");
  EXPECT_EQ(GetEnvDefault("KELVANE_TEST_ABSENT", "fallback"), "fallback");
}

TEST_F(DerivedTest, OverridesRunVarsFirstThenFunctionsInOrder) {
  std::vector<std::string> seen;
  AddOverrideFunc([&](Config& c) { seen.push_back("first " + c.GetString("log_level")); });
  AddOverrideFunc([&](Config& c) {
    seen.push_back("second");
    c.Set("log_level", "trace");
  });
  AddOverrides({{"log_level", Value("warn")}, {"check_runners", Value(2)}});
  applyOverrideFuncs(*cfg);
  EXPECT_EQ(seen, (std::vector<std::string>{"first warn", "second"}));
  EXPECT_EQ(cfg->GetString("log_level"), "trace");
  EXPECT_EQ(cfg->GetInt("check_runners"), 2);
}

TEST(JMXIntegrationTest, KnownNames) {
  for (auto name : {"activemq", "activemq_58", "cassandra", "jmx", "presto", "solr", "tomcat", "kafka"}) {
    EXPECT_TRUE(IsJMXIntegration(name)) << name;
  }
  EXPECT_FALSE(IsJMXIntegration("Kafka"));
  EXPECT_FALSE(IsJMXIntegration("redis"));
}

}  // namespace
}  // namespace kelvane::config
