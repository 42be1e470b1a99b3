#include "pkg/taskwatch/cloud/cloud.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "pkg/config/keys.h"
#include "pkg/taskwatch/cloud/request.h"
#include "pkg/util/cloudproviders/common/fake_server_testutil.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/hostname/provider.h"

namespace kelvane::taskwatch::cloud {
namespace {

using testutil::FakeReply;
using testutil::FakeRequest;
using testutil::FakeServer;

const std::vector<std::string> kProviderKeys = {"ec2_metadata", "gce_metadata", "azure_metadata", "alibaba_metadata",
                                                "tencent_metadata"};

// Every provider enabled and pointed at `url`; undone at the end.
class Cloud : public testing::Test {
 protected:
  void Point(const std::string& url) {
    for (const auto& k : kProviderKeys) config::Global().Set("test_endpoints." + k, url);
  }
  void SetUp() override {
    config::Global().Set("cloud_provider_metadata", config::StringList{"aws", "gcp", "azure", "alibaba", "tencent"});
  }
  void TearDown() override {
    Point("");
    config::Global().Set("cloud_provider_metadata", config::StringList{});
    config::Global().Set("gce_metadata_timeout", 1000);
  }
};

// An EC2 metadata service that answers only reads that carry a token.
struct TokenIMDS {
  std::atomic<int> puts{0};
  std::atomic<bool> tokenForbidden{false};
  std::atomic<bool> rejectTokens{false};
  std::string id = "i-0123456789abcdef0";
  FakeReply Handle(const FakeRequest& r) {
    if (r.path == "/latest/api/token") {
      if (r.method != "PUT" || r.Header("x-aws-ec2-metadata-token-ttl-seconds") != "60") return {400, ""};
      if (tokenForbidden) return {403, ""};
      return {200, "tok-" + std::to_string(++puts)};
    }
    if (!r.Header("x-aws-ec2-metadata-token").starts_with("tok-") || rejectTokens) return {401, ""};
    if (r.path == "/latest/meta-data/instance-id") return {200, id};
    return {404, ""};
  }
};

TEST_F(Cloud, EC2ReadsWithoutTokenThenWithAFreshTokenOn401) {
  TokenIMDS imds;
  FakeServer srv([&](const FakeRequest& r) { return imds.Handle(r); });
  Point(srv.URL());

  ASSERT_EQ(ec2::GetInstanceID().value_or("error"), imds.id);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("x-aws-ec2-metadata-token"), "");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].path, "/latest/api/token");
  EXPECT_EQ(reqs[2].Header("x-aws-ec2-metadata-token"), "tok-1");

  // The token is not kept: the next read starts over and takes a new one.
  srv.Reset();
  ASSERT_EQ(ec2::HostnameProvider().value_or("error"), imds.id);
  reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("x-aws-ec2-metadata-token"), "");
  EXPECT_EQ(reqs[2].Header("x-aws-ec2-metadata-token"), "tok-2");
}

TEST_F(Cloud, EC2WithoutTokenRequirementSendsOneRead) {
  FakeServer srv([](const FakeRequest& r) -> FakeReply {
    if (r.path == "/latest/meta-data/hostname") return {200, "ip-10-0-0-1.ec2.internal"};
    return {404, ""};
  });
  Point(srv.URL());
  EXPECT_EQ(ec2::GetHostname().value_or("error"), "ip-10-0-0-1.ec2.internal");
  EXPECT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(srv.Count("/latest/api/token"), 0u);
}

TEST_F(Cloud, EC2Errors) {
  TokenIMDS imds;
  std::atomic<int> status{0};
  FakeServer srv([&](const FakeRequest& r) -> FakeReply {
    if (status != 0) return {status, std::string(300, 'i')};
    return imds.Handle(r);
  });
  Point(srv.URL());
  const std::string item = srv.URL() + "/latest/meta-data/instance-id";

  status = 404;
  EXPECT_EQ(ec2::GetInstanceID().error().message(), "status code 404 trying to fetch " + item);
  status = 200;  // 300 bytes
  EXPECT_EQ(ec2::GetInstanceID().error().message(), "/instance-id gave a response with length > to 255");
  status = 0;
  imds.tokenForbidden = true;
  EXPECT_EQ(ec2::GetInstanceID().error().message(),
            "status code 403 trying to fetch " + srv.URL() + "/latest/api/token");
  imds.tokenForbidden = false;
  imds.rejectTokens = true;
  EXPECT_EQ(ec2::GetInstanceID().error().message(), "status code 401 trying to fetch " + item);
  EXPECT_EQ(srv.Count("/latest/api/token"), 2u);  // one retry per read, not more

  srv.Reset();
  config::Global().Set("cloud_provider_metadata", config::StringList{"gcp"});
  EXPECT_EQ(ec2::GetInstanceID().error().message(), "cloud provider is disabled by configuration");
  EXPECT_EQ(ec2::GetClusterName().error().message(), "cloud provider is disabled by configuration");
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(Cloud, EC2UnreachableAndClusterName) {
  std::string url;
  {
    FakeServer gone([](const FakeRequest&) { return FakeReply{200, ""}; });
    url = gone.URL();
  }
  Point(url);
  auto id = ec2::GetInstanceID();
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message().starts_with("unable to fetch EC2 API, ")) << id.error().message();

  FakeServer srv([](const FakeRequest&) { return FakeReply{200, "kubernetes.io/cluster/prod:owned"}; });
  Point(srv.URL());
  EXPECT_EQ(ec2::GetClusterName().error().message(), "unable to parse cluster name from EC2 tags");
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(Cloud, NoValueIsKeptAcrossCalls) {
  std::atomic<bool> up{true};
  FakeServer srv([&](const FakeRequest& r) -> FakeReply {
    if (!up) return {500, ""};
    if (r.path == "/latest/meta-data/instance-id") return {200, "i-1"};
    if (r.path == "/computeMetadata/v1/instance/hostname") return {200, "web1.c.proj.internal"};
    if (r.path.starts_with("/metadata/instance/compute/vmId")) return {200, "vm-1"};
    if (r.path == "/meta-data/instance-id") return {200, "ins-1"};
    return {404, ""};
  });
  Point(srv.URL());
  ASSERT_TRUE(ec2::GetInstanceID());
  ASSERT_TRUE(gce::GetHostname());
  ASSERT_TRUE(azure::GetHostAlias());
  ASSERT_TRUE(alibaba::GetHostAlias());
  ASSERT_TRUE(tencent::GetHostAlias());
  up = false;
  EXPECT_FALSE(ec2::GetInstanceID());
  EXPECT_FALSE(gce::GetHostname());
  EXPECT_FALSE(azure::GetHostAlias());
  EXPECT_FALSE(alibaba::GetHostAlias());
  EXPECT_FALSE(tencent::GetHostAlias());
}

TEST_F(Cloud, TimeLimitsPerProvider) {
  // Each stand-in serves one request at a time, so EC2 gets its own: its
  // abandoned reply must not hold up the others.
  const auto delay = std::chrono::milliseconds(150);
  FakeServer slowEC2([&](const FakeRequest&) { return FakeReply{200, "i-1", delay}; });
  FakeServer srv([&](const FakeRequest& r) -> FakeReply {
    if (r.path.starts_with("/computeMetadata/")) return {200, "web1", delay};
    return {200, "id-1", delay};
  });
  Point(srv.URL());
  config::Global().Set("test_endpoints.ec2_metadata", slowEC2.URL());
  // 100 ms for EC2; 300 ms for Azure, Alibaba and Tencent.
  auto start = std::chrono::steady_clock::now();
  auto id = ec2::GetInstanceID();
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message().starts_with("unable to fetch EC2 API, ")) << id.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, delay);
  EXPECT_EQ(azure::GetHostAlias().value_or("error"), "id-1");
  EXPECT_EQ(alibaba::GetHostAlias().value_or("error"), "id-1");
  EXPECT_EQ(tencent::GetInstanceID().value_or("error"), "id-1");
  // `gce_metadata_timeout` milliseconds for GCE.
  config::Global().Set("gce_metadata_timeout", 50);
  auto h = gce::GetHostname();
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().message().starts_with("unable to retrieve hostname from GCE: GCE metadata API error: "))
      << h.error().message();
  config::Global().Set("gce_metadata_timeout", 1000);
  EXPECT_EQ(gce::GetHostname().value_or("error"), "web1");
}

TEST_F(Cloud, GCEHostnameAliasAndClusterName) {
  std::atomic<bool> nameOK{true};
  std::atomic<bool> hostnameOK{true};
  std::atomic<bool> emptyCluster{false};
  FakeServer srv([&](const FakeRequest& r) -> FakeReply {
    if (r.Header("metadata-flavor") != "Google") return {403, ""};
    if (r.path == "/computeMetadata/v1/instance/hostname")
      return hostnameOK ? FakeReply{200, "web1.c.proj.internal"} : FakeReply{404, ""};
    if (r.path == "/computeMetadata/v1/instance/name")
      return nameOK ? FakeReply{200, "instance-1"} : FakeReply{404, ""};
    if (r.path == "/computeMetadata/v1/project/project-id") return {200, "proj"};
    if (r.path == "/computeMetadata/v1/instance/attributes/cluster-name") return {200, emptyCluster ? "" : "gke-1"};
    return {404, ""};
  });
  Point(srv.URL());
  EXPECT_EQ(gce::GetHostname().value_or("error"), "web1.c.proj.internal");
  EXPECT_EQ(gce::GetHostAlias().value_or("error"), "instance-1.proj");
  nameOK = false;
  EXPECT_EQ(gce::GetHostAlias().value_or("error"), "web1.proj");
  hostnameOK = false;
  EXPECT_EQ(gce::GetHostAlias().error().message(),
            "unable to retrieve instance name and hostname from GCE: GCE metadata API error: status code 404 trying "
            "to GET " +
                srv.URL() + "/computeMetadata/v1/instance/name");
  EXPECT_EQ(gce::GetClusterName().value_or("error"), "gke-1");
  emptyCluster = true;
  EXPECT_EQ(gce::GetClusterName().error().message(), "unable to retrieve clustername from GCE: empty response body");
}

TEST_F(Cloud, AzureHostnameIsTheVMName) {
  std::atomic<int> computeStatus{200};
  FakeServer srv([&](const FakeRequest& r) -> FakeReply {
    if (r.Header("metadata") != "true") return {400, ""};
    if (r.path == "/metadata/instance/compute?api-version=2021-02-01") {
      return {computeStatus, R"({"name":"vm-web1","resourceGroupName":"rg","resourceId":"/subscriptions/s/x"})"};
    }
    if (r.path == "/metadata/instance/compute/vmId?api-version=2017-04-02&format=text") return {200, "vm-id-1"};
    if (r.path == "/metadata/instance/compute/resourceGroupName?api-version=2017-08-01&format=text") {
      return {200, "MC_group_aks1_westeurope"};
    }
    return {404, ""};
  });
  Point(srv.URL());
  config::Global().Set("azure_hostname_style", "full");  // plays no part here
  EXPECT_EQ(azure::GetHostname().value_or("error"), "vm-web1");
  config::Global().Set("azure_hostname_style", "os");
  EXPECT_EQ(azure::GetHostAlias().value_or("error"), "vm-id-1");
  EXPECT_EQ(azure::GetClusterName().value_or("error"), "aks1");
  computeStatus = 500;
  EXPECT_EQ(azure::GetHostname().error().message(), "failed to get Azure VM metadata: status code 500 trying to GET " +
                                                        srv.URL() +
                                                        "/metadata/instance/compute?api-version=2021-02-01");
  computeStatus = 200;
  config::Global().Set("cloud_provider_metadata", config::StringList{"aws"});
  EXPECT_EQ(azure::GetHostAlias().error().message(),
            "Azure HostAliases: unable to query metadata endpoint: cloud provider is disabled by configuration");
}

TEST_F(Cloud, AlibabaAndTencentInstanceIDs) {
  std::atomic<int> status{200};
  FakeServer srv([&](const FakeRequest& r) -> FakeReply {
    if (r.path == "/latest/meta-data/instance-id") return {status, "i-ali"};
    if (r.path == "/meta-data/instance-id") return {status, "ins-tc"};
    return {404, ""};
  });
  Point(srv.URL());
  EXPECT_EQ(alibaba::GetHostAlias().value_or("error"), "i-ali");
  EXPECT_EQ(tencent::GetHostAlias().value_or("error"), "ins-tc");
  status = 503;
  EXPECT_EQ(alibaba::GetHostAlias().error().message(),
            "Alibaba HostAliases: unable to query metadata endpoint: status code 503 trying to GET " + srv.URL() +
                "/latest/meta-data/instance-id");
  EXPECT_EQ(tencent::GetInstanceID().error().message(),
            "unable to get TencentCloud CVM instanceID: unable to fetch Tencent Metadata API, status code 503 trying "
            "to GET " +
                srv.URL() + "/meta-data/instance-id");
  srv.Reset();
  config::Global().Set("cloud_provider_metadata", config::StringList{"aws", "gcp", "azure", "alibaba"});
  EXPECT_EQ(tencent::GetInstanceID().error().message(),
            "unable to get TencentCloud CVM instanceID: cloud provider is disabled by configuration");
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(Cloud, UnreadableBodies) {
  FakeServer srv([](const FakeRequest&) { return FakeReply{200, std::string(detail::kMaxBodyBytes + 1, 'x')}; });
  Point(srv.URL());
  const std::string why = "response body larger than " + std::to_string(detail::kMaxBodyBytes) + " bytes";
  struct Case {
    const char* name;
    std::expected<std::string, util::Error> got;
    std::string want;
  };
  const Case cases[] = {
      {"ec2", ec2::GetInstanceID(), "unable to read response body, " + why},
      {"gce", gce::GetHostname(),
       "unable to retrieve hostname from GCE: GCE hostname, error reading response body: " + why},
      {"azure", azure::GetHostAlias(),
       "Azure HostAliases: unable to query metadata endpoint: error while reading response from azure metadata "
       "endpoint: " +
           why},
      {"alibaba", alibaba::GetHostAlias(),
       "Alibaba HostAliases: unable to query metadata endpoint: error while reading response from alibaba metadata "
       "endpoint: " +
           why},
      {"tencent", tencent::GetInstanceID(),
       "unable to get TencentCloud CVM instanceID: unable to read response body, " + why},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().message(), c.want) << c.name;
  }
}

TEST_F(Cloud, HostnameSourcesUseTheseClients) {
  RegisterHostnameSources();
  TokenIMDS imds;
  FakeServer srv([&](const FakeRequest& r) -> FakeReply {
    if (r.path == "/metadata/instance/compute?api-version=2021-02-01") return {200, R"({"name":"vm-web1"})"};
    if (r.path == "/computeMetadata/v1/instance/hostname") return {200, "web1.c.proj.internal"};
    return imds.Handle(r);
  });
  Point(srv.URL());
  // The agent's client would not take a token unasked; this one does on 401.
  auto ec2p = hostname::GetProvider("ec2");
  ASSERT_TRUE(ec2p);
  EXPECT_EQ((*ec2p)(util::Background(), nullptr).value_or("error"), imds.id);
  EXPECT_EQ(hostname::EC2InstanceID(util::Background()).value_or("error"), imds.id);
  auto az = hostname::GetProvider("azure");
  ASSERT_TRUE(az);
  EXPECT_EQ((*az)(util::Background(), nullptr).value_or("error"), "vm-web1");
  auto gp = hostname::GetProvider("gce");
  ASSERT_TRUE(gp);
  EXPECT_EQ((*gp)(util::Background(), nullptr).value_or("error"), "web1.c.proj.internal");
  EXPECT_TRUE(ec2::IsDefaultHostname("IP-10-0-0-1"));
  EXPECT_TRUE(ec2::IsWindowsDefaultHostname("EC2AMAZ-ABC"));
  EXPECT_FALSE(ec2::IsDefaultHostnameForIntake("EC2AMAZ-ABC"));
}

}  // namespace
}  // namespace kelvane::taskwatch::cloud
