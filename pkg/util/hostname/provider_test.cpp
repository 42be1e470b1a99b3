/*
 * Tests the provider registry, the file provider and the kubelet provider, the last against faked
 * Kubernetes sources. The fixture swaps the feature check, the kubelet client getter and the
 * cluster-name function for lambdas that read its members, so a test changes the surroundings by
 * assigning kubernetes_, node_ or cluster_. These replacements hold for the whole process and
 * point into the fixture, so TearDown must put the saved ones back before the fixture is gone.
 */
#include "pkg/util/hostname/provider.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/config/keys.h"
#include "pkg/util/hostname/kubelet/kubelet.h"
#include "pkg/util/hostname/sources/sources.h"
#include "pkg/util/kubernetes/clustername/clustername.h"
#include "pkg/util/kubernetes/kubelet/kubelet.h"

namespace kelvane::hostname {
namespace {

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cloud, container and Kubernetes sources, as the programs register them.
    sources::Register();
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("hostname-provider-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // Each setter returns what it replaced, which is kept for TearDown. The lambda reads
    // kubernetes_ when called, not now.
    savedFeature_ = kubelet::SetKubernetesFeatureCheckForTest([this] { return kubernetes_; });
    savedGetter_ =
        kubelet::SetKubeUtilGetter([this]() -> std::expected<std::shared_ptr<kubelet::KubeUtilInterface>, util::Error> {
          // Each call makes a new client holding node_ as it is at that moment.
          struct Fake : kubelet::KubeUtilInterface {
            std::string node;
            std::expected<std::string, util::Error> GetNodename(const util::Context&) override { return node; }
            std::expected<bool, util::Error> IsAgentHostNetwork(const util::Context&) override { return true; }
          };
          auto f = std::make_shared<Fake>();
          f->node = node_;
          return f;
        });
    savedCluster_ =
        clustername::SetClusterNameImpl([this](const util::Context&, std::string_view) { return cluster_; });
  }
  void TearDown() override {
    kubelet::SetKubernetesFeatureCheckForTest(savedFeature_);
    kubelet::SetKubeUtilGetter(savedGetter_);
    clustername::SetClusterNameImpl(savedCluster_);
    // RegistryLookups turns validation off. Resetting it here also covers a test that a failed
    // assertion ends early.
    config::Global().Set("skip_hostname_validation", false);
    std::filesystem::remove_all(dir_);
  }
  // Every call overwrites the same file, so a path from an earlier call shows the newest content.
  // The stream is a temporary that closes at the end of its statement, so the text is written
  // before the path is returned.
  std::string Write(const std::string& content) {
    auto p = dir_ / "name";
    std::ofstream(p) << content;
    return p.string();
  }

  std::filesystem::path dir_;
  bool kubernetes_ = true;
  std::string node_ = "node1";
  // Empty by default, which stands for a cluster whose name is not known.
  std::string cluster_;
  kubelet::FeatureCheck savedFeature_;
  kubelet::KubeUtilGetter savedGetter_;
  clustername::ClusterNameFunc savedCluster_;
};

// Calls the provider directly and not through GetHostname, so the texts compared are the
// provider's own errors, without the "Invalid hostname" wrapping.
TEST_F(ProviderTest, FileProvider) {
  struct Case {
    std::string content;
    std::string want;  // name, or the error text when want_error
    bool wantError;
  };
  const Case cases[] = {
      {" \n myhost \t\n", "myhost", false},
      {"", "hostname is empty", true},
      {"localhost\n", "localhost is a local hostname", true},
      {"bad name", "bad name is not RFC1123 compliant", true},
  };
  for (const auto& c : cases) {
    Options opts{{"filename", cascara::Value(Write(c.content))}};
    auto got = GetProvider("file").value()(util::Background(), &opts);
    if (c.wantError) {
      ASSERT_FALSE(got.has_value()) << c.content;
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  const std::string missing_field = "'file' hostname provider requires a 'filename' field in options";
  Options none;
  // An empty map and no map at all must fail with the same message.
  EXPECT_EQ(GetProvider("file").value()(util::Background(), &none).error().message(), missing_field);
  EXPECT_EQ(GetProvider("file").value()(util::Background(), nullptr).error().message(), missing_field);

  const std::string path = (dir_ / "absent").string();
  Options absent{{"filename", cascara::Value(path)}};
  auto got = GetProvider("file").value()(util::Background(), &absent);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "Could not read hostname from " + path + ": No such file or directory");

  // A file far larger than any host name is refused, not read whole.
  Options big{{"filename", cascara::Value(Write(std::string(1 << 20, 'a')))}};
  EXPECT_FALSE(GetProvider("file").value()(util::Background(), &big).has_value());
}

TEST_F(ProviderTest, KubeletProviderAndAlias) {
  // The underscore makes the compliant and the given name differ, so the meta text has to show
  // both.
  cluster_ = "my_cluster";
  auto ctx = util::Background();
  auto got = GetHostname(ctx, "kubelet", nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "node1-my-cluster");
  EXPECT_EQ(kubelet::GetMetaClusterNameText(ctx, "node1"), "my-cluster (original name: my_cluster)");
  EXPECT_EQ(kubelet::GetHostAlias(ctx).value(), "node1-my-cluster");

  // The fake reads cluster_ afresh on each call, so the assignment alone is enough to change the
  // answers below.
  cluster_ = "";
  EXPECT_EQ(kubelet::GetHostAlias(ctx).value(), "node1");
  EXPECT_EQ(kubelet::GetMetaClusterNameText(ctx, "node1"), "");

  // The provider now succeeds with an empty name. The errors come from the validation in
  // GetHostname and in GetHostAlias, which word them differently.
  kubernetes_ = false;
  auto none = GetHostname(ctx, "kubelet", nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Invalid hostname '' from kubelet provider");
  EXPECT_EQ(kubelet::GetHostAlias(ctx).error().message(),
            "couldn't extract a host alias from the kubelet: hostname is empty");
}

TEST_F(ProviderTest, RegistryLookups) {
  auto missing = GetHostname(util::Background(), "kube_apiserver", nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "hostname provider kube_apiserver not found");
  // "dockerswarm" is left out because its registration depends on the machine the test runs on.
  for (const char* name : {"azure", "docker", "ec2", "file", "gce", "kubelet"}) {
    EXPECT_TRUE(GetProvider(name).has_value()) << name;
  }

  // TearDown does not take this provider out, so it stays registered for the rest of the process.
  RegisterHostnameProvider("test_bad", [](const util::Context&, const Options*) -> std::expected<std::string, util::Error> {
    return std::string("-bad-");
  });
  EXPECT_EQ(GetHostname(util::Background(), "test_bad", nullptr).error().message(),
            "Invalid hostname '-bad-' from test_bad provider");
  // The same provider now passes, which shows that validation refused the name before and not the
  // provider itself.
  config::Global().Set("skip_hostname_validation", true);
  EXPECT_EQ(GetHostname(util::Background(), "test_bad", nullptr).value(), "-bad-");
}

}  // namespace
}  // namespace kelvane::hostname
