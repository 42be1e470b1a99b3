/*
 * Tests how a task's container addresses are read from its metadata service, from finding the URL
 * in the environment to pairing addresses with exposed ports; a local fake server supplies the
 * replies.
 */
#include <gtest/gtest.h>

#include "pkg/util/cloudproviders/common/fake_server_testutil.h"
#include "pkg/util/docker/network.h"

namespace kelvane::docker {
namespace {

TEST(AwsvpcAddresses, MetadataURLFromTheEnvironment) {
  // The first matching variable wins, and the value stops at a second equals sign: the next check
  // drops "=tail". A longer name such as the _V4 one does not match.
  EXPECT_EQ(getECSMetadataURL({"A=1", "ECS_CONTAINER_METADATA_URI=http://h/v3/c1", "ECS_CONTAINER_METADATA_URI=x"})
                .value(),
            "http://h/v3/c1");
  EXPECT_EQ(getECSMetadataURL({"ECS_CONTAINER_METADATA_URI=http://h/v3/c1=tail"}).value(), "http://h/v3/c1");
  auto none = getECSMetadataURL({"ECS_CONTAINER_METADATA_URI_V4=x"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "ecs container metadata uri not found");
}

TEST(AwsvpcAddresses, FromTheTaskMetadata) {
  testutil::FakeServer srv([](const testutil::FakeRequest& r) -> testutil::FakeReply {
    if (r.path == "/v3/c1") {
      return {200, R"({"DockerName":"ecs-web","Networks":[{"NetworkMode":"awsvpc","IPv4Addresses":["10.0.0.5"]}],
                       "Ports":[{"ContainerPort":80,"Protocol":"tcp"}]})"};
    }
    return {404, ""};
  });
  auto addrs = GetContainerNetworkAddresses(srv.URL() + "/v3/c1");
  ASSERT_TRUE(addrs) << addrs.error().message();
  ASSERT_EQ(addrs->size(), 1u);
  EXPECT_EQ((*addrs)[0].IP, "10.0.0.5");
  EXPECT_EQ((*addrs)[0].Port, 80);
  // The exposed ports replace the metadata's.
  auto crossed = crossIPsWithPorts(*addrs, {"8080/tcp", "53/udp"});
  ASSERT_EQ(crossed.size(), 2u);
  EXPECT_EQ(crossed[1].Port, 53);
  auto bad = GetContainerNetworkAddresses(srv.URL() + "/v3/none");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("failed to get task from metadata v3 API: ", 0), 0u);
}

}  // namespace
}  // namespace kelvane::docker
