#include "pkg/util/cloudproviders/azure/azure.h"

#include <gtest/gtest.h>

#include "pkg/config/keys.h"
#include "pkg/util/cloudproviders/common/fake_server_testutil.h"

namespace kelvane::azure {
namespace {

using testutil::FakeReply;
using testutil::FakeRequest;

class AzureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Global().Set("test_endpoints.azure_metadata", srv_.URL());
    config::Global().Set("cloud_provider_metadata", config::StringList{"azure"});
  }
  void TearDown() override {
    config::Global().Set("test_endpoints.azure_metadata", "");
    config::Global().Set("cloud_provider_metadata", config::StringList{});
    config::Global().Set("azure_hostname_style", "name");
  }
  std::string compute_ = R"({"vmId":"vm-1","name":"web1","resourceGroupName":"rg1","subscriptionId":"s1"})";
  std::string vmID_ = "vm-1";
  testutil::FakeServer srv_{[this](const FakeRequest& r) -> FakeReply {
    if (r.Header("metadata") != "true" || r.path.find("api-version=") == std::string::npos) return {400, ""};
    if (r.path == "/metadata/instance/compute?api-version=2017-08-01") return {200, compute_};
    if (r.path == "/metadata/instance/compute?api-version=2021-02-01") {
      return {200, R"({"name":"web1","resourceId":"/subscriptions/s1/resourceGroups/rg1/x"})"};
    }
    if (r.path == "/metadata/instance/compute/vmId?api-version=2017-04-02&format=text") return {200, vmID_};
    return {404, ""};
  }};
};

TEST_F(AzureTest, HostnameStyles) {
  auto os = [] {
    config::Global().Set("azure_hostname_style", "os");
    return GetHostname(util::Background());
  }();
  ASSERT_FALSE(os);
  EXPECT_EQ(os.error().message(), "azure_hostname_style is set to 'os'");
  EXPECT_TRUE(srv_.Requests().empty());
  struct Case {
    std::string style, want, wantError;
  };
  const Case cases[] = {
      {"name", "web1", ""},
      {"vmid", "vm-1", ""},
      {"name_and_resource_group", "web1.rg1", ""},
      {"full", "web1.rg1.s1", ""},
      {"Name", "", "invalid azure_hostname_style value: Name"},
  };
  for (const auto& c : cases) {
    config::Global().Set("azure_hostname_style", c.style);
    auto got = GetHostname(util::Background());
    if (c.wantError.empty()) {
      EXPECT_EQ(got.value_or("error"), c.want) << c.style;
    } else {
      ASSERT_FALSE(got) << c.style;
      EXPECT_EQ(got.error().message(), c.wantError);
    }
  }
  auto ids = HostnameIdentifiers(util::Background());
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"urn:azure:/subscriptions/s1/resourceGroups/rg1/x",
                                            "urn:azure:/SUBSCRIPTIONS/S1/RESOURCEGROUPS/RG1/X"}));
}

TEST_F(AzureTest, InvalidChosenName) {
  compute_ = R"({"vmId":"vm-1","name":"web 1","resourceGroupName":"rg1","subscriptionId":"s1"})";
  config::Global().Set("azure_hostname_style", "name");
  auto got = getHostnameWithConfig(util::Background(), config::Global());
  ASSERT_FALSE(got);
}

TEST_F(AzureTest, VMIDCapAndGate) {
  vmID_ = std::string(256, 'v');
  auto longID = GetHostAlias(util::Background());
  ASSERT_FALSE(longID);
  EXPECT_EQ(longID.error().message(),
            "Azure HostAliases: unable to query metadata endpoint: " + srv_.URL() +
                "/metadata/instance/compute/vmId?api-version=2017-04-02&format=text gave a response with length > to 255");
  config::Global().Set("cloud_provider_metadata", config::StringList{"aws"});
  auto off = GetHostAlias(util::Background());
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(),
            "Azure HostAliases: unable to query metadata endpoint: cloud provider is disabled by configuration");
  EXPECT_FALSE(IsRunningOn(util::Background()));
  EXPECT_TRUE(GetNTPHosts(util::Background()).empty());
}

TEST(AzureCluster, ResourceGroups) {
  EXPECT_EQ(parseClusterName("MC_myGroup_myCluster_westeurope").value_or(""), "myCluster");
  EXPECT_EQ(parseClusterName("mc_my_group_aks1_westeurope").value_or(""), "aks1");
  for (const std::string bad : {"MC_group_cluster", "other_myGroup_myCluster_westeurope"}) {
    auto got = parseClusterName(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "cannot parse the clustername from resource group name: " + bad);
  }
}

}  // namespace
}  // namespace kelvane::azure
