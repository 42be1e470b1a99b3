/*
 * Checks the conversion of v2 containers and statistics on hand-built values first, then the whole
 * listing path against a fake server that counts requests. The conversion tests start from one
 * well-formed container and change only the fields under test. The listing test also sets the
 * exclusion key and resets the shared filter, both before and after, because that state outlives a
 * single test.
 */
#include "pkg/util/ecs/task.h"

#include <gtest/gtest.h>

#include "pkg/config/keys.h"
#include "pkg/util/containers/filter.h"
#include "pkg/util/cloudproviders/common/fake_server_testutil.h"

namespace kelvane::ecs {
namespace {

// Builds a running container whose two times both parse, so an error in a test comes from what
// that test changed. The Docker name is derived from the ID, which lets the tests tell the two
// fields apart.
v2::Container Named(std::string id) {
  v2::Container c;
  c.DockerID = std::move(id);
  c.DockerName = "ecs-" + c.DockerID;
  c.KnownStatus = "RUNNING";
  c.CreatedAt = "2024-05-01T10:00:00.123456Z";
  c.StartedAt = "2024-05-01T10:00:05Z";
  return c;
}

TEST(ECSTaskContainers, Limits) {
  struct Case {
    std::map<std::string, double> task;
    std::map<std::string, uint64_t> container;
    double cpu;
    uint64_t mem;
  };
  // Each row is task limits, container limits, expected CPU percentage and expected bytes. The
  // third row covers a CPU of 0, which gives 100, and a fractional task memory, which is cut to
  // 1024 MiB. In the last row the container's 0 counts as unset, so the task's 2048 applies.
  const Case cases[] = {
      {{{"CPU", 0.25}}, {{"Memory", 512}}, 25, 512ull << 20},  // MiB, not decimal megabytes
      {{}, {}, 100, 0},
      {{{"CPU", 0}, {"Memory", 1024.7}}, {}, 100, 1024ull << 20},
      {{{"Memory", 2048}}, {{"Memory", 0}}, 100, 2048ull << 20},
  };
  for (const auto& c : cases) {
    v2::Container in = Named("d1");
    in.Limits = c.container;
    auto r = convertMetaV2Container(in, c.task);
    EXPECT_FALSE(r.err);
    EXPECT_DOUBLE_EQ(r.container->Limits.CPULimit, c.cpu);
    EXPECT_EQ(r.container->Limits.MemLimit, c.mem);
  }
}

TEST(ECSTaskContainers, TimesByStatus) {
  struct Case {
    std::string status, created, started;
    bool hasCreated, hasStarted, err;
  };
  // The "bad" start times in the second and third rows must go unnoticed, because a pulled or
  // created container does not have that field read. In the last row the creation time fails, yet
  // the start time is still filled in.
  const Case cases[] = {
      {"RUNNING", "2024-05-01T10:00:00.5Z", "2024-05-01T10:00:05Z", true, true, false},
      {"PULLED", "", "bad", false, false, false},
      {"CREATED", "2024-05-01T10:00:00Z", "bad", true, false, false},
      {"RUNNING", "bad", "2024-05-01T10:00:05Z", false, true, true},
  };
  for (const auto& c : cases) {
    v2::Container in = Named("d1");
    in.KnownStatus = c.status;
    in.CreatedAt = c.created;
    in.StartedAt = c.started;
    auto r = convertMetaV2Container(in, {});
    // Zero means the time was not set, so the check only asks whether a value arrived.
    EXPECT_EQ(r.container->Created != 0, c.hasCreated) << c.status << " " << c.created;
    EXPECT_EQ(r.container->StartedAt != 0, c.hasStarted) << c.status << " " << c.started;
    EXPECT_EQ(static_cast<bool>(r.err), c.err) << c.status;
    if (c.hasCreated) {
      // This is 2024-05-01T10:00:00Z in Unix seconds; the first row's half second is cut off, not
      // rounded up.
      EXPECT_EQ(r.container->Created, 1714557600);
    }
  }
  auto both = Named("d7");
  // With both times bad, the start time's error is the one that remains, as it is written last.
  both.CreatedAt = both.StartedAt = "bad";
  EXPECT_EQ(convertMetaV2Container(both, {}).err.message().rfind("Unable to determine start time for container d7 - ", 0),
            0u);
  auto r = convertMetaV2Container(Named("d1"), {});
  EXPECT_EQ(r.container->Type, "ECS");
  EXPECT_EQ(r.container->EntityID, "container_id://d1");
  EXPECT_EQ(r.container->Name, "ecs-d1");
  EXPECT_EQ(convertMetaV2Container(Named(""), {}).container->EntityID, "");
}

TEST(ECSTaskContainers, Addresses) {
  std::vector<v2::Port> ports{{80, "tcp", 0}, {443, "tcp", 0}, {53, "udp", 0}};
  std::vector<v2::Network> nets{{"awsvpc", {"10.0.0.5", "not-an-ip", "10.0.0.6"}}};
  auto list = parseContainerNetworkAddresses(ports, nets, "web");
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0].IP, "10.0.0.5");
  EXPECT_EQ(list[2].Port, 53);
  EXPECT_EQ(list[2].Protocol, "udp");
  EXPECT_EQ(list[3].IP, "10.0.0.6");
  EXPECT_EQ(list[3].Port, 80);
  auto bare = parseContainerNetworkAddresses({}, nets, "web");
  // Without ports each valid address still appears once, with port 0.
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[1].Port, 0);
  EXPECT_EQ(bare[1].Protocol, "");
  EXPECT_TRUE(parseContainerNetworkAddresses(ports, std::nullopt, "web").empty());
  EXPECT_TRUE(parseContainerNetworkAddresses(ports, std::vector<v2::Network>{}, "web").empty());
}

TEST(ECSTaskContainers, Stats) {
  v2::ContainerStats s;
  s.CPU.Usage.Usermode = 123456789;
  s.CPU.Usage.Kernelmode = 20000000;
  s.CPU.System = 123456789;
  s.Memory.Usage = 700;
  s.Memory.Limit = 4096;
  s.Memory.Details = {.RSS = 300, .Cache = 200, .PgFault = 9};
  // The lower-case "read" and the "Total" entry carry 1000 so that counting either by mistake
  // would show at once; the right sum for reads is 10 + 5 = 15.
  s.IO.BytesPerDeviceAndKind = {{8, 0, "Read", 10}, {8, 16, "Read", 5}, {8, 0, "read", 1000}, {8, 0, "Total", 1000},
                                {8, 0, "Write", 7}};
  // These are operation counts; 99 must not leak into the byte totals.
  s.IO.OPPerDeviceAndKind = {{8, 0, "Read", 99}};
  // The four numbers are received bytes and packets, then sent bytes and packets, all different so
  // that a swapped field is caught.
  s.Networks = {{"eth0", {1, 2, 3, 4}}};
  containers::Container c;
  applyContainerStats(c, s);
  EXPECT_DOUBLE_EQ(c.CPU->User, 12.3456789);
  EXPECT_DOUBLE_EQ(c.CPU->System, 2);
  EXPECT_EQ(c.CPU->SystemUsage, 12u);
  EXPECT_EQ(c.Memory->RSS, 300u);
  EXPECT_EQ(c.Memory->Cache, 200u);
  EXPECT_EQ(c.Memory->Pgfault, 9u);
  EXPECT_EQ(c.Memory->MemUsageInBytes, 700u);
  EXPECT_EQ(c.IO->ReadBytes, 15u);
  EXPECT_EQ(c.IO->WriteBytes, 7u);
  EXPECT_EQ(c.Limits.MemLimit, 4096u);  // none known: the statistics' limit
  ASSERT_EQ(c.Network.Interfaces.size(), 1u);
  EXPECT_EQ(c.Network.Interfaces[0]->NetworkName, "eth0");
  EXPECT_EQ(c.Network.Interfaces[0]->BytesRcvd, 1u);
  EXPECT_EQ(c.Network.Interfaces[0]->PacketsSent, 4u);
  // Any non-zero limit counts as known, so the second pass must leave this 1 alone even though the
  // statistics say 4096.
  c.Limits.MemLimit = 1;
  s.Networks.clear();
  applyContainerStats(c, s);
  EXPECT_EQ(c.Limits.MemLimit, 1u);
  EXPECT_EQ(c.Network.Interfaces.size(), 1u);  // no interfaces: kept
}

// Listing a task of three containers, one excluded by the metrics filter,
// costs one task request and one statistics request; so does each update.
TEST(ECSTaskContainers, ListAndUpdateAskStatsOnce) {
  testutil::FakeServer srv([](const testutil::FakeRequest& r) -> testutil::FakeReply {
    if (r.path == "/v2/metadata") {
      return {200, R"({"TaskARN":"t1","Limits":{"CPU":0.5,"Memory":512},"Containers":[
        {"Name":"web","DockerID":"d1","DockerName":"ecs-web","Image":"nginx:1","KnownStatus":"RUNNING",
         "CreatedAt":"2024-05-01T10:00:00Z","StartedAt":"2024-05-01T10:00:01Z","Limits":{"Memory":256},
         "Networks":[{"NetworkMode":"awsvpc","IPv4Addresses":["10.0.0.5"]}],"Ports":[{"ContainerPort":80,"Protocol":"tcp"}]},
        {"Name":"side","DockerID":"d2","DockerName":"ecs-side","Image":"busybox","KnownStatus":"RUNNING",
         "CreatedAt":"bad","StartedAt":"2024-05-01T10:00:01Z"},
        {"Name":"skipme","DockerID":"d3","Image":"pause","KnownStatus":"RUNNING"}]})"};
    }
    if (r.path == "/v2/stats") {
      // The limit of 99 must lose to the 256 MiB that "web" has in the task document. The null
      // entry leaves "side" without metrics.
      return {200, R"({"d1":{"memory_stats":{"usage":7,"limit":99,"stats":{"rss":3}}},"d2":null})"};
    }
    return {404, ""};
  });
  config::Global().Set("container_exclude_metrics", config::StringList{"name:skipme"});
  // The reset has to follow the setting, so that the shared filter the listing obtains reflects
  // the new exclusion. The same pair at the end undoes it for later tests.
  containers::ResetSharedFilterForTest();
  v2::Client client(srv.URL());
  auto list = listContainersInTask(client);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(srv.Count("/v2/metadata"), 1u);
  EXPECT_EQ(srv.Count("/v2/stats"), 1u);
  const auto& web = *(*list)[0];
  EXPECT_EQ(web.Limits.MemLimit, 256ull << 20);
  // The task's CPU of 0.5 becomes 50 percent.
  EXPECT_DOUBLE_EQ(web.Limits.CPULimit, 50);
  ASSERT_TRUE(web.Memory);
  EXPECT_EQ(web.Memory->RSS, 3u);
  ASSERT_EQ(web.AddressList.size(), 1u);
  EXPECT_EQ(web.AddressList[0].Port, 80);
  const auto& side = *(*list)[1];
  EXPECT_EQ(side.Created, 0);  // listed all the same
  EXPECT_FALSE(side.Memory);   // null statistics: nothing
  // "side" has no memory limit of its own and takes the task's 512 MiB.
  EXPECT_EQ(side.Limits.MemLimit, 512ull << 20);
  updateContainerMetrics(client, *list);
  EXPECT_EQ(srv.Count("/v2/stats"), 2u);
  config::Global().Set("container_exclude_metrics", config::StringList{});
  containers::ResetSharedFilterForTest();
}

TEST(ECSTaskContainers, EmptyTaskAndFailedRequest) {
  // Captured by reference, so setting it to true later makes the same server fail.
  bool fail = false;
  testutil::FakeServer srv([&](const testutil::FakeRequest&) -> testutil::FakeReply {
    if (fail) return {500, "down"};
    return {200, R"({"TaskARN":"t1","Containers":[]})"};
  });
  v2::Client client(srv.URL());
  auto empty = listContainersInTask(client);
  ASSERT_TRUE(empty);
  // A task without containers is a success with an empty list, while the failed request below is
  // an error that carries the status and the body.
  EXPECT_TRUE(empty->empty());
  fail = true;
  auto failed = listContainersInTask(client);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("500 - down"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::ecs
