/*
 * Runs the collector against a local fake server that gives one fixed task answer, and counts the
 * requests to show when the cache is used. The steps build on each other: the first call fills the
 * cache for the ones after it.
 */
#include "pkg/util/containers/v2/metrics/ecsfargate/ecsfargate.h"

#include <gtest/gtest.h>

#include "pkg/util/cache/cache.h"
#include "pkg/util/cloudproviders/common/fake_server_testutil.h"

namespace kelvane::containers::metrics::ecsfargate {
namespace {

using namespace std::chrono_literals;

TEST(ECSFargateMetrics, OneStatisticsRequestServesTheTask) {
  testutil::FakeServer srv([](const testutil::FakeRequest& r) -> testutil::FakeReply {
    if (r.path != "/v2/stats") return {404, ""};
    // The lower-case "read" and the "Total" entry are there to be left out of the sums; d2 has
    // almost no figures and d3 is null.
    return {200, R"({"d1":{"cpu_stats":{"cpu_usage":{"total_usage":900,"usage_in_kernelmode":300,"usage_in_usermode":600}},
      "memory_stats":{"usage":70,"limit":512,"stats":{"rss":30,"cache":20}},
      "blkio_stats":{"io_service_bytes_recursive":[{"op":"Read","value":5},{"op":"read","value":99},{"op":"Write","value":6}],
                     "io_serviced_recursive":[{"op":"Read","value":2},{"op":"Total","value":9}]},
      "networks":{"eth0":{"rx_bytes":1,"rx_packets":2,"tx_bytes":3,"tx_packets":4},"eth1":{"rx_bytes":10}}},
      "d2":{"memory_stats":{"usage":1}},"d3":null})"};
  });
  // The cache belongs to the process, so entries of other tests are cleared first.
  cache::SharedCache().Flush();
  Collector c(std::make_shared<const ecs::v2::Client>(srv.URL()));
  auto s = c.GetContainerStats("d1", 10s);
  ASSERT_TRUE(s && *s) << (s ? "" : s.error().message());
  EXPECT_EQ(*(*s)->CPU->Total, 900);
  EXPECT_EQ(*(*s)->CPU->System, 300);
  EXPECT_EQ(*(*s)->CPU->User, 600);
  EXPECT_EQ(*(*s)->Memory->Limit, 512);
  EXPECT_EQ(*(*s)->Memory->RSS, 30);
  EXPECT_EQ(*(*s)->IO->ReadBytes, 5);
  EXPECT_EQ(*(*s)->IO->WriteBytes, 6);
  EXPECT_EQ(*(*s)->IO->ReadOperations, 2);
  EXPECT_FALSE((*s)->PID);
  auto n = c.GetContainerNetworkStats("d1", 10s, {{"eth0", "awsvpc"}});
  ASSERT_TRUE(n && *n);
  // Both interfaces count, 1 + 10, although only eth0 is mapped.
  EXPECT_EQ(*(*n)->BytesRcvd, 11);
  EXPECT_EQ(*(*n)->Interfaces.at("awsvpc").PacketsSent, 4);
  EXPECT_TRUE((*n)->Interfaces.contains("eth1"));
  EXPECT_TRUE(c.GetContainerStats("d2", 10s));
  EXPECT_EQ(srv.Count("/v2/stats"), 1u);  // the other container came with the first answer
  // A validity of zero goes past the cached entry and costs a second request.
  EXPECT_TRUE(c.GetContainerStats("d2", 0s));
  EXPECT_EQ(srv.Count("/v2/stats"), 2u);
  // The null entry yields no statistics, so the request succeeds and the lookup of the container
  // fails.
  auto none = c.GetContainerStats("d3", 0s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "failed to get container stats for d3: Failed to retrieve container stats for id: d3");
}

}  // namespace
}  // namespace kelvane::containers::metrics::ecsfargate
