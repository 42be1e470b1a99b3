#include "pkg/taskwatch/config/load.h"

#include <gtest/gtest.h>

#include "pkg/util/log/logtest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "pkg/taskwatch/config/config_impl.h"
#include "pkg/taskwatch/config/logger.h"
#include "pkg/util/log/log.h"

namespace kelvane::taskwatch::config {
namespace {

using Env = std::map<std::string, std::string>;

struct Sources {
  std::string ini;   // empty: no INI file
  std::string yaml;  // empty: no YAML file
  Env env;
  std::optional<std::string> agentAPIKey = std::nullopt;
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
  opts.agentAPIKey = s.agentAPIKey;
  return NewAgentConfig(ini ? &*ini : nullptr, yaml ? &*yaml : nullptr, nullptr, opts);
}

// These tests run on hosts with and without containers: the listing is fixed.
class NoContainersEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    SetContainerListingForTest([] { return false; });
  }
  void TearDown() override { SetContainerListingForTest({}); }
};
const auto* const kNoContainers = ::testing::AddGlobalTestEnvironment(new NoContainersEnvironment);

TEST(DefaultsTest, EnabledWhereContainersCanBeListed) {
  for (bool listed : {false, true}) {
    SetContainerListingForTest([listed] { return listed; });
    EXPECT_EQ(NewDefaultAgentConfig().Enabled, listed);
  }
  SetContainerListingForTest([] { return false; });
}

TEST(DefaultsTest, KubernetesPauseImagesBlacklisted) {
  ::unsetenv("KUBERNETES_SERVICE_HOST");
  EXPECT_TRUE(NewDefaultAgentConfig().ContainerBlacklist.empty());
  ::setenv("KUBERNETES_SERVICE_HOST", "127.0.0.1", 1);
  const auto list = NewDefaultAgentConfig().ContainerBlacklist;
  ::unsetenv("KUBERNETES_SERVICE_HOST");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].starts_with("image:") && list[0].ends_with("/google_containers/pause.*")) << list[0];
  EXPECT_EQ(list[1], "image:openshift/origin-pod");
}

// In the agent's container with the host mounted: HOST_PROC and HOST_SYS
// point into the mount unless they are set; elsewhere nothing changes.
TEST(DefaultsTest, HostFoldersInTheAgentsContainer) {
  const auto mount = std::filesystem::temp_directory_path() / ("twhost-" + std::to_string(::getpid()));
  std::filesystem::create_directories(mount);
  SetHostRootForTest(mount.string());
  ::unsetenv("HOST_PROC");
  ::unsetenv("HOST_SYS");
  ::unsetenv("DOCKER_KEL_AGENT");
  (void)NewDefaultAgentConfig();
  EXPECT_EQ(std::getenv("HOST_PROC"), nullptr) << "not in the agent's container";
  ::setenv("DOCKER_KEL_AGENT", "true", 1);
  ::setenv("HOST_SYS", "/elsewhere/sys", 1);
  (void)NewDefaultAgentConfig();
  EXPECT_STREQ(std::getenv("HOST_PROC"), (mount.string() + "/proc").c_str());
  EXPECT_STREQ(std::getenv("HOST_SYS"), "/elsewhere/sys") << "set already: unchanged";
  ::unsetenv("HOST_PROC");
  ::unsetenv("HOST_SYS");
  std::filesystem::remove_all(mount);
  (void)NewDefaultAgentConfig();
  EXPECT_EQ(std::getenv("HOST_PROC"), nullptr) << "no mount: nothing set";
  ::unsetenv("DOCKER_KEL_AGENT");
  SetHostRootForTest("");
}

TEST(DefaultsTest, ChecksAndIntervals) {
  AgentConfig c = NewDefaultAgentConfig();
  EXPECT_FALSE(c.Enabled);
  EXPECT_EQ(c.Blacklist.Patterns, DefaultBlacklistPatterns());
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
      {"resolution when no name", {"", "", {}}, [](const AgentConfig& c) { EXPECT_EQ(c.HostName, "resolved"); }},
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
      {"memory threshold of 4 GiB from yaml",
       {"", "process_config:\n  process_blacklist:\n    inclusions:\n      mem_usage_threshold: 4294967296\n", {}},
       [](const AgentConfig& c) { EXPECT_EQ(c.Blacklist.MemoryUsageThreshold, int64_t{4} << 30); }},
      {"memory threshold of 3 GiB from yaml",
       {"", "process_config:\n  process_blacklist:\n    inclusions:\n      mem_usage_threshold: 3221225472\n", {}},
       [](const AgentConfig& c) { EXPECT_EQ(c.Blacklist.MemoryUsageThreshold, int64_t{3} << 30); }},
      {"memory threshold of 4 GiB from env",
       {"", "", {{"KEL_PROCESS_BLACKLIST_INCLUSIONS_MEM_THRESHOLD", "4294967296"}}},
       [](const AgentConfig& c) { EXPECT_EQ(c.Blacklist.MemoryUsageThreshold, int64_t{4} << 30); }},
      {"yaml inclusions left out keep the ini's, env adds its own",
       {"",
        "process_config:\n  process_blacklist:\n    inclusions:\n      amount_top_mem_usage: 3\n",
        {{"KEL_PROCESS_BLACKLIST_INCLUSIONS_TOP_CPU", "2"}}},
       [](const AgentConfig& c) {
         EXPECT_EQ(c.Blacklist.AmountTopMemoryUsage, 3);
         EXPECT_EQ(c.Blacklist.AmountTopCPUPercentageUsage, 2);
       }},
      {"ini blacklist kept by a yaml without patterns",
       {"[Main]\napi_key = k\n[process.config]\nblacklist = ^foo,^bar\n", "log_level: info\n", {}},
       [](const AgentConfig& c) {
         EXPECT_EQ(c.Blacklist.Patterns, (std::vector<std::string>{"^foo", "^bar"}));
       }},
      {"ini empty blacklist stays empty through yaml and env",
       {"[Main]\napi_key = k\n[process.config]\nblacklist =\n", "log_level: info\n", {}},
       [](const AgentConfig& c) { EXPECT_TRUE(c.Blacklist.Patterns.empty()); }},
      {"no source names a blacklist: the built-in one",
       {"", "log_level: info\n", {}},
       [](const AgentConfig& c) { EXPECT_EQ(c.Blacklist.Patterns, DefaultBlacklistPatterns()); }},
      {"yaml patterns replace, the broken one left out; env patterns win",
       {"", "process_config:\n  process_blacklist:\n    patterns: [\"(\", \"^a\"]\n", {}},
       [](const AgentConfig& c) { EXPECT_EQ(c.Blacklist.Patterns, (std::vector<std::string>{"^a"})); }},
      {"env patterns replace the yaml's",
       {"",
        "process_config:\n  process_blacklist:\n    patterns: [\"^a\"]\n",
        {{"KEL_PROCESS_BLACKLIST_PATTERNS", "^b,^c"}}},
       [](const AgentConfig& c) {
         EXPECT_EQ(c.Blacklist.Patterns, (std::vector<std::string>{"^b", "^c"}));
       }},
      {"with a yaml the agent module's log level and statsd port win over the ini's",
       {"[Main]\napi_key = k\nlog_level = DEBUG\nzepstatsd_port = 9000\n", "api_key: k\n", {}},
       [](const AgentConfig& c) {
         EXPECT_EQ(c.LogLevel, "info");
         EXPECT_EQ(c.StatsdPort, 8125);
         EXPECT_TRUE(c.UseAgentTransport);
       }},
      {"without a yaml the ini's stand",
       {"[Main]\napi_key = k\nlog_level = DEBUG\nzepstatsd_port = 9000\n", "", {}},
       [](const AgentConfig& c) {
         EXPECT_EQ(c.LogLevel, "debug");
         EXPECT_EQ(c.StatsdPort, 9000);
         EXPECT_FALSE(c.UseAgentTransport);
       }},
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

// The INI file's own forms: booleans in all their spellings, integers
// with base prefixes, lists split as written.
TEST(NewAgentConfigTest, IniForms) {
  auto load = [](const std::string& processConfig) {
    return Load({"[Main]\napi_key = k\n[process.config]\n" + processConfig, "", {}});
  };
  struct BoolCase {
    std::string text;
    bool strip;
  } bools[] = {{"yes", true}, {"Y", false},  {"y", true},    {"On", true},    {"TRUE", true},
               {"1", true},   {"no", false}, {"off", false}, {"maybe", false}};
  for (const auto& c : bools) {
    SCOPED_TRACE(c.text);
    auto cfg = load("strip_proc_arguments = " + c.text + "\nscrub_args = " + (c.strip ? "Off" : "on") + "\n");
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->Scrubber.StripAllArguments, c.strip);
    // "Y" and "maybe" are no booleans: scrub_args reads "on", the default false of the other stays.
    EXPECT_EQ(cfg->Scrubber.Enabled, !c.strip);
  }
  struct IntCase {
    std::string text;
    int queue;  // 20: not an integer, the default kept
  } ints[] = {{"16", 16}, {"0x10", 16}, {"0X1f", 31}, {"010", 8},  {"0o17", 15}, {"0b101", 5},
              {"+7", 7},  {"08", 20},   {"0x", 20},   {"1.5", 20}, {"0b2", 20},  {"1_000", 20}};
  for (const auto& c : ints) {
    SCOPED_TRACE(c.text);
    auto cfg = load("queue_size = " + c.text + "\n");
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->QueueSize, c.queue);
  }
  auto neg = load("windows_args_refresh_interval = -0x10\n");
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->Windows.ArgsRefreshInterval, -16);

  auto keys = Load({"[Main]\napi_key = a, b\n[process.config]\nendpoint = http://one:1,http://two:2\n", "", {}});
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->APIEndpoints.size(), 2u);
  EXPECT_EQ(keys->APIEndpoints[1].APIKey, " b");
}

// Each reader of boolean texts takes exactly its own words: the INI
// file's as written, the YAML file's and IsAffirmative's in any case.
TEST(BooleanTextsTest, EachReaderTakesItsOwnWords) {
  const std::vector<std::string> texts = {
      "1",     "0",  "t",  "T",   "f",   "F",   "true", "TRUE", "True", "tRuE", "false", "FALSE", "False",
      "fAlSe", "y",  "Y",  "yes", "YES", "Yes", "yEs",  "n",    "N",    "no",   "NO",    "No",    "nO",
      "on",    "ON", "On", "oN",  "off", "OFF", "Off",  "oFf",  "",     "2",    "enable"};
  const auto words = [](std::initializer_list<std::string> l) { return std::set<std::string>(l); };
  const auto iniTrue = words({"1", "t", "T", "true", "TRUE", "True", "y", "yes", "YES", "Yes", "on", "ON", "On"});
  const auto iniFalse = words({"0", "f", "F", "false", "FALSE", "False", "n", "no", "NO", "No", "off", "OFF", "Off"});
  const auto yamlTrue =
      words({"true", "TRUE", "True", "tRuE", "y", "Y", "yes", "YES", "Yes", "yEs", "on", "ON", "On", "oN"});
  const auto yamlFalse =
      words({"false", "FALSE", "False", "fAlSe", "n", "N", "no", "NO", "No", "nO", "off", "OFF", "Off", "oFf"});
  const auto affirmative = words({"1", "true", "TRUE", "True", "tRuE", "yes", "YES", "Yes", "yEs"});
  for (const std::string& t : texts) {
    SCOPED_TRACE("'" + t + "'");
    auto ini = IniFile::Parse("[s]\nk = " + t + "\n");
    ASSERT_TRUE(ini) << ini.error().message();
    EXPECT_EQ(ini->GetBool("s", "k", false), iniTrue.contains(t));
    EXPECT_EQ(ini->GetBool("s", "k", true), !iniFalse.contains(t));

    // log_to_console is off unless read true, scrub_args on unless read false.
    auto cfg = Load({"", "log_to_console: \"" + t + "\"\nprocess_config:\n  scrub_args: \"" + t + "\"\n", {}});
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->LogToConsole, yamlTrue.contains(t));
    EXPECT_EQ(cfg->Scrubber.Enabled, !yamlFalse.contains(t));

    EXPECT_EQ(IsAffirmative(t), affirmative.contains(t));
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
      // The URLs are split as written: a blank before one is part of it.
      {{"[Main]\napi_key = a,b\n[process.config]\nendpoint = http://one:1, http://two:2\n", "", {}},
       "invalid endpoint URL"},
  };
  for (const auto& c : cases) {
    auto cfg = Load(c.src);
    ASSERT_FALSE(cfg);
    EXPECT_NE(cfg.error().message().find(c.err), std::string::npos) << cfg.error().message();
  }
}

// The file's key as written is a secret handle: the agent module's, which
// its load resolved, is sent instead; a plain key stays the file's.
TEST(NewAgentConfigTest, ASecretHandleTakesTheResolvedKey) {
  struct Case {
    std::string fileKey;
    std::optional<std::string> resolved;
    std::string want;
  } cases[] = {
      {"ENC[key42]", "resolved-key", "resolved-key"},
      {" ENC[key42] ", "resolved-key", "resolved-key"},
      // The load could not resolve it: no key rather than the handle.
      {"ENC[key42]", "", ""},
      {"plain-key", "other-key", "plain-key"},
      {"ENC[key42]", std::nullopt, "ENC[key42]"},
  };
  for (const auto& c : cases) {
    auto cfg = Load({"", "api_key: \"" + c.fileKey + "\"\n", {}, c.resolved});
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->APIEndpoints[0].APIKey, c.want) << c.fileKey;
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

// A command that prints nothing, fails or cannot start: the operating
// system's name, and a line saying why, with what the command wrote on its
// standard error.
TEST(HostnameFallbackTest, WhyTheCommandGaveNoName) {
  const std::string dir = ::testing::TempDir() + "/hostcmd-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  auto script = [&](const std::string& name, const std::string& body) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  };
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  struct Case {
    std::string bin;
    std::string logged;
  } cases[] = {
      {script("quiet", "echo 'no agent here' >&2\n"),
       "error retrieving kel agent hostname, falling back to os.Hostname(): no agent here"},
      {script("fails", "echo oops >&2\nexit 3\n"),
       "error retrieving kel agent hostname, falling back to os.Hostname(): exit status 3"},
      {dir + "/missing", "error retrieving kel agent hostname, falling back to os.Hostname(): cannot start " + dir +
                             "/missing: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bin);
    log::logtest::ResetForTest();
    auto rec = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec, "info");
    AgentConfig cfg = NewDefaultAgentConfig();
    cfg.ZRAgentBin = c.bin;
    EXPECT_EQ(HostnameFallback(cfg, std::chrono::seconds(10)), buf);
    EXPECT_EQ(rec->Messages(), std::vector<std::string>{c.logged});
  }
  log::logtest::ResetForTest();
  std::filesystem::remove_all(dir);
}

// A bare command name is looked for in each folder of the PATH, in order,
// past folders where it is missing or not executable.
TEST(HostnameFallbackTest, BareCommandNameIsFoundOnThePath) {
  const std::string dir = ::testing::TempDir() + "/hostpath-" + std::to_string(::getpid());
  for (const char* sub : {"/first", "/second", "/third"}) std::filesystem::create_directories(dir + sub);
  auto write = [](const std::string& path, const std::string& body, std::filesystem::perms perms) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, perms);
  };
  const std::string name = "kelvane-host-" + std::to_string(::getpid());
  write(dir + "/first/" + name, "echo not-this-one\n", std::filesystem::perms::owner_read);
  write(dir + "/second/" + name, "echo from-the-path\n", std::filesystem::perms::owner_all);
  write(dir + "/third/" + name, "echo too-late\n", std::filesystem::perms::owner_all);
  const char* saved = std::getenv("PATH");
  const std::string oldPath = saved != nullptr ? saved : "";
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  AgentConfig c = NewDefaultAgentConfig();
  c.ZRAgentBin = name;
  ::setenv("PATH", (dir + "/missing:" + dir + "/first:" + dir + "/second:" + dir + "/third").c_str(), 1);
  EXPECT_EQ(HostnameFallback(c, std::chrono::seconds(10)), "from-the-path");
  ::setenv("PATH", (dir + "/missing:" + dir + "/third").c_str(), 1);
  EXPECT_EQ(HostnameFallback(c, std::chrono::seconds(10)), "too-late");
  // Nowhere on the PATH, or only where it cannot be run: the system's name.
  log::logtest::ResetForTest();
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::SetupLogger(rec, "info");
  ::setenv("PATH", (dir + "/missing").c_str(), 1);
  EXPECT_EQ(HostnameFallback(c, std::chrono::seconds(10)), buf);
  ::setenv("PATH", (dir + "/first").c_str(), 1);
  EXPECT_EQ(HostnameFallback(c, std::chrono::seconds(10)), buf);
  const std::string why = "error retrieving kel agent hostname, falling back to os.Hostname(): cannot start " + name;
  EXPECT_EQ(rec->Messages(),
            (std::vector<std::string>{why + ": No such file or directory", why + ": Permission denied"}));
  log::logtest::ResetForTest();
  ::setenv("PATH", oldPath.c_str(), 1);
  std::filesystem::remove_all(dir);
}

// An empty or relative PATH entry is not the folder taskwatch was started
// in: a bare name is never run from there.
TEST(HostnameFallbackTest, EmptyAndRelativePathEntriesAreSkipped) {
  const std::string dir = ::testing::TempDir() + "/hostcwd-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir + "/bin");
  const std::string name = "kelvane-host-" + std::to_string(::getpid());
  for (const std::string& path : {dir + "/" + name, dir + "/bin/" + name}) {
    std::ofstream(path) << "#!/bin/sh\necho from-the-working-folder\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  const char* saved = std::getenv("PATH");
  const std::string oldPath = saved != nullptr ? saved : "";
  const std::filesystem::path oldCwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  AgentConfig c = NewDefaultAgentConfig();
  c.ZRAgentBin = name;
  const std::vector<std::string> paths = {
      ":" + dir + "/missing", dir + "/missing:", dir + "/missing::/nonexistent", ".", "bin:./bin", ":"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    log::logtest::ResetForTest();
    auto rec = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec, "info");
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(HostnameFallback(c, std::chrono::seconds(10)), buf);
    EXPECT_EQ(rec->Messages(), std::vector<std::string>{"error retrieving kel agent hostname, falling back to "
                                                        "os.Hostname(): cannot start " +
                                                        name + ": No such file or directory"});
  }
  // The same folder named whole is looked in.
  ::setenv("PATH", (":" + dir + "/bin").c_str(), 1);
  EXPECT_EQ(HostnameFallback(c, std::chrono::seconds(10)), "from-the-working-folder");
  log::logtest::ResetForTest();
  ::setenv("PATH", oldPath.c_str(), 1);
  std::filesystem::current_path(oldCwd);
  std::filesystem::remove_all(dir);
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
  EXPECT_EQ(SyslogFormat("h%1", "taskwatch", 42), "%SyslogPriority(20)1 %DateRFC3339 h%%1 taskwatch 42 - - %Msg%n");
}

// The syslog output: one UDP datagram per line to the receiver, with the
// RFC 5424 header of facility 20 and its own level filter.
TEST(LoggerSyslogTest, HeaderAndLevel) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  LoggerConfig cfg;
  cfg.LogLevel = "error";  // the file and console would take errors only
  cfg.Syslog = true;
  cfg.SyslogLevel = "INFO";
  cfg.SyslogHost = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  log::Flush();
  ASSERT_FALSE(NewLogger(cfg));
  log::Debugf("not for syslog");
  log::Infof("to syslog %d", 7);
  log::Flush();
  // Lines other tests left in the facade's queue may come first.
  std::string got;
  for (int i = 0; i < 5000 && got.find("- - to syslog") == std::string::npos; i++) {
    char buf[2048];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.assign(buf, static_cast<size_t>(n));
    EXPECT_EQ(got.find("not for syslog"), std::string::npos);
  }
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::regex header("<166>1 \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d) " + std::string(host) +
                          " taskwatch " + std::to_string(::getpid()) + " - - to syslog 7\n?");
  EXPECT_TRUE(std::regex_match(got, header)) << got;
  ::close(fd);
  ASSERT_FALSE(NewLoggerLevel("info", "", false));
}

}  // namespace
}  // namespace kelvane::taskwatch::config
