#include "pkg/util/fleetward/fleetward.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/util/nlohmann/json.h"

#include <cstdlib>
#include <filesystem>

#include "pkg/config/keys.h"
#include "pkg/util/exec_tempdir_testutil.h"
#include "pkg/util/source_dir_testutil.h"

namespace kelvane::fleetward {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kToken(40, 'f');

// test/fleetward_standin.py as a child process.
class Standin {
 public:
  explicit Standin(const std::string& folder) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    std::string script = testutil::SourceDir() + "/test/fleetward_standin.py";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl("/usr/bin/python3", "python3", script.c_str(), folder.c_str(), "--token", kToken.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    auto j = nlohmann::json::parse(Line(), nullptr, false);
    if (j.is_object()) urls = j["urls"];
  }
  ~Standin() {
    close(in_);
    int st;
    for (int i = 0; i < 200 && waitpid(pid_, &st, WNOHANG) != pid_; ++i) usleep(10000);
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
    close(out_);
  }
  nlohmann::json Command(const nlohmann::json& cmd) {
    std::string l = cmd.dump() + "\n";
    if (write(in_, l.data(), l.size()) < 0) return {};
    return nlohmann::json::parse(Line(), nullptr, false);
  }
  std::vector<nlohmann::json> Requests(const std::string& listener) {
    std::vector<nlohmann::json> out;
    for (auto& r : Command({{"requests", nullptr}})) {
      if (r["listener"] == listener) out.push_back(r);
    }
    return out;
  }
  nlohmann::json urls;

 private:
  std::string Line() {
    while (true) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      char tmp[65536];
      ssize_t n = read(out_, tmp, sizeof tmp);
      if (n <= 0) return {};
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  int pid_ = -1, in_ = -1, out_ = -1;
  std::string buf_;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kelvane::testutil::MakeExecTempDir("kapi-fw");
    fw_ = std::make_unique<Standin>(dir_ + "/fw");
    ASSERT_TRUE(fw_->urls.is_object());
    auto& cfg = config::Global();
    cfg.Set("fleetward.url", fw_->urls["service"].get<std::string>());
    cfg.Set("fleetward.auth_token", kToken);
    cfg.Set("clc_runner_host", std::string("127.0.0.1"));
  }
  void TearDown() override {
    auto& cfg = config::Global();
    cfg.Set("fleetward.url", std::string());
    cfg.Set("fleetward.auth_token", std::string());
    cfg.Set("clc_runner_host", std::string());
    fw_.reset();
    fs::remove_all(dir_);
  }
  std::unique_ptr<FleetwardClient> Ready() {
    auto c = std::make_unique<FleetwardClient>();
    auto err = c->init();
    EXPECT_FALSE(err) << err.message();
    return c;
  }
  std::string dir_;
  std::unique_ptr<Standin> fw_;
};

// The stand-in serves a certificate it made itself, as fleetward does.
TEST_F(ClientTest, PlainCalls) {
  fw_->Command({{"node_labels", {{"node-a", {{"kubernetes.io/role", "worker"}}}}},
                {"namespace_labels", {{"shop", {{"team", "checkout"}}}}},
                {"services", {{"node-a", {{"shop", {{"web-1", {"web-svc", "front"}}}}}}, {"node-e", nlohmann::json::object()}}}});
  auto c = Ready();
  EXPECT_EQ(c->Version().String(), "1.3.0+commit.standin");
  EXPECT_EQ((*c->GetNodeLabels("node-a"))["kubernetes.io/role"], "worker");
  EXPECT_EQ((*c->GetNamespaceLabels("shop"))["team"], "checkout");
  auto pods = c->GetPodsMetadataForNode("node-a");
  ASSERT_TRUE(pods.has_value()) << pods.error().message();
  EXPECT_THAT(pods->Get("shop", "web-1").first, ::testing::UnorderedElementsAre("web-svc", "front"));
  EXPECT_TRUE(c->GetPodsMetadataForNode("node-e")->empty());
  EXPECT_EQ(c->GetPodsMetadataForNode("node-z").error().message(), "fleetward didn't return pods metadata for node: node-z");
  EXPECT_THAT(*c->GetKubernetesMetadataNames("node-a", "shop", "web-1"),
              ::testing::UnorderedElementsAre("kube_service:web-svc", "kube_service:front"));
  EXPECT_EQ(c->GetKubernetesMetadataNames("node-a", "", "web-1").error().message(), "namespace is empty");
  EXPECT_EQ(*c->GetKubernetesClusterID(), "d801b2b1-4811-11ea-8618-121d4d0938a3");
  EXPECT_EQ(c->GetNodeLabels("nope").error().message(), "unexpected status code from fleetward: 404");
  // A name is one escaped path segment.
  (void)c->GetNodeLabels("a/../../version");
  auto reqs = fw_->Requests("service");
  EXPECT_EQ(reqs.back()["path"], "/api/v1/tags/node/a%2F..%2F..%2Fversion");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.front()["path"], "/version");
  for (auto& r : reqs) {
    EXPECT_EQ(r["auth"], "Bearer " + kToken);
    EXPECT_EQ(r["real_ip"], "127.0.0.1");
  }
}

TEST_F(ClientTest, InitNeedsTheRightToken) {
  config::Global().Set("fleetward.auth_token", std::string(40, 'x'));
  FleetwardClient wrong;
  EXPECT_EQ(wrong.init().message(), "unexpected status code from fleetward: 403");
  config::Global().Set("fleetward.auth_token", std::string(10, 'x'));
  FleetwardClient shortToken;
  EXPECT_THAT(shortToken.init().message(), HasSubstr("must be greater than 32"));
}

TEST_F(ClientTest, ClusterCheckCallsFollowTheLeader) {
  fw_->Command({{"redirect", "leader"}, {"last_change", 42}});
  auto c = Ready();
  auto r = c->GetClusterCheckConfigs(util::Background(), "runner-1");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->LastChange, 42);
  EXPECT_EQ(c->LeaderURL(), fw_->urls["leader"].get<std::string>());
  size_t viaService = fw_->Requests("service").size();
  auto st = c->PostClusterCheckStatus(util::Background(), "runner-1", {.LastChange = 42});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(st->IsUpToDate);
  EXPECT_EQ(fw_->Requests("service").size(), viaService) << "straight to the leader";
  auto leaderReqs = fw_->Requests("leader");
  EXPECT_EQ(leaderReqs.back()["body"], R"({"last_change":42})");
  for (auto& q : leaderReqs) EXPECT_EQ(q["auth"], "Bearer " + kToken) << "the token follows the redirect";

  // The leader fails: one more attempt through the service (which
  // redirects to the leader again, which fails again).
  fw_->Command({{"fail_leader", true}, {"redirect", nullptr}});
  auto failed = c->GetEndpointsCheckConfigs(util::Background(), "node-a");
  ASSERT_TRUE(failed.has_value()) << "the service answers itself now: " << failed.error().message();
  EXPECT_EQ(c->LeaderURL(), "");
  EXPECT_EQ(fw_->Requests("service").size(), viaService + 1);
}

TEST_F(ClientTest, RedirectsToPlainHTTPAreRefusedWithoutTheToken) {
  auto c = Ready();
  fw_->Command({{"redirect", "http"}});
  auto r = c->GetClusterCheckConfigs(util::Background(), "runner-1");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("not an https URL"));
  EXPECT_TRUE(fw_->Requests("http").empty()) << "plain HTTP never saw a request";
}

TEST(Endpoint, FromTheURLOrTheServiceVariables) {
  auto& cfg = config::Global();
  struct Case {
    std::string url, want, error;
  } cases[] = {
      {"10.0.0.1:5005", "https://10.0.0.1:5005", ""},
      {"https://fw.local/base", "https://fw.local/base", ""},
      {"http://fw.local", "", "cannot get fleetward endpoint, not a https scheme: http://fw.local"},
      {"ftp://fw.local", "", "cannot get fleetward endpoint, not a https scheme: ftp"},
  };
  for (const auto& c : cases) {
    cfg.Set("fleetward.url", c.url);
    auto r = getFleetwardEndpoint();
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  cfg.Set("fleetward.url", std::string());
  cfg.Set("fleetward.kubernetes_service_name", std::string("my-fw"));
  setenv("MY_FW_SERVICE_HOST", "10.1.2.3", 1);
  setenv("MY_FW_SERVICE_PORT", "", 1);
  EXPECT_EQ(getFleetwardEndpoint().error().message(),
            "cannot get a fleetward endpoint for kubernetes service MY_FW, env MY_FW_SERVICE_PORT is empty");
  setenv("MY_FW_SERVICE_PORT", "5005", 1);
  EXPECT_EQ(*getFleetwardEndpoint(), "https://10.1.2.3:5005");
  cfg.Set("fleetward.kubernetes_service_name", std::string());
  EXPECT_EQ(getFleetwardEndpoint().error().message(),
            "cannot get a fleetward endpoint, both fleetward.url and fleetward.kubernetes_service_name are empty");
  cfg.Set("fleetward.kubernetes_service_name", std::string("kelvane-fleetward"));
}

TEST(Parse, VersionAndConfigs) {
  auto v = ParseVersion(R"({"major":1,"minor":3})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->String(), "1.3.0");
  auto r = ParseConfigResponse(
      R"({"last_change":7,"configs":[{"check_name":"uptime","instances":["e30="],"init_config":"e30=","cluster_check":true,"logs":null}]})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->Configs.size(), 1u);
  EXPECT_EQ(r->Configs[0].Name, "uptime");
  EXPECT_EQ(r->Configs[0].Instances[0].str(), "{}");
  EXPECT_TRUE(r->Configs[0].ClusterCheck);
  EXPECT_FALSE(r->Configs[0].LogsConfig.has_value());
}

}  // namespace
}  // namespace kelvane::fleetward
