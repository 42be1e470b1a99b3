#include <gtest/gtest.h>

#include "pkg/errors/errors.h"
#include "pkg/util/kubernetes/kubelet/kubelet.h"
#include "pkg/util/kubernetes/kubelet/kubeutil_impl.h"

namespace kelvane::kubelet {
namespace {

PodPtr MakePod(const std::string& uid, std::vector<std::string> ids) {
  auto p = std::make_shared<Pod>();
  p->Metadata.UID = uid;
  for (auto& id : ids) {
    ContainerStatus s;
    s.ID = std::move(id);
    p->Status.AllContainers.push_back(s);
  }
  return p;
}

TEST(PodSearchTest, OnlyThePartAfterTheRuntimeIsCompared) {
  const std::vector<PodPtr> pods{MakePod("p0", {"", "containerd://other"}), MakePod("p1", {"docker://abc"})};
  for (const char* id : {"docker://abc", "abc", "containerd://abc"}) {
    auto pod = SearchPodForContainerID(pods, id);
    ASSERT_TRUE(pod) << id;
    EXPECT_EQ((*pod)->Metadata.UID, "p1") << id;
  }
  auto missing = SearchPodForContainerID(pods, "docker://ab");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), "\"container ab in PodList\" not found");
  auto empty = SearchPodForContainerID(pods, "");
  ASSERT_FALSE(empty);
  EXPECT_FALSE(errors::IsNotFound(empty.error()));
  EXPECT_EQ(empty.error().message(), "containerID is empty");
}

class NoKubelet final : public KubeUtilInterface {
 public:
  std::expected<std::string, util::Error> GetNodename(const util::Context&) override { return ""; }
  std::expected<bool, util::Error> IsAgentHostNetwork(const util::Context&) override { return false; }
};

TEST(PodSearchTest, StatusComparesWholeIDsAndSpecsSearchContainersFirst) {
  NoKubelet ku;
  Pod p = *MakePod("p", {"docker://abc"});
  EXPECT_FALSE(ku.GetStatusForContainerID(p, "abc"));
  EXPECT_TRUE(ku.GetStatusForContainerID(p, "docker://abc"));
  p.Spec.InitContainers = {{.Name = "web", .Image = "init"}};
  p.Spec.Containers = {{.Name = "web", .Image = "main"}};
  EXPECT_EQ(ku.GetSpecForContainerName(p, "web")->Image, "main");
  auto none = ku.GetSpecForContainerName(p, "db");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "\"container db in pod\" not found");
}

TEST(MetricsTest, FirstSampleLineNamingTheMetric) {
  const std::string raw =
      "# HELP kubernetes_build_info x\n# TYPE kubernetes_build_info gauge\r\n"
      "kubernetes_build_info{gitVersion=\"v1.27.3\"} 1\r\nkubernetes_build_info{gitVersion=\"v2\"} 1\n";
  auto line = ParseMetricFromRaw(raw, "kubernetes_build_info");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "kubernetes_build_info{gitVersion=\"v1.27.3\"} 1");
  auto none = ParseMetricFromRaw("# kubelet_x\n", "kubelet_x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "kubelet_x metric not found in payload");
}

TEST(ConnectionInfoTest, CredentialsOnlyOverHTTPS) {
  struct Case {
    KubeletClientConfig cfg;
    std::map<std::string, std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {{.scheme = "https", .baseURL = "10.0.0.1:10250", .tlsVerify = true, .caPath = "/ca", .token = "t"},
            {{"url", "https://10.0.0.1:10250"}, {"verify_tls", "true"}, {"ca_cert", "/ca"}, {"token", "t"}}},
           {{.scheme = "https", .baseURL = "h:1", .tlsVerify = false, .clientCertPath = "/c", .clientKeyPath = "/k"},
            {{"url", "https://h:1"}, {"verify_tls", "false"}, {"client_crt", "/c"}, {"client_key", "/k"}}},
           {{.scheme = "https", .baseURL = "h:1", .clientCertPath = "/c"}, {{"url", "https://h:1"}, {"verify_tls", "true"}}},
           {{.scheme = "http", .baseURL = "h:10255", .caPath = "/ca", .token = "t"}, {{"url", "http://h:10255"}}},
       }) {
    KubeletClient k(nullptr, {}, c.cfg.scheme + "://" + c.cfg.baseURL, {}, c.cfg);
    EXPECT_EQ(RawConnectionInfoFor(k), c.want) << c.cfg.scheme << " " << c.cfg.baseURL;
  }
}

TEST(ClientTest, TokenHeaderOnlyOverHTTPS) {
  auto https = NewForConfig({.scheme = "https", .baseURL = "h:1", .token = "t"}, {});
  ASSERT_TRUE(https);
  EXPECT_EQ((*https)->headers(), (http::Headers{{"Authorization", "bearer t"}}));
  auto plain = NewForConfig({.scheme = "http", .baseURL = "h:1", .token = "t"}, {});
  ASSERT_TRUE(plain);
  EXPECT_TRUE((*plain)->headers().empty());
  auto badCA = NewForConfig({.scheme = "https", .baseURL = "h:1", .caPath = "/nonexistent/ca.crt"}, {});
  EXPECT_FALSE(badCA);
}

TEST(HostsTest, DedupeKeepsFirstOccurrences) {
  ConnectionInfo info{{"10.0.0.1", "10.0.0.2", "10.0.0.1"}, {"node", "node", "other"}};
  DedupeConnectionInfo(info);
  EXPECT_EQ(info.ips, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(info.hostnames, (std::vector<std::string>{"node", "other"}));
}

}  // namespace
}  // namespace kelvane::kubelet
