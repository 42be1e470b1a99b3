#include "pkg/config/legacy/legacy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/config/converter.h"
#include "pkg/util/ini/ini.h"

namespace kelvane::config::legacy {
namespace {

namespace fs = std::filesystem;

Config Main(std::initializer_list<std::pair<const std::string, std::string>> options) {
  Config c;
  for (auto o : kMainOptions) c[std::string(o)] = "";
  for (const auto& [k, v] : options) c[k] = v;
  return c;
}

class LegacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("legacy-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  LegacyConfigConverter cv_ = NewConfigConverter();
  std::ostringstream out_;
};

TEST_F(LegacyTest, GetAgentConfigReadsMainWithReferencesAndTraceSectionsAsWritten) {
  std::string p = Write("kelvane.conf", R"([DEFAULT]
base = example.org
[Main]
kel_url = https://%(base)s
api_key = k
[trace.api]
endpoint = https://%(base)s/t
[trace.unknown]
x = 1
)");
  auto c = GetAgentConfig(p);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->at("kel_url"), "https://example.org");
  EXPECT_EQ(c->at("hostname"), "");  // every option, empty when missing
  EXPECT_EQ(c->at("trace.api.endpoint"), "https://%(base)s/t");
  EXPECT_EQ(c->count("trace.unknown.x"), 0u);
  EXPECT_EQ(c->size(), kMainOptions.size() + 1);

  EXPECT_FALSE(GetAgentConfig(Write("nomain.conf", "[Other]\na = 1\n")));
  EXPECT_FALSE(GetAgentConfig(Write("loop.conf", "[Main]\nkel_url = %(api_key)s\napi_key = %(kel_url)s\n")));
  EXPECT_FALSE(GetAgentConfig((dir_ / "missing.conf").string()));
}

TEST_F(LegacyTest, URLsAndKeysPairUp) {
  struct Case {
    std::string urls, keys, err, url, key, additional;
  } cases[] = {
      {"a,b", "k1", "Invalid number of 'zr_url'/'api_key': please provide one api_key for each url", "", "", ""},
      {"a,b,a", "k1, k2 ,k3", "", "a", "k1", "a=[k3] b=[k2] "},
      {"a,", "k1,", "Found empty additional 'zr_url' or 'api_key'. Please check that you don't have any misplaced commas",
       "a", "k1", ""},
      {"http://localhost:7077", "k", "", "<unset>", "k", ""},
      {"", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto cv = NewConfigConverter();
    util::Error err = extractURLAPIKeys(Main({{"kel_url", c.urls}, {"api_key", c.keys}}), cv);
    EXPECT_EQ(err.message(), c.err) << c.urls;
    if (!c.err.empty() && c.key.empty()) {
      EXPECT_FALSE(cv.IsSet("api_key"));
      continue;
    }
    EXPECT_EQ(cv.IsSet("kel_url") ? cv.GetString("kel_url") : "<unset>", c.url) << c.urls;
    EXPECT_EQ(cv.GetString("api_key"), c.key);
    std::string additional;
    for (const auto& [u, ks] : cv.GetStringMapStringSlice("additional_endpoints")) {
      additional += u + "=[";
      for (size_t i = 0; i < ks.size(); i++) additional += (i ? "," : "") + ks[i];
      additional += "] ";
    }
    EXPECT_EQ(additional, c.additional) << c.urls;
  }
}

TEST_F(LegacyTest, ProxyUserAndPasswordCannotMoveTheHost) {
  struct Case {
    std::string host, port, user, password, want;
  } cases[] = {
      {"proxy.example", "3128", "u", "p", "http://u:p@proxy.example:3128"},
      {"https://proxy.example", "", "u", "", "https://u@proxy.example"},
      {"proxy.example", "3128", "", "ignored", "http://proxy.example:3128"},
      {"proxy.example", "3128", "me@corp", "p@ss:w/rd", "http://me%40corp:p%40ss%3Aw%2Frd@proxy.example:3128"},
  };
  for (const auto& c : cases) {
    auto m = BuildProxySettings(
        Main({{"proxy_host", c.host}, {"proxy_port", c.port}, {"proxy_user", c.user}, {"proxy_password", c.password}}));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->at("http"), c.want);
    EXPECT_EQ(m->at("https"), c.want);
  }
  EXPECT_TRUE(BuildProxySettings(Main({}))->empty());
  auto bad = BuildProxySettings(Main({{"proxy_host", "http://bad host:x"}}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("unable to import value of settings 'proxy_host': "));
}

TEST_F(LegacyTest, HistogramsProvidersAndSplitting) {
  EXPECT_EQ(buildHistogramPercentiles(Main({{"histogram_percentiles", "0.95, 0.999, 1, x, 0.5"}}), out_),
            (std::vector<std::string>{"0.95", "1.00", "0.50"}));
  EXPECT_EQ(buildHistogramAggregates(Main({{"histogram_aggregates", "max, median, p99"}}), out_),
            (std::vector<std::string>{"max", "median"}));
  EXPECT_EQ(out_.str(),
            "warning: ignoring invalid histogram percentile 1\nwarning: ignoring invalid histogram percentile x\n"
            "warning: ignored histogram aggregate p99 is invalid\n");
  EXPECT_TRUE(buildHistogramPercentiles(Main({}), out_).empty());

  auto zk = buildConfigProviders(Main({{"sd_config_backend", "zk"}, {"sd_backend_host", "h"}, {"consul_token", "t"}}));
  ASSERT_TRUE(zk);
  ASSERT_EQ(zk->size(), 1u);
  EXPECT_EQ((*zk)[0].Name, "zookeeper");
  EXPECT_EQ((*zk)[0].TemplateURL, "h");
  EXPECT_TRUE((*zk)[0].Polling);
  EXPECT_EQ((*zk)[0].Token, "");
  auto consul = buildConfigProviders(
      Main({{"sd_config_backend", "consul"}, {"sd_backend_host", "h"}, {"sd_backend_port", "8500"}, {"consul_token", "t"}}));
  EXPECT_EQ((*consul)[0].TemplateURL, "h:8500");
  EXPECT_EQ((*consul)[0].Token, "t");
  EXPECT_EQ(buildConfigProviders(Main({})).error().message(), "configuration backend  is invalid");

  struct Split {
    std::string in;
    std::vector<std::string> want;
    bool ok;
  } splits[] = {
      {"GET /health, \"a,b\",c", {"GET /health", "a,b", "c"}, true},
      {"x\"y, z", {"x\"y", "z"}, true},
      {"\n\nfirst,record\nsecond", {"first", "record"}, true},
      {"", {}, false},
  };
  for (const auto& s : splits) {
    auto got = splitString(s.in, ',');
    ASSERT_EQ(got.has_value(), s.ok) << s.in;
    if (s.ok) {
      EXPECT_EQ(*got, s.want) << s.in;
    }
  }
}

TEST_F(LegacyTest, FromAgentConfigWritesTheTable) {
  Config c = Main({{"kel_url", "https://app.example"},
                   {"api_key", "k"},
                   {"skip_ssl_validation", "Yes"},
                   {"tags", "a:1, b:2"},
                   {"forwarder_timeout", "+20"},
                   {"default_integration_http_timeout", "9s"},
                   {"taskwatch_enabled", "no"},
                   {"service_discovery_backend", "Docker"},
                   {"syslog_host", "h"},
                   {"syslog_port", "514"},
                   {"non_local_traffic", "true"},
                   {"disable_file_logging", "True"},
                   {"trace.sampler.extra_sample_rate", "0.5"},
                   {"trace.analyzed_spans.svc|op", "1"},
                   {"trace.ignore.resource", ""}});
  ASSERT_FALSE(FromAgentConfig(c, cv_, out_));
  EXPECT_TRUE(cv_.GetBool("skip_ssl_validation"));
  EXPECT_EQ(cv_.GetStringSlice("tags"), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(cv_.GetInt("forwarder_timeout"), 20);
  EXPECT_FALSE(cv_.IsSet("default_integration_http_timeout") &&
               cv_.GetString("default_integration_http_timeout") == "9s");
  EXPECT_EQ(cv_.GetString("process_config.enabled"), "disabled");
  EXPECT_FALSE(cv_.IsSet("listeners") && !cv_.GetStringSlice("listeners").empty());
  EXPECT_EQ(cv_.GetString("syslog_uri"), "h:514");
  EXPECT_TRUE(cv_.GetBool("zepstatsd_non_local_traffic"));
  EXPECT_TRUE(cv_.GetBool("apm_config.apm_non_local_traffic"));
  EXPECT_EQ(cv_.GetString("disable_file_logging"), "True");
  EXPECT_TRUE(cv_.GetBool("hostname_fqdn"));
  EXPECT_EQ(cv_.GetString("apm_config.extra_sample_rate"), "0.5");
  EXPECT_EQ(cv_.GetStringMapString("apm_config.analyzed_spans").at("svc|op"), "1");
  EXPECT_EQ(out_.str(), "Ignoring value provided trace.ignore.resource because of parsing error\n");

  auto empty = NewConfigConverter();
  ASSERT_FALSE(FromAgentConfig(Main({{"tags", ""}}), empty, out_));
  EXPECT_EQ(empty.GetStringSlice("tags"), (std::vector<std::string>{""}));
  EXPECT_FALSE(empty.IsSet("process_config.enabled") && empty.GetString("process_config.enabled") == "disabled");
  EXPECT_EQ(empty.GetString("syslog_uri"), "");
}

TEST_F(LegacyTest, SpanhubKeepsOnlyTheSectionsItReads) {
  std::string src = Write("kelvane.conf",
                          "[Main]\napi_key = k\n[trace.api]\napi_key = secret\n[trace.sampler]\nextra_sample_rate = "
                          "0.5\n[trace.receiver]\nreceiver_port = 8126\n");
  std::string dst = (dir_ / "spanhub.conf").string();
  auto written = ImportSpanhubConfig(src, dst);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_TRUE(*written);
  EXPECT_EQ(Read(dst), "[trace.sampler]\nextra_sample_rate = 0.5\n\n[trace.receiver]\nreceiver_port = 8126\n\n");

  std::string only = Write("only.conf", "[Main]\n[trace.api]\na = 1\n[trace.config]\nb = 2\n");
  std::string none = (dir_ / "none.conf").string();
  auto w2 = ImportSpanhubConfig(only, none);
  ASSERT_TRUE(w2) << w2.error().message();
  EXPECT_FALSE(*w2);
  EXPECT_FALSE(fs::exists(none));
}

TEST_F(LegacyTest, DockerCheckFileAndItsAgentKeys) {
  std::string src = Write("docker_daemon.yaml", R"(init_config:
  docker_root: /host/
instances:
  - collect_labels_as_tags: [viz, team]
    exclude: ["image:foo", "docker_image:bar", "container_name:baz", "kube_namespace:x"]
    include: ["nocolon"]
    collect_exit_codes: true
  - {}
)");
  std::string dst = (dir_ / "new" / "docker.d" / "conf.yaml").string();
  ASSERT_FALSE(ImportDockerConf(src, dst, false, cv_, out_));
  EXPECT_EQ(cv_.GetString("container_cgroup_root"), "/host/sys/fs/cgroup");
  EXPECT_EQ(cv_.GetString("container_proc_root"), "/host/proc");
  EXPECT_EQ(cv_.GetStringSlice("ac_exclude"), (std::vector<std::string>{"image:foo", "image:bar", "name:baz"}));
  EXPECT_FALSE(cv_.IsSet("ac_include") && !cv_.GetStringSlice("ac_include").empty());
  EXPECT_EQ(cv_.GetStringMapString("docker_labels_as_tags"),
            (StringMapString{{"team", "team"}, {"viz", "viz"}}));
  std::string written = Read(dst);
  EXPECT_NE(written.find("collect_exit_codes: true"), std::string::npos) << written;
  EXPECT_EQ(written.find("exclude"), std::string::npos) << written;
  std::string o = out_.str();
  EXPECT_NE(o.find("contains more than one instance: converting only the first one"), std::string::npos);
  EXPECT_NE(o.find("Prefix 'kube_namespace' will be dropped"), std::string::npos);
  EXPECT_NE(o.find("\"include\" item wrongly formatted (should be 'tag:value'), got 'nocolon'"), std::string::npos);

  // An existing destination: refused without overwrite, kept as .bak with it.
  util::Error refused = ImportDockerConf(src, dst, false, cv_, out_);
  EXPECT_EQ(refused.message(), "destination file already exists, run the command again with --force or -f to overwrite it");
  ASSERT_FALSE(ImportDockerConf(src, dst, true, cv_, out_));
  EXPECT_EQ(Read(dst + ".bak"), written);

  // Only a logs section: the root keys, no check file.
  auto cv = NewConfigConverter();
  std::string logsOnly = Write("logs/docker_daemon.yaml", "init_config:\n  docker_root: /r\nlogs:\n  - type: docker\n");
  std::string dst2 = (dir_ / "new2" / "docker.d" / "conf.yaml").string();
  ASSERT_FALSE(ImportDockerConf(logsOnly, dst2, false, cv, out_));
  EXPECT_EQ(cv.GetString("container_proc_root"), "/r/proc");
  EXPECT_FALSE(fs::exists(dst2));
  util::Error none = ImportDockerConf(Write("empty/docker_daemon.yaml", "init_config: {}\n"), dst2, false, cv, out_);
  EXPECT_TRUE(none.message().starts_with("Could not load ")) << none.message();
}

TEST_F(LegacyTest, KubernetesCheckFileKeysAndDeprecations) {
  std::string src = Write("kubernetes.yaml", R"(init_config: {}
instances:
  - kubelet_port: 10255
    host: node
    kubelet_tls_verify: "no"
    collect_events: true
    api_server_url: https://api
    apiserver_ca_cert: /ca
    tags: ["a:b"]
    leader_lease_duration: 30
)");
  std::string dst = (dir_ / "new" / "kubelet.d" / "conf.yaml").string();
  auto imported = importKubernetesConfWithDeprec(src, dst, false, cv_, out_);
  ASSERT_TRUE(imported) << imported.error().message();
  const kubeDeprecations& deprecations = *imported;
  EXPECT_EQ(cv_.GetInt("kubernetes_http_kubelet_port"), 10255);
  EXPECT_EQ(cv_.GetInt("kubernetes_https_kubelet_port"), 10255);
  EXPECT_EQ(cv_.GetString("kubernetes_kubelet_host"), "node");
  EXPECT_TRUE(cv_.GetBool("kubernetes_collect_service_tags"));
  EXPECT_TRUE(cv_.GetBool("collect_kubernetes_events"));
  EXPECT_FALSE(cv_.GetBool("leader_election"));
  EXPECT_EQ(cv_.GetInt("leader_lease_duration"), 30);
  std::string written = Read(dst);
  EXPECT_NE(written.find("cadvisor_port: 0"), std::string::npos) << written;
  EXPECT_NE(written.find("a:b"), std::string::npos) << written;
  EXPECT_NE(out_.str().find("The following fields are deprecated and not converted:\n"
                            "  - api_server_url, apiserver_ca_cert: please use kubernetes_kubeconfig_path instead\n"),
            std::string::npos)
      << out_.str();
  ASSERT_EQ(deprecations.entries().size(), 1u);

  // kubelet_tls_verify "no" is not a boolean text: nothing written.
  auto cv = NewConfigConverter();
  (void)importKubernetesConfWithDeprec(src, (dir_ / "again" / "conf.yaml").string(), false, cv, out_);
  EXPECT_EQ(cv.Get("kubelet_tls_verify").boolean() ? *cv.Get("kubelet_tls_verify").boolean() : true,
            NewConfigConverter().GetBool("kubelet_tls_verify"));
}

// true, yes and 1 in any case are affirmative, any other text is not, and
// no text at all is an error.
TEST(IsAffirmativeTest, TrueYesAndOneInAnyCase) {
  for (std::string_view yes : {"true", "TRUE", "tRuE", "yes", "YES", "Yes", "1"}) {
    auto v = isAffirmative(yes);
    ASSERT_TRUE(v) << yes;
    EXPECT_TRUE(*v) << yes;
  }
  for (std::string_view no : {"false", "no", "0", "on", "y", "t", "T", "2", " yes", "yes "}) {
    auto v = isAffirmative(no);
    ASSERT_TRUE(v) << no;
    EXPECT_FALSE(*v) << no;
  }
  auto empty = isAffirmative("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "value is empty");
}

}  // namespace
}  // namespace kelvane::config::legacy
