#include "pkg/taskwatch/config/load.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "pkg/taskwatch/config/logger.h"

namespace kelvane::taskwatch::config {
namespace {

using Env = std::map<std::string, std::string>;

struct Sources {
  std::string ini;   // empty: no INI file
  std::string yaml;  // empty: no YAML file
  Env env;
};

std::expected<AgentConfig, util::Error> Load(const Sources& s) {
  std::optional<IniFile> ini;
  if (!s.ini.empty()) {
    auto f = IniFile::Parse(s.ini);
    EXPECT_TRUE(f) << f.error().message();
    ini = std::move(*f);
  }
  std::optional<util::YamlNode> yaml;
  if (!s.yaml.empty()) {
    auto y = util::ParseYaml(s.yaml);
    EXPECT_TRUE(y) << y.error().message();
    yaml = std::move(*y);
  }
  LoadOptions opts;
  opts.env = [env = s.env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
  opts.hostname = [](const AgentConfig&) { return std::string("resolved"); };
  opts.setupLogger = false;
  return NewAgentConfig(ini ? &*ini : nullptr, yaml ? &*yaml : nullptr, nullptr, opts);
}

TEST(DefaultsTest, ChecksAndIntervals) {
  AgentConfig c = NewDefaultAgentConfig();
  EXPECT_FALSE(c.Enabled);
  EXPECT_EQ(c.EnabledChecks, (std::vector<std::string>{"process", "rtprocess"}));
  EXPECT_EQ(c.CheckInterval("rtprocess"), std::chrono::seconds(2));
  EXPECT_EQ(c.CheckInterval("Process"), std::chrono::seconds(30));
  EXPECT_FALSE(c.CheckIsEnabled("connections"));
  EXPECT_FALSE(c.CheckIsEnabled("Process"));
  ASSERT_EQ(c.APIEndpoints.size(), 1u);
  EXPECT_EQ(c.APIEndpoints[0].Endpoint.String(), "http://localhost:7077/kelAgent");
  EXPECT_TRUE(c.LogFile.ends_with("/taskwatch.log")) << c.LogFile;
  c.CheckIntervals["process"] = std::chrono::seconds(0);
  EXPECT_EQ(c.CheckInterval("process"), std::chrono::seconds(30)) << "zero falls back to the check's default";
  c.CheckIntervals["rtprocess"] = std::chrono::seconds(-5);
  EXPECT_EQ(c.CheckInterval("rtprocess"), std::chrono::seconds(2));
}

TEST(NewAgentConfigTest, Precedence) {
  struct Case {
    std::string name;
    Sources src;
    std::function<void(const AgentConfig&)> check;
  } cases[] = {
      {"ini without Main is ignored",
       {"[process.config]\nqueue_size = 7\n", "", {}},
       [](const AgentConfig& c) { EXPECT_EQ(c.QueueSize, 20); }},
      {"ini proc_limit capped at 100",
       {"[Main]\napi_key = k\n[process.config]\nproc_limit = 500\n", "", {}},
       [](const AgentConfig& c) { EXPECT_EQ(c.MaxPerMessage, 100); }},
      {"status page port defaults to 6062", {"", "process_config:\n  queue_size: 3\n", {}},
       [](const AgentConfig& c) { EXPECT_EQ(c.ExpvarPort, 6062); }},
      {"yaml expvar_port moves the status page", {"", "process_config:\n  expvar_port: 16062\n", {}},
       [](const AgentConfig& c) { EXPECT_EQ(c.ExpvarPort, 16062); }},
      {"yaml expvar_port as a quoted text", {"", "process_config:\n  expvar_port: \"7062\"\n", {}},
       [](const AgentConfig& c) { EXPECT_EQ(c.ExpvarPort, 7062); }},
      {"yaml expvar_port that is no port is ignored", {"", "process_config:\n  expvar_port: 70000\n", {}},
       [](const AgentConfig& c) { EXPECT_EQ(c.ExpvarPort, 6062); }},
      {"yaml expvar_port zero is ignored", {"", "process_config:\n  expvar_port: 0\n", {}},
       [](const AgentConfig& c) { EXPECT_EQ(c.ExpvarPort, 6062); }},
      {"yaml expvar_port that is no number is ignored", {"", "process_config:\n  expvar_port: high\n", {}},
       [](const AgentConfig& c) { EXPECT_EQ(c.ExpvarPort, 6062); }},
      {"yaml max_per_message above 100 ignored",
       {"", "process_config:\n  max_per_message: 500\n", {}},
       [](const AgentConfig& c) { EXPECT_EQ(c.MaxPerMessage, 100); }},
      {"yaml max_per_message within range",
       {"", "process_config:\n  max_per_message: 40\n", {}},
       [](const AgentConfig& c) { EXPECT_EQ(c.MaxPerMessage, 40); }},
      {"env max processes not capped",
       {"", "", {{"KEL_MAX_PROCESSES_PER_MESSAGE", "500"}}},
       [](const AgentConfig& c) { EXPECT_EQ(c.MaxPerMessage, 500); }},
      {"ini two keys one endpoint",
       {"[Main]\napi_key = a, b\n", "", {}},
       [](const AgentConfig& c) {
         ASSERT_EQ(c.APIEndpoints.size(), 1u);
         EXPECT_EQ(c.APIEndpoints[0].APIKey, "a");
         EXPECT_EQ(c.APIEndpoints[0].Endpoint.String(), "http://localhost:7077/kelAgent");
       }},
      {"yaml always writes the first key",
       {"[Main]\napi_key = fromini\n", "log_level: info\n", {}},
       [](const AgentConfig& c) { EXPECT_EQ(c.APIEndpoints[0].APIKey, ""); }},
      {"yaml enabled false enables",
       {"", "process_config:\n  enabled: \"false\"\n", {}},
       [](const AgentConfig& c) { EXPECT_TRUE(c.Enabled); }},
      {"yaml DISABLED disables",
       {"", "process_config:\n  enabled: \"DISABLED\"\n", {{}}},
       [](const AgentConfig& c) { EXPECT_FALSE(c.Enabled); }},
      {"yaml realtime interval only",
       {"", "process_config:\n  intervals:\n    process_realtime: 5\n", {}},
       [](const AgentConfig& c) {
         EXPECT_EQ(c.CheckInterval("rtprocess"), std::chrono::seconds(5));
         EXPECT_EQ(c.CheckInterval("process"), std::chrono::seconds(30));
       }},
      {"unknown sketch type kept",
       {"", "wirelook_config:\n  http_metrics:\n    sketch_type: foo\n", {}},
       [](const AgentConfig& c) { EXPECT_EQ(c.Wirelook.HTTPMetrics.SketchType, "collapsing_lowest_dense"); }},
      {"docker network False changes nothing",
       {"", "", {{"KEL_COLLECT_DOCKER_NETWORK", "False"}}},
       [](const AgentConfig& c) { EXPECT_TRUE(c.CollectDockerNetwork); }},
      {"docker network false",
       {"", "", {{"KEL_COLLECT_DOCKER_NETWORK", "false"}}},
       [](const AgentConfig& c) { EXPECT_FALSE(c.CollectDockerNetwork); }},
      {"KEL_API_KEY beats API_KEY, first part trimmed",
       {"", "api_key: y\n", {{"API_KEY", "plain"}, {"KEL_API_KEY", "  first , second"}}},
       [](const AgentConfig& c) {
         EXPECT_EQ(c.APIEndpoints[0].APIKey, "first");
         EXPECT_EQ(c.APIEndpoints.size(), 1u);
       }},
      {"API_KEY alone",
       {"", "", {{"API_KEY", "plain"}}},
       [](const AgentConfig& c) { EXPECT_EQ(c.APIEndpoints[0].APIKey, "plain"); }},
      {"KEL_TASKWATCH_URL beats KEL_KEL_URL",
       {"", "", {{"KEL_TASKWATCH_URL", "http://a:1/x"}, {"KEL_KEL_URL", "http://b:2/y"}}},
       [](const AgentConfig& c) { EXPECT_EQ(c.APIEndpoints[0].Endpoint.String(), "http://a:1/x"); }},
      {"KEL_KEL_URL alone",
       {"", "", {{"KEL_KEL_URL", "http://b:2/y"}}},
       [](const AgentConfig& c) { EXPECT_EQ(c.APIEndpoints[0].Endpoint.String(), "http://b:2/y"); }},
      {"WARNING becomes warn",
       {"", "", {{"LOG_LEVEL", "WARNING"}}},
       [](const AgentConfig& c) { EXPECT_EQ(c.LogLevel, "warn"); }},
      {"env proxy port not a number gives 0",
       {"", "", {{"PROXY_HOST", "proxy.local"}, {"PROXY_PORT", "x"}}},
       [](const AgentConfig& c) { EXPECT_EQ(c.proxy.url, "http://proxy.local:0"); }},
      {"env proxy default port and scheme kept",
       {"", "", {{"PROXY_HOST", "https://p"}, {"PROXY_USER", "u s"}, {"PROXY_PASSWORD", "p@w"}}},
       [](const AgentConfig& c) { EXPECT_EQ(c.proxy.url, "https://u%20s:p%40w@p:3128"); }},
      {"ini proxy with absent port",
       {"[Main]\napi_key = k\nproxy_host = ini.proxy\n", "", {}},
       [](const AgentConfig& c) { EXPECT_EQ(c.proxy.url, "http://ini.proxy:3128"); }},
      {"env enabled",
       {"", "", {{"KEL_TASKWATCH_ENABLED", "TRUE"}}},
       [](const AgentConfig& c) { EXPECT_TRUE(c.Enabled); }},
      {"env hostname skips resolution",
       {"", "", {{"KEL_HOSTNAME", "barhost"}}},
       [](const AgentConfig& c) { EXPECT_EQ(c.HostName, "barhost"); }},
      {"resolution when no name",
       {"", "", {}},
       [](const AgentConfig& c) { EXPECT_EQ(c.HostName, "resolved"); }},
      {"queue size below 1",
       {"[Main]\napi_key = k\n[process.config]\nqueue_size = 0\n", "", {}},
       [](const AgentConfig& c) { EXPECT_EQ(c.QueueSize, 1); }},
      {"network tracing adds connections",
       {"", "", {{"KEL_NETWORK_TRACING_ENABLED", "true"}}},
       [](const AgentConfig& c) {
         EXPECT_TRUE(c.CheckIsEnabled("connections"));
         EXPECT_TRUE(c.EnableNetworkTracing);
       }},
      {"additional endpoints appended",
       {"", "api_key: k0\nprocess_config:\n  additional_endpoints:\n    http://two:9/p: [k1, k2]\n", {}},
       [](const AgentConfig& c) {
         ASSERT_EQ(c.APIEndpoints.size(), 3u);
         EXPECT_EQ(c.APIEndpoints[1].APIKey, "k1");
         EXPECT_EQ(c.APIEndpoints[2].Endpoint.String(), "http://two:9/p");
       }},
      {"ini Main without blacklist empties it, container cache 30 s",
       {"[Main]\napi_key = k\ntaskwatch_enabled = yes\n[process.config]\nprocess_interval = 15\n", "", {}},
       [](const AgentConfig& c) {
         EXPECT_TRUE(c.Enabled);
         EXPECT_TRUE(c.Blacklist.Patterns.empty());
         EXPECT_EQ(c.ContainerCacheDuration, std::chrono::seconds(30));
         EXPECT_EQ(c.CheckInterval("process"), std::chrono::seconds(15));
       }},
      {"ini endpoints and keys paired",
       {"[Main]\napi_key = a,b\n[process.config]\nendpoint = http://one:1,http://two:2\n", "", {}},
       [](const AgentConfig& c) {
         ASSERT_EQ(c.APIEndpoints.size(), 2u);
         EXPECT_EQ(c.APIEndpoints[1].APIKey, "b");
         EXPECT_EQ(c.APIEndpoints[1].Endpoint.String(), "http://two:2");
       }},
      {"ini disabled by a non-true flag",
       {"[Main]\napi_key = k\ntaskwatch_enabled = off\n", "", {{"KEL_TASKWATCH_ENABLED", ""}}},
       [](const AgentConfig& c) { EXPECT_FALSE(c.Enabled); }},
      {"short-lived qualifier from env",
       {"", "", {{"KEL_PROCESS_FILTER_SHORT_LIVED_QUALIFIER_SECS", "0"}}},
       [](const AgentConfig& c) {
         EXPECT_FALSE(c.EnableShortLivedProcessFilter);
         EXPECT_EQ(c.ShortLivedProcessQualifierSecs, std::chrono::seconds(0));
       }},
      {"interval env",
       {"", "", {{"KEL_CONNECTION_CHECK_INTERVAL", "45"}}},
       [](const AgentConfig& c) { EXPECT_EQ(c.CheckInterval("connections"), std::chrono::seconds(45)); }},
      {"process_kel_url over kel_url",
       {"", "kel_url: http://k:1\nprocess_config:\n  process_kel_url: http://p:2\n", {}},
       [](const AgentConfig& c) { EXPECT_EQ(c.APIEndpoints[0].Endpoint.String(), "http://p:2"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load(c.src);
    ASSERT_TRUE(cfg) << cfg.error().message();
    c.check(*cfg);
  }
}

TEST(NewAgentConfigTest, Errors) {
  struct Case {
    Sources src;
    std::string err;
  } cases[] = {
      {{"[Main]\nlog_level = info\n", "", {}}, "missing `api_key` value in [Main] section"},
      {{"", "process_config:\n  additional_endpoints:\n    \"http://[bad\": [k]\n", {}},
       "invalid additional endpoint url"},
  };
  for (const auto& c : cases) {
    auto cfg = Load(c.src);
    ASSERT_FALSE(cfg);
    EXPECT_NE(cfg.error().message().find(c.err), std::string::npos) << cfg.error().message();
  }
}

TEST(MaskURLTest, UserInfoHidden) {
  EXPECT_EQ(MaskURL("http://user:secret@proxy:3128/x"), "http://xxxxx@proxy:3128/x");
  EXPECT_EQ(MaskURL("http://proxy:3128/a@b"), "http://proxy:3128/a@b");
  EXPECT_EQ(MaskURL("https://h"), "https://h");
}

TEST(ConfigJSONTest, NoKeys) {
  AgentConfig c = NewDefaultAgentConfig();
  c.APIEndpoints[0].APIKey = "secretkey";
  const std::string json = c.ToJSON();
  EXPECT_EQ(json.find("secretkey"), std::string::npos);
  EXPECT_TRUE(json.starts_with("{\"Enabled\":false,\"HostName\":"));
  EXPECT_NE(json.find("\"rtprocess\":2000000000"), std::string::npos) << json;
}

TEST(HostnameFallbackTest, CommandOutputTrimmedElseOsName) {
  AgentConfig c = NewDefaultAgentConfig();
  c.ZRAgentBin = "/bin/echo";
  EXPECT_EQ(HostnameFallback(c, std::chrono::seconds(5)), "hostname");
  c.ZRAgentBin = "/bin/true";  // prints nothing
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  EXPECT_EQ(HostnameFallback(c, std::chrono::seconds(5)), buf);
}

TEST(HostnameFallbackTest, SlowCommandIsKilled) {
  const std::string script = ::testing::TempDir() + "/hang-" + std::to_string(::getpid()) + ".sh";
  {
    std::ofstream(script) << "#!/bin/sh\nexec sleep 60\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  AgentConfig c = NewDefaultAgentConfig();
  c.ZRAgentBin = script;
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HostnameFallback(c, std::chrono::milliseconds(300)), buf);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  std::filesystem::remove(script);
}

TEST(LoggerDescriptionTest, Outputs) {
  const std::string d = LoggerDescription("trace", "/tmp/x.log", true, 10485760, 1);
  EXPECT_NE(d.find("\"minlevel\":\"debug\""), std::string::npos) << d;
  EXPECT_NE(d.find("rollingfile"), std::string::npos);
  EXPECT_NE(d.find("\"console\""), std::string::npos);
  const std::string none = LoggerDescription("info", "", false, 1, 1);
  EXPECT_NE(none.find("\"outputs\":[]"), std::string::npos) << none;
}

}  // namespace
}  // namespace kelvane::taskwatch::config
