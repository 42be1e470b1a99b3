/*
 * Checks how configured, extra and discovered providers and listeners are merged, and how the poll
 * interval is chosen. Each case is a short YAML text turned into a configuration plus a set of
 * feature names standing in for the detected environment, so no container runtime is needed.
 * Results are mostly compared as lists of names, which checks the order as well as the content.
 */
#include "cmd/agent/common/components.h"

#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/util/log/logtest.h"

namespace kelvane::agent::common {
namespace {

// Sets defaults for the keys the functions under test read besides the two lists, so a case need
// only spell out what it changes. EXPECT is used because the ASSERT macros cannot return from a
// function that has a result.
std::shared_ptr<config::Config> ConfigFrom(const std::string& yaml) {
  auto cfg = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  cfg->SetDefault("extra_config_providers", config::StringList{});
  cfg->SetDefault("extra_listeners", config::StringList{});
  cfg->SetDefault("ad_config_poll_interval", int64_t{10});
  cfg->SetDefault("prometheus_scrape.enabled", false);
  cfg->SetConfigType("yaml");
  std::istringstream in(yaml);
  EXPECT_FALSE(cfg->ReadConfig(in));
  return cfg;
}

std::vector<std::string> Names(const std::vector<config::ConfigurationProviders>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.Name);
  return out;
}
std::vector<std::string> Names(const std::vector<Listeners>& ls) {
  std::vector<std::string> out;
  for (const auto& l : ls) out.push_back(l.Name);
  return out;
}

// The lambda holds its own copy of the set, since it is called after this function has returned.
std::function<bool(std::string_view)> Env(std::set<std::string> features) {
  return [features](std::string_view f) { return features.count(std::string(f)) > 0; };
}

TEST(ConfigProviders, DockerIsRegisteredAsContainerWithItsSettings) {
  auto cfg = ConfigFrom(
      "config_providers:\n"
      "  - name: docker\n    polling: true\n    poll_interval: 3s\n"
      "  - name: etcd\n    polling: false\n");
  auto ps = BuildConfigProviders(*cfg, {}, {});
  ASSERT_TRUE(ps.has_value());
  // docker was named first but is taken out and appended under its new name, so it now follows
  // etcd. The next two checks show that its settings moved along with it.
  EXPECT_EQ(Names(*ps), (std::vector<std::string>{"etcd", "container"}));
  EXPECT_TRUE(ps->at(1).Polling);
  EXPECT_EQ(ps->at(1).PollInterval, "3s");
}

TEST(ConfigProviders, ExtraNamesDoNotReplaceConfiguredOnes) {
  // kubelet appears in both settings with different polling: the configured entry says false,
  // while an extra name would be polled. The value that survives shows which entry was kept.
  auto cfg = ConfigFrom(
      "config_providers:\n  - name: kubelet\n    polling: false\n"
      "extra_config_providers: [kubelet, clusterchecks]\n");
  auto ps = BuildConfigProviders(*cfg, {}, {});
  ASSERT_TRUE(ps.has_value());
  EXPECT_EQ(Names(*ps), (std::vector<std::string>{"kubelet", "clusterchecks"}));
  EXPECT_FALSE(ps->at(0).Polling) << "the entry of config_providers is used unchanged";
  EXPECT_TRUE(ps->at(1).Polling) << "extra providers are polled";
}

TEST(ConfigProviders, DiscoveredProvidersFillTheGaps) {
  auto cfg = ConfigFrom("config_providers:\n  - name: container\n    poll_interval: 5s\n"
                        "prometheus_scrape:\n  enabled: true\n");
  auto ps = BuildConfigProviders(*cfg, DiscoverComponentsFromConfig(*cfg),
                                 DiscoverComponentsFromEnv(Env({"docker", "kubernetes"})));
  ASSERT_TRUE(ps.has_value());
  // The discovered container provider is dropped because that name is configured. What the
  // configuration implies is merged before what the environment implies, so prometheus_pods
  // precedes kubelet.
  EXPECT_EQ(Names(*ps), (std::vector<std::string>{"container", "prometheus_pods", "kubelet"}));
  EXPECT_EQ(ps->at(0).PollInterval, "5s") << "the configured container provider wins over the discovered one";
}

TEST(ConfigProviders, UnreadableSettingIsAnError) {
  // A plain string cannot be read as a list, and the call must fail instead of going on with no
  // providers.
  auto cfg = ConfigFrom("config_providers: not-a-list\n");
  EXPECT_FALSE(BuildConfigProviders(*cfg, {}, {}).has_value());
}

TEST(Listeners, Rules) {
  struct Case {
    std::string what;
    std::string yaml;
    std::set<std::string> env;
    std::vector<std::string> want;
  };
  // In the second case both "docker" entries are renamed and kept, while the container listener
  // found in the environment is dropped as already present. In the fourth, Kubernetes makes
  // discovery offer kubelet instead of container, and the configured container then excludes it.
  // The environment listener conflicts with nothing and appears in every result.
  const Case cases[] = {
      {"docker detected, nothing configured", "", {"docker"}, {"environment", "container"}},
      {"docker renamed, extras included, no de-duplication",
       "listeners:\n  - name: docker\nextra_listeners: [docker, snmp]\n",
       {"docker"},
       {"container", "container", "snmp", "environment"}},
      {"configured kubelet keeps the discovered container out",
       "listeners:\n  - name: kubelet\n",
       {"docker"},
       {"kubelet", "environment"}},
      {"configured container keeps the discovered kubelet out",
       "listeners:\n  - name: container\n",
       {"kubernetes", "containerd"},
       {"container", "environment"}},
      {"kubernetes without docker", "", {"kubernetes"}, {"environment", "kubelet"}},
      {"ecs fargate", "", {"ecsfargate"}, {"environment", "ecs"}},
  };
  for (const auto& c : cases) {
    auto cfg = ConfigFrom(c.yaml);
    auto ls = BuildListeners(*cfg, DiscoverComponentsFromConfig(*cfg), DiscoverComponentsFromEnv(Env(c.env)));
    ASSERT_TRUE(ls.has_value()) << c.what;
    EXPECT_EQ(Names(*ls), c.want) << c.what;
  }
  // A number is no list of listeners. Docker is passed as detected to show that discovered
  // listeners do not stand in for a setting that cannot be read.
  auto bad = ConfigFrom("listeners: 3\n");
  EXPECT_FALSE(BuildListeners(*bad, {}, DiscoverComponentsFromEnv(Env({"docker"}))).has_value());
}

TEST(DiscoverComponentsFromEnv, SaysWhatItAddsInOrder) {
  log::logtest::ResetForTest();
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::SetupLogger(rec, "info");
  (void)DiscoverComponentsFromEnv(Env({"docker", "ecsfargate"}));
  (void)DiscoverComponentsFromEnv(Env({"kubernetes"}));
  // Kubernetes is tried in a call of its own, because together with Docker it would suppress the
  // first of these messages. For Docker the listener is announced before the provider.
  EXPECT_EQ(rec->Messages(), (std::vector<std::string>{"Adding Container listener from environment",
                                                       "Adding Container provider from environment",
                                                       "Adding Container provider and ECS listener from environment",
                                                       "Adding Kubelet autodiscovery provider and listener from "
                                                       "environment"}));
  log::logtest::ResetForTest();
}

TEST(GetPollInterval, ProviderValueElseSetting) {
  // 7 differs from the default of 10 set in ConfigFrom, so the result proves that the setting was
  // read.
  auto cfg = ConfigFrom("ad_config_poll_interval: 7\n");
  config::ConfigurationProviders p;
  EXPECT_EQ(GetPollInterval(*cfg, p), std::chrono::seconds(7));
  p.PollInterval = "1s";
  EXPECT_EQ(GetPollInterval(*cfg, p), std::chrono::seconds(1));
  // An interval that cannot be parsed gives the same result as none at all.
  p.PollInterval = "soon";
  EXPECT_EQ(GetPollInterval(*cfg, p), std::chrono::seconds(7));
}

}  // namespace
}  // namespace kelvane::agent::common
