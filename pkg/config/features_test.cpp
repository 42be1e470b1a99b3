#include "pkg/config/features.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/config/load_testutil.h"
#include "platform/pipe/pipe.h"

namespace kelvane::config {
namespace {

class FeaturesTest : public testutil::LoadFixture {
 protected:
  std::vector<std::string> Detect() {
    DetectFeatures(*cfg);
    std::vector<std::string> out(GetDetectedFeatures()->begin(), GetDetectedFeatures()->end());
    return out;
  }
};

TEST_F(FeaturesTest, DetectionTable) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::map<std::string, Value> settings;
    std::vector<std::string> want;  // sorted
  };
  const Case cases[] = {
      {"nothing", {}, {}, {}},
      {"kubernetes from the service port", {{"KUBERNETES_SERVICE_PORT", "443"}}, {}, {"kubernetes"}},
      {"empty kubernetes variables", {{"KUBERNETES_SERVICE_PORT", ""}, {"KUBERNETES", ""}}, {}, {}},
      {"orchestrator explorer needs kubernetes", {{"KUBERNETES", "yes"}},
       {{"orchestrator_explorer.enabled", true}}, {"kubernetes", "orchestratorexplorer"}},
      {"orchestrator explorer alone", {}, {{"orchestrator_explorer.enabled", true}}, {}},
      {"empty DOCKER_HOST still means docker", {{"DOCKER_HOST", ""}}, {}, {"docker"}},
      {"empty ECS_FARGATE is unset", {{"ECS_FARGATE", ""}}, {}, {}},
      {"ecs fargate wins over eks", {{"ECS_FARGATE", "true"}}, {{"eks_fargate", true}}, {"ecsfargate"}},
      {"eks fargate implies kubernetes", {}, {{"eks_fargate", true}}, {"eksfargate", "kubernetes"}},
      {"cloud foundry", {}, {{"cloud_foundry", true}}, {"cloudfoundry"}},
      {"cri path with containerd", {}, {{"cri_socket_path", "/run/containerd/containerd.sock"}}, {"containerd"}},
      {"cri path without containerd", {}, {{"cri_socket_path", "/var/run/crio/crio.sock"}}, {}},
      {"exclude by name", {{"DOCKER_HOST", "x"}}, {{"eks_fargate", true},
       {"autoconfig_exclude_features", StringList{"name:docker"}}}, {"eksfargate", "kubernetes"}},
      {"exclude by pattern", {{"DOCKER_HOST", "x"}},
       {{"cri_socket_path", "containerd"}, {"cloud_foundry", true}, {"autoconfig_exclude_features", StringList{"d"}}},
       {}},
      {"exclude everything, include back", {{"DOCKER_HOST", "x"}},
       {{"eks_fargate", true},
        {"autoconfig_exclude_features", StringList{"name:"}},
        {"autoconfig_include_features", StringList{"KUBERNETES", "cri", "toaster"}}},
       {"cri", "kubernetes"}},
      {"empty filter excludes all", {{"DOCKER_HOST", "x"}}, {{"autoconfig_exclude_features", StringList{""}}}, {}},
      {"invalid filter skipped", {{"DOCKER_HOST", "x"}},
       {{"autoconfig_exclude_features", StringList{"(", "NAME:DOCKER"}}}, {"docker"}},
      {"switched off in the file", {{"DOCKER_HOST", "x"}}, {{"autoconfig_from_environment", false},
       {"autoconfig_include_features", StringList{"docker"}}}, {}},
      {"deprecated variable false", {{"AUTOCONFIG_FROM_ENVIRONMENT", "False"}, {"DOCKER_HOST", "x"}}, {}, {}},
      {"deprecated variable unparsable", {{"AUTOCONFIG_FROM_ENVIRONMENT", "yes"}, {"DOCKER_HOST", "x"}}, {}, {}},
      {"misspelt variable true beats the file", {{"AUTCONFIG_FROM_ENVIRONMENT", "1"}, {"DOCKER_HOST", "x"}},
       {{"autoconfig_from_environment", false}}, {"docker"}},
      {"first variable decides", {{"AUTOCONFIG_FROM_ENVIRONMENT", "true"}, {"AUTCONFIG_FROM_ENVIRONMENT", "bad"},
       {"DOCKER_HOST", "x"}}, {}, {"docker"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = testutil::FakeHost{};
    host.env = c.env;
    SetFeatureProbes(host.Probes());
    cfg = testutil::NewTestConfig();
    for (const auto& [k, v] : c.settings) cfg->Set(k, v);
    EXPECT_EQ(Detect(), c.want);
  }
}

TEST_F(FeaturesTest, MessagesOfDetection) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::map<std::string, Value> settings;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"off", {}, {{"autoconfig_from_environment", false}},
       {"Deactivating Autoconfig will disable most components. It's recommended to use autoconfig_exclude_features "
        "and autoconfig_include_features to activate/deactivate features selectively"}},
      {"unparsable", {{"AUTOCONFIG_FROM_ENVIRONMENT", "yes"}}, {},
       {"Unable to parse Autoconf value: 'yes', err: strconv.ParseBool: parsing \"yes\": invalid syntax - autoconfig "
        "from environment will be deactivated",
        "Deactivating Autoconfig will disable most components. It's recommended to use autoconfig_exclude_features "
        "and autoconfig_include_features to activate/deactivate features selectively"}},
      {"deprecated", {{"AUTCONFIG_FROM_ENVIRONMENT", "t"}}, {},
       {"Usage of 'AUTCONFIG_FROM_ENVIRONMENT' variable is deprecated - please use ZR_AUTOCONFIG_FROM_ENVIRONMENT or "
        "'autoconfig_from_environment' in config file",
        "Features detected from environment: "}},
      {"filters and includes", {{"DOCKER_HOST", ""}},
       {{"autoconfig_exclude_features", StringList{"[z-a]"}}, {"autoconfig_include_features", StringList{"Toaster"}}},
       {"Unbale to parse exclude feature filter: '[z-a]'", "Unknown feature in autoconfig_include_features: toaster - discarding",
        "Features detected from environment: docker"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = testutil::FakeHost{};
    host.env = c.env;
    SetFeatureProbes(host.Probes());
    cfg = testutil::NewTestConfig();
    for (const auto& [k, v] : c.settings) cfg->Set(k, v);
    rec = std::make_shared<log::logtest::Recorder>();
    ASSERT_FALSE(log::ChangeLogLevel(rec, "info"));
    DetectFeatures(*cfg);
    EXPECT_EQ(rec->Messages(), c.want);
  }
}

TEST_F(FeaturesTest, DockerPipeFoundSetsDockerHostAfterTheOverrides) {
  host.sockets[DockerEnginePipe()] = {true, true};
  SetFeatureProbes(host.Probes());
  EXPECT_EQ(Detect(), std::vector<std::string>{"docker"});
  EXPECT_TRUE(host.set_env.empty());
  applyOverrideFuncs(*cfg);
  EXPECT_EQ(host.set_env["DOCKER_HOST"], "unix://" + DockerEnginePipe());
}

TEST_F(FeaturesTest, ContainerdPipeFoundBecomesTheCriSocket) {
  host.sockets[ContainerdPipe()] = {true, true};
  SetFeatureProbes(host.Probes());
  EXPECT_EQ(Detect(), std::vector<std::string>{"containerd"});
  EXPECT_EQ(cfg->GetString("cri_socket_path"), "");
  applyOverrideFuncs(*cfg);
  EXPECT_EQ(cfg->GetString("cri_socket_path"), ContainerdPipe());
}

TEST_F(FeaturesTest, UnreachablePipesAreReportedNotUsed) {
  host.sockets[DockerEnginePipe()] = {true, false};
  host.sockets[ContainerdPipe()] = {true, false};
  SetFeatureProbes(host.Probes());
  EXPECT_EQ(Detect(), std::vector<std::string>{});
  EXPECT_TRUE(LoggedMessage("Agent found Docker socket at: " + DockerEnginePipe() +
                            " but socket not reachable (permissions?)"));
  EXPECT_TRUE(LoggedMessage("Agent found cri socket at: " + ContainerdPipe() +
                            " but socket not reachable (permissions?)"));
  applyOverrideFuncs(*cfg);
  EXPECT_EQ(cfg->GetString("cri_socket_path"), "");
}

TEST_F(FeaturesTest, ProbesOnlyWhatIsNeeded) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> files;
    std::string cri_path;
    std::vector<std::string> want_probed;
  };
  const Case cases[] = {
      {"both pipes", {}, {}, "", {DockerEnginePipe(), ContainerdPipe()}},
      {"DOCKER_HOST present", {{"DOCKER_HOST", ""}}, {}, "", {ContainerdPipe()}},
      {"inside a Docker container", {}, {"/.dockerenv"}, "", {DockerEnginePipe()}},
      {"cri path configured", {}, {}, "/run/k3s/containerd/containerd.sock", {DockerEnginePipe()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = testutil::FakeHost{};
    host.env = c.env;
    host.files = c.files;
    SetFeatureProbes(host.Probes());
    cfg = testutil::NewTestConfig();
    cfg->Set("cri_socket_path", c.cri_path);
    DetectFeatures(*cfg);
    EXPECT_EQ(host.probed, c.want_probed);
  }
}

TEST_F(FeaturesTest, TheHostsPipesAreItsUnixSockets) {
  EXPECT_EQ(DockerEnginePipe(), platform::pipe::SocketPath("//./pipe/docker_engine"));
  EXPECT_EQ(ContainerdPipe(), platform::pipe::SocketPath("//./pipe/containerd-containerd"));
}

TEST_F(FeaturesTest, EachDetectionPublishesANewSet) {
  host.env["DOCKER_HOST"] = "x";
  SetFeatureProbes(host.Probes());
  DetectFeatures(*cfg);
  auto first = GetDetectedFeatures();
  cfg->Set("autoconfig_from_environment", false);
  DetectFeatures(*cfg);
  EXPECT_TRUE(first->Has(Docker));  // what a reader holds never changes
  EXPECT_FALSE(IsFeaturePresent(Docker));
  EXPECT_TRUE(GetDetectedFeatures()->empty());
}

TEST_F(FeaturesTest, PredicatesReadTheEnvironment) {
  host.env = {{"KUBERNETES", "1"}, {"ECS_FARGATE", ""}, {"DOCKER_KEL_AGENT", "true"}, {"DOCKER_SWARM", ""}};
  host.files = {"/.dockerenv"};
  SetFeatureProbes(host.Probes());
  EXPECT_TRUE(IsKubernetes());
  EXPECT_FALSE(IsECSFargate());
  EXPECT_TRUE(IsContainerized());
  EXPECT_FALSE(IsDockerSwarm());
  EXPECT_TRUE(IsDockerRuntime());
}

TEST_F(FeaturesTest, FeatureMapString) {
  FeatureMap m;
  EXPECT_EQ(m.String(), "");
  m.Add(Kubernetes);
  m.Add(Docker);
  m.Add(Docker);
  EXPECT_EQ(m.String(), "docker,kubernetes");
}

using FeaturesDeathTest = FeaturesTest;

TEST_F(FeaturesDeathTest, AskingBeforeDetectionStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(IsFeaturePresent(Docker), "Trying to access features before detection has run");
}

}  // namespace
}  // namespace kelvane::config
