#include "pkg/util/cloudproviders/cloudproviders.h"

#include <gtest/gtest.h>

#include "pkg/config/keys.h"
#include "pkg/metadata/inventories/inventories.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/cloudproviders/common/fake_server_testutil.h"
#include "pkg/util/hostname/kubelet/kubelet.h"

namespace kelvane::cloudproviders {
namespace {

using testutil::FakeReply;
using testutil::FakeRequest;

// One stand-in for GCE and Azure paths.
class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& cfg = config::Global();
    for (const char* k : {"gce_metadata", "azure_metadata", "ec2_metadata", "alibaba_metadata"}) {
      cfg.Set(std::string("test_endpoints.") + k, srv_.URL());
    }
    cfg.Set("cloud_provider_metadata", config::StringList{"gcp", "azure", "aws"});
    savedKube_ = kubelet::SetKubernetesFeatureCheckForTest([] { return false; });
    saved_ = inventories::SetAgentMetadataSink(
        [this](std::string_view name, const std::string& v) { metadata_[std::string(name)] = v; });
  }
  void TearDown() override {
    auto& cfg = config::Global();
    for (const char* k : {"gce_metadata", "azure_metadata", "ec2_metadata", "alibaba_metadata"}) {
      cfg.Set(std::string("test_endpoints.") + k, "");
    }
    cfg.Set("cloud_provider_metadata", config::StringList{});
    cfg.Set("host_aliases", config::StringList{});
    cfg.Set("network.id", "");
    cfg.Set("test_endpoints.ntp_hosts", config::StringList{});
    inventories::SetAgentMetadataSink(saved_);
    kubelet::SetKubernetesFeatureCheckForTest(savedKube_);
  }
  kubelet::FeatureCheck savedKube_;
  std::map<std::string, std::string> answers_;
  std::map<std::string, std::string> metadata_;
  inventories::AgentMetadataSink saved_;
  testutil::FakeServer srv_{[this](const FakeRequest& r) -> FakeReply {
    auto it = answers_.find(r.path);
    return it == answers_.end() ? FakeReply{404, ""} : FakeReply{200, it->second};
  }};
};

TEST_F(CloudTest, NoProviderThenGCEBeforeAzure) {
  DetectCloudProvider(util::Background());
  EXPECT_EQ(metadata_.count("cloud_provider"), 0u);
  EXPECT_TRUE(GetCloudProviderNTPHosts(util::Background()).empty());

  answers_["/computeMetadata/v1/instance/hostname"] = "web1.internal";
  answers_["/metadata/instance/compute/vmId?api-version=2017-04-02&format=text"] = "vm-1";
  srv_.Reset();
  DetectCloudProvider(util::Background());
  EXPECT_EQ(metadata_["cloud_provider"], "GCP");
  EXPECT_EQ(srv_.Count("/metadata/"), 0u);  // Azure not asked
  config::Global().Set("test_endpoints.ntp_hosts", config::StringList{"127.0.0.1"});
  EXPECT_EQ(GetCloudProviderNTPHosts(util::Background()), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(CloudTest, AliasesSortedAndUnique) {
  answers_["/metadata/instance/compute/vmId?api-version=2017-04-02&format=text"] = "vm-1";
  answers_["/computeMetadata/v1/instance/hostname"] = "web1.internal";
  config::Global().Set("host_aliases", config::StringList{"zz-alias", "vm-1", "bad alias"});
  EXPECT_EQ(GetHostAliases(util::Background()), (std::vector<std::string>{"vm-1", "web1.internal", "zz-alias"}));
}

TEST_F(CloudTest, NetworkIDCachedOnceFound) {
  cache::SharedCache().Delete(cache::BuildAgentKey("networkID"));
  auto none = GetNetworkID(util::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "could not detect network ID");
  config::Global().Set("network.id", "net-1");
  EXPECT_EQ(GetNetworkID(util::Background()).value_or(""), "net-1");
  config::Global().Set("network.id", "net-2");
  srv_.Reset();
  EXPECT_EQ(GetNetworkID(util::Background()).value_or(""), "net-1");
  EXPECT_TRUE(srv_.Requests().empty());
  cache::SharedCache().Delete(cache::BuildAgentKey("networkID"));
}

}  // namespace
}  // namespace kelvane::cloudproviders
