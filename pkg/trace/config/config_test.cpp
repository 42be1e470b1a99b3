#include "pkg/trace/config/config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/fargate/fargate.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::trace::config {
namespace {

AgentConfig FromYAML(const std::string& yaml) {
  auto store = ::kelvane::config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  ::kelvane::config::InitConfig(*store);
  store->SetConfigType("yaml");
  std::istringstream in(yaml);
  EXPECT_FALSE(store->ReadConfig(in));
  AgentConfig c;
  ApplyConfig(c, *store);
  return c;
}

TEST(ApplyConfigTest, Endpoints) {
  AgentConfig c = FromYAML(
      "api_key: ' k1 '\n"
      "site: example.com\n"
      "apm_config:\n"
      "  apm_kel_url: http://127.0.0.1:7\n"
      "  additional_endpoints:\n"
      "    http://b:1: [k2, ' k3']\n"
      "    http://c:1: []\n");
  ASSERT_EQ(c.Endpoints.size(), 3u);
  EXPECT_EQ(c.Endpoints[0].Host, "http://127.0.0.1:7");  // the URL key wins over the site
  EXPECT_EQ(c.APIKey(), "k1");
  EXPECT_EQ(c.Endpoints[1].Host, "http://b:1");
  EXPECT_EQ(c.Endpoints[2].APIKey, "k3");
}

TEST(ApplyConfigTest, Fields) {
  struct Case {
    std::string yaml;
    std::function<void(const AgentConfig&)> check;
  } cases[] = {
      {"apm_config:\n  max_cpu_percent: 50\n", [](const AgentConfig& c) { EXPECT_EQ(c.MaxCPU, 0.5); }},
      {"bind_host: 10.0.0.1\napm_config:\n  apm_non_local_traffic: true\n",
       [](const AgentConfig& c) {
         EXPECT_EQ(c.StatsdHost, "10.0.0.1");
         EXPECT_EQ(c.ReceiverHost, "0.0.0.0");
       }},
      {"tags: [a:b, 'env:from-tags']\nextra_tags: ['env:extra']\n",
       [](const AgentConfig& c) { EXPECT_EQ(c.DefaultEnv, "from-tags"); }},
      {"env: top\napm_config:\n  env: apm\n", [](const AgentConfig& c) { EXPECT_EQ(c.DefaultEnv, "apm"); }},
      {"log_level: DEBUG\n", [](const AgentConfig& c) { EXPECT_FALSE(c.LogThrottling); }},
      {"log_level: DEBUG\napm_config:\n  log_throttling: true\n",
       [](const AgentConfig& c) { EXPECT_TRUE(c.LogThrottling); }},
      {"api_key: new\napm_config:\n  api_key: old\n", [](const AgentConfig& c) { EXPECT_EQ(c.APIKey(), "old"); }},
      {"apm_config:\n  trace_writer:\n    queue_size: 7\n    flush_period_seconds: 0.5\n  stats_writer:\n"
       "    connection_limit: 3\n",
       [](const AgentConfig& c) {
         EXPECT_EQ(c.TraceWriter.QueueSize, 7);
         EXPECT_EQ(c.TraceWriter.FlushPeriodSeconds, 0.5);
         EXPECT_EQ(c.StatsWriter.ConnectionLimit, 3);
       }},
      {"apm_config:\n  filter_tags:\n    require: ['env:prod', ' key ', 'a:b:c']\n",
       [](const AgentConfig& c) {
         ASSERT_EQ(c.RequireTags.size(), 3u);
         EXPECT_EQ(c.RequireTags[0].K, "env");
         EXPECT_EQ(c.RequireTags[0].V, "prod");
         EXPECT_EQ(c.RequireTags[1].K, "key");
         EXPECT_EQ(c.RequireTags[1].V, "");
         EXPECT_EQ(c.RequireTags[2].V, "b:c");
       }},
      {"apm_config:\n  replace_tags:\n    - name: http.url\n      pattern: 'token=[^&]*'\n      repl: 'token=?'\n"
       "  obfuscation:\n    redis:\n      enabled: true\n    http:\n      remove_query_string: true\n",
       [](const AgentConfig& c) {
         ASSERT_EQ(c.ReplaceTags.size(), 1u);
         EXPECT_EQ(c.ReplaceTags[0].Name, "http.url");
         EXPECT_EQ(c.ReplaceTags[0].Pattern, "token=[^&]*");
         EXPECT_EQ(c.ReplaceTags[0].Repl, "token=?");
         EXPECT_TRUE(c.Obfuscation.Redis.Enabled);
         EXPECT_TRUE(c.Obfuscation.HTTP.RemoveQueryString);
         EXPECT_FALSE(c.Obfuscation.Memcached.Enabled);
       }},
      {"apm_config:\n  max_catalog_entries: 2\n", [](const AgentConfig& c) { EXPECT_EQ(c.MaxCatalogEntries, 2); }},
      {"apm_config:\n  receiver_port: 9126\n  max_payload_size: 2048\n",
       [](const AgentConfig& c) {
         EXPECT_EQ(c.ReceiverPort, 9126);
         EXPECT_EQ(c.MaxRequestBytes, 2048);
         EXPECT_EQ(c.OTLPReceiver.MaxRequestBytes, 2048);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    c.check(FromYAML(c.yaml));
  }
}

// Optional lists nobody set are not read (reading one warns), and lists
// that are set still are.
TEST(ApplyConfigTest, UnsetListsLogNoWarning) {
  auto recorder = std::make_shared<log::logtest::Recorder>();
  log::logtest::ResetForTest();
  log::SetupLogger(recorder, "debug");
  AgentConfig quiet = FromYAML("api_key: k\n");
  AgentConfig set = FromYAML(
      "apm_config:\n  filter_tags:\n    reject: ['a:b']\n"
      "  obfuscation:\n    mongodb:\n      keep_values: [k1]\n");
  std::vector<std::string> warnings;
  for (const auto& r : recorder->Records()) {
    if (r.level == log::LogLevel::Warn) warnings.push_back(r.message);
  }
  log::logtest::ResetForTest();
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  EXPECT_TRUE(quiet.RejectTags.empty());
  ASSERT_EQ(set.RejectTags.size(), 1u);
  EXPECT_EQ(set.Obfuscation.Mongo.KeepValues, std::vector<std::string>{"k1"});
}

// The HTTPS proxy is kept only when it reads as a URL; a text that does not
// is logged with the parser's reason and leaves the field empty.
TEST(ApplyConfigTest, ProxyURL) {
  struct Case {
    std::string https, want, error;
  } cases[] = {
      {"http://proxy.local:3128", "http://proxy.local:3128", ""},
      {"http://proxy\\x7f:1", "", "Failed to parse proxy URL from proxy.https configuration: parse "},
      {"http://[::1:3128", "", "Failed to parse proxy URL from proxy.https configuration: parse "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.https);
    auto recorder = std::make_shared<log::logtest::Recorder>();
    log::logtest::ResetForTest();
    log::SetupLogger(recorder, "debug");
    AgentConfig got = FromYAML("proxy:\n  https: \"" + c.https + "\"\n");
    std::string error;
    for (const auto& r : recorder->Records()) {
      if (r.level == log::LogLevel::Error) error = r.message;
    }
    log::logtest::ResetForTest();
    EXPECT_EQ(got.ProxyURL, c.want);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_TRUE(error.starts_with(c.error)) << error;
    }
  }
}

// `eks_fargate` wins; else an ECS Fargate task reads "ECS"; else "Unknown".
// A detection that outlasts its 2 seconds is logged and reads "Unknown".
TEST(DetectOrchestratorTest, EKSThenECSThenUnknown) {
  struct Case {
    bool eks, ecs;
    std::string want;
  } cases[] = {{true, true, "EKS"}, {true, false, "EKS"}, {false, true, "ECS"}, {false, false, "Unknown"}};
  for (const Case& c : cases) {
    ::kelvane::config::Global().Set("eks_fargate", c.eks);
    auto was = fargate::SetECSFargateImpl([&](const util::Context&) { return c.ecs; });
    EXPECT_EQ(DetectOrchestrator(), c.want) << c.eks << c.ecs;
    fargate::SetECSFargateImpl(std::move(was));
  }
  ::kelvane::config::Global().Set("eks_fargate", false);
}

TEST(DetectOrchestratorTest, ADetectionPastItsBudgetIsLoggedAndUnknown) {
  log::logtest::Capture logs;
  auto was = fargate::SetECSFargateImpl([](const util::Context& ctx) {
    (void)ctx.Done().Recv();  // a metadata service that never answers
    return false;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DetectOrchestrator(), "Unknown");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  fargate::SetECSFargateImpl(std::move(was));
  EXPECT_EQ(logs.Count("Failed to get Fargate orchestrator. This may cause issues if you are in a Fargate instance: "
                       "context deadline exceeded"),
            1)
      << logs.All();
}

TEST(ValidateTest, MissingKeyComesFirst) {
  AgentConfig c;
  c.Hostname.clear();
  EXPECT_TRUE(util::Is(Validate(c), ErrMissingAPIKey()));
  c.Endpoints[0].APIKey = "k";
  c.Hostname = "h";
  c.ZRAgentBin.clear();
  EXPECT_EQ(Validate(c).message(), "agent binary path not set");
  c.ZRAgentBin = "/bin/agent";
  EXPECT_FALSE(Validate(c));
}

TEST(ToJSONTest, NeverHoldsTheAPIKey) {
  AgentConfig c;
  c.Endpoints = {{"secret-key-12345", "http://a", true}};
  const std::string j = ToJSON(c);
  EXPECT_EQ(j.find("secret-key-12345"), std::string::npos);
  EXPECT_NE(j.find("\"Host\":\"http://a\""), std::string::npos);
}

TEST(ApplyConfigTest, InterpreterAnalyzedSpansStackTracesAndEnv) {
  AgentConfig c = FromYAML(
      "env: Prod-Env\n"
      "apm_config:\n"
      "  replace_tags:\n"
      "    - {name: a, pattern: x, repl: y}\n"
      "    - {name: b, pattern: x, repl: y}\n"
      "  obfuscation:\n"
      "    remove_stack_traces: true\n"
      "  span_interpreter:\n"
      "    service_identifiers: [db.instance, db.type]\n"
      "  analyzed_spans:\n"
      "    'web|http.request': 1\n"
      "    'db|query': '0.5'\n"
      "    'a|b|c': 1\n"
      "    'web|bad': nope\n"
      "  analyzed_rate_by_service:\n"
      "    web: 0.25\n");
  EXPECT_EQ(c.DefaultEnv, "prod-env");
  ASSERT_EQ(c.ReplaceTags.size(), 3u);
  EXPECT_EQ(c.ReplaceTags[2].Name, "error.stack");
  EXPECT_EQ(c.ReplaceTags[2].Pattern, "(?s).*");
  EXPECT_EQ(c.ReplaceTags[2].Repl, "?");
  EXPECT_EQ(c.InterpreterServiceIdentifiers, (std::vector<std::string>{"db.instance", "db.type"}));
  EXPECT_EQ(c.AnalyzedSpansByService, (std::map<std::string, std::map<std::string, double>>{
                                          {"web", {{"http.request", 1}}}, {"db", {{"query", 0.5}}}}));
  EXPECT_EQ(c.AnalyzedRateByServiceLegacy, (std::map<std::string, double>{{"web", 0.25}}));

  AgentConfig d = FromYAML("apm_config:\n  span_interpreter:\n    other: 1\n");
  EXPECT_EQ(d.InterpreterServiceIdentifiers, std::vector<std::string>{"db.instance"});
  EXPECT_EQ(d.DefaultEnv, "none");
}

TEST(ApplyConfigTest, DockerAgentListensOnAllAddresses) {
  ::setenv("DOCKER_KEL_AGENT", "true", 1);
  AgentConfig c = FromYAML("api_key: k\n");
  AgentConfig bound = FromYAML("bind_host: 10.0.0.2\n");
  ::unsetenv("DOCKER_KEL_AGENT");
  EXPECT_EQ(c.ReceiverHost, "0.0.0.0");
  EXPECT_EQ(bound.ReceiverHost, "10.0.0.2");
}

// The agent program runs with its one argument and no shell: a quote in
// its path is part of the path, never a command.
TEST(RunAgentHostnameTest, NoShell) {
  const auto dir = std::filesystem::temp_directory_path() / ("it's a \"dir\" $(x) " + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto agent = dir / "agent";
  const auto marker = dir / "ran";
  {
    std::ofstream f(agent);
    f << "#!/bin/sh\n[ \"$1\" = hostname ] && [ $# -eq 1 ] && echo fakehost && exit 0\nexit 3\n";
  }
  std::filesystem::permissions(agent, std::filesystem::perms::owner_all);
  auto out = RunAgentHostname(agent.string());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "fakehost\n");

  // What a shell would have run.
  const std::string evil = dir.string() + "/x'; touch '" + marker.string() + "'; echo '";
  EXPECT_FALSE(RunAgentHostname(evil));
  EXPECT_FALSE(std::filesystem::exists(marker));

  {
    std::ofstream f(agent);
    f << "#!/bin/sh\necho half\nexit 3\n";
  }
  auto failed = RunAgentHostname(agent.string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 3");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelvane::trace::config
