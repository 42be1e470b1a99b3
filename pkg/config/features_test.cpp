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
    DetectFeatures(*cfg_);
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
    host_ = testutil::FakeHost{};
    host_.env = c.env;
    SetFeatureProbes(host_.Probes());
    cfg_ = testutil::NewTestConfig();
    for (const auto& [k, v] : c.settings) cfg_->Set(k, v);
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
    host_ = testutil::FakeHost{};
    host_.env = c.env;
    SetFeatureProbes(host_.Probes());
    cfg_ = testutil::NewTestConfig();
    for (const auto& [k, v] : c.settings) cfg_->Set(k, v);
    rec_ = std::make_shared<log::logtest::Recorder>();
    ASSERT_FALSE(log::ChangeLogLevel(rec_, "info"));
    DetectFeatures(*cfg_);
    EXPECT_EQ(rec_->Messages(), c.want);
  }
}

TEST_F(FeaturesTest, DockerPipeFoundSetsDockerHostAfterTheOverrides) {
  host_.sockets[DockerEnginePipe()] = {true, true};
  SetFeatureProbes(host_.Probes());
  EXPECT_EQ(Detect(), std::vector<std::string>{"docker"});
  EXPECT_TRUE(host_.setEnv.empty());
  applyOverrideFuncs(*cfg_);
  EXPECT_EQ(host_.setEnv["DOCKER_HOST"], "unix://" + DockerEnginePipe());
}

TEST_F(FeaturesTest, ContainerdPipeFoundBecomesTheCriSocket) {
  host_.sockets[ContainerdPipe()] = {true, true};
  SetFeatureProbes(host_.Probes());
  EXPECT_EQ(Detect(), std::vector<std::string>{"containerd"});
  EXPECT_EQ(cfg_->GetString("cri_socket_path"), "");
  applyOverrideFuncs(*cfg_);
  EXPECT_EQ(cfg_->GetString("cri_socket_path"), ContainerdPipe());
}

TEST_F(FeaturesTest, UnreachablePipesAreReportedNotUsed) {
  host_.sockets[DockerEnginePipe()] = {true, false};
  host_.sockets[ContainerdPipe()] = {true, false};
  SetFeatureProbes(host_.Probes());
  EXPECT_EQ(Detect(), std::vector<std::string>{});
  EXPECT_TRUE(LoggedMessage("Agent found Docker socket at: " + DockerEnginePipe() +
                            " but socket not reachable (permissions?)"));
  EXPECT_TRUE(LoggedMessage("Agent found cri socket at: " + ContainerdPipe() +
                            " but socket not reachable (permissions?)"));
  applyOverrideFuncs(*cfg_);
  EXPECT_EQ(cfg_->GetString("cri_socket_path"), "");
}

TEST_F(FeaturesTest, ProbesOnlyWhatIsNeeded) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> files;
    std::string criPath;
    std::vector<std::string> wantProbed;
  };
  const Case cases[] = {
      {"both pipes", {}, {}, "", {DockerEnginePipe(), ContainerdPipe()}},
      {"DOCKER_HOST present", {{"DOCKER_HOST", ""}}, {}, "", {ContainerdPipe()}},
      {"inside a Docker container", {}, {"/.dockerenv"}, "", {DockerEnginePipe()}},
      {"cri path configured", {}, {}, "/run/k3s/containerd/containerd.sock", {DockerEnginePipe()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = testutil::FakeHost{};
    host_.env = c.env;
    host_.files = c.files;
    SetFeatureProbes(host_.Probes());
    cfg_ = testutil::NewTestConfig();
    cfg_->Set("cri_socket_path", c.criPath);
    DetectFeatures(*cfg_);
    EXPECT_EQ(host_.probed, c.wantProbed);
  }
}

TEST_F(FeaturesTest, TheHostsPipesAreItsUnixSockets) {
  EXPECT_EQ(DockerEnginePipe(), platform::pipe::SocketPath("//./pipe/docker_engine"));
  EXPECT_EQ(ContainerdPipe(), platform::pipe::SocketPath("//./pipe/containerd-containerd"));
}

TEST_F(FeaturesTest, EachDetectionPublishesANewSet) {
  host_.env["DOCKER_HOST"] = "x";
  SetFeatureProbes(host_.Probes());
  DetectFeatures(*cfg_);
  auto first = GetDetectedFeatures();
  cfg_->Set("autoconfig_from_environment", false);
  DetectFeatures(*cfg_);
  EXPECT_TRUE(first->Has(kDocker));  // what a reader holds never changes
  EXPECT_FALSE(IsFeaturePresent(kDocker));
  EXPECT_TRUE(GetDetectedFeatures()->empty());
}

TEST_F(FeaturesTest, PredicatesReadTheEnvironment) {
  host_.env = {{"KUBERNETES", "1"}, {"ECS_FARGATE", ""}, {"DOCKER_KEL_AGENT", "true"}, {"DOCKER_SWARM", ""}};
  host_.files = {"/.dockerenv"};
  SetFeatureProbes(host_.Probes());
  EXPECT_TRUE(IsKubernetes());
  EXPECT_FALSE(IsECSFargate());
  EXPECT_TRUE(IsContainerized());
  EXPECT_FALSE(IsDockerSwarm());
  EXPECT_TRUE(IsDockerRuntime());
}

TEST_F(FeaturesTest, FeatureMapString) {
  FeatureMap m;
  EXPECT_EQ(m.String(), "");
  m.Add(kKubernetes);
  m.Add(kDocker);
  m.Add(kDocker);
  EXPECT_EQ(m.String(), "docker,kubernetes");
}

// No fixture: the threadsafe style runs the test again in a child, which
// dies before any TearDown could remove a folder its SetUp made.
TEST(FeaturesDeathTest, AskingBeforeDetectionStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ResetDetectedFeaturesForTest();
  EXPECT_DEATH(IsFeaturePresent(kDocker), "Trying to access features before detection has run");
}

}  // namespace
}  // namespace kelvane::config
