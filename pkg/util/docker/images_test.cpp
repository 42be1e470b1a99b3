/*
 * Runs the image, volume, storage and container listing code against a fake engine that answers
 * with canned JSON by path. FiguresTest builds a new engine and client for each test, while the
 * RecordingProvider is registered once and shared by the whole binary. A test that depends on the
 * provider's fields must therefore set them itself and put them back afterwards.
 */
#include "pkg/util/docker/images.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/util/docker/fake_engine_testutil.h"
#include "pkg/util/docker/listing.h"

namespace kelvane::docker {
namespace {

// A provider that records what it is asked to snapshot.
class RecordingProvider final : public containers::ContainerImplementation {
 public:
  bool ContainerExists(const std::string&) override { return exists; }
  std::expected<std::string, util::Error> ContainerIDForPID(int) override { return std::string(); }
  std::expected<std::vector<containers::NetworkDestination>, util::Error> DetectNetworkDestinations(int) override {
    return std::vector<containers::NetworkDestination>{};
  }
  std::expected<std::string, util::Error> GetAgentCID() override { return std::string(); }
  std::expected<std::shared_ptr<const containers::ContainerLimits>, util::Error> GetContainerLimits(
      const std::string&) override {
    return nullptr;
  }
  std::expected<std::shared_ptr<const containers::ContainerMetrics>, util::Error> GetContainerMetrics(
      const std::string&) override {
    // Null unless a test sets it. That is a success with nothing to copy, and the listing code
    // goes on to read the PIDs.
    return metrics;
  }
  std::expected<int64_t, util::Error> GetContainerStartTime(const std::string&) override {
    if (failStart) return std::unexpected(util::Error("no start time"));
    return 0;
  }
  std::expected<std::optional<std::string>, util::Error> GetDefaultGateway() override {
    return std::optional<std::string>();
  }
  std::expected<std::vector<std::string>, util::Error> GetDefaultHostIPs() override {
    return std::vector<std::string>{};
  }
  std::expected<containers::ContainerNetStats, util::Error> GetNetworkMetrics(
      const std::string&, const std::map<std::string, std::string>&) override {
    return containers::ContainerNetStats{};
  }
  std::expected<int, util::Error> GetNumFileDescriptors(int) override { return 0; }
  std::expected<std::vector<int32_t>, util::Error> GetPIDs(const std::string&) override { return pids; }
  util::Error Prefetch() override {
    prefetches++;
    return {};
  }
  util::Error PrefetchListed(const std::vector<std::string>& ids) override {
    listed.push_back(ids);
    return {};
  }
  int prefetches = 0;
  // One entry per PrefetchListed call, holding the ids of that call, so both the number of
  // snapshots and their contents can be checked.
  std::vector<std::vector<std::string>> listed;
  bool exists = false;
  bool failStart = false;
  std::vector<int32_t> pids;
  std::shared_ptr<const containers::ContainerMetrics> metrics;
};

// The process-wide provider of this test binary (the first registered stays).
RecordingProvider& Provider() {
  // The static initialiser runs on the first call only, so registration happens once however many
  // tests ask for the provider. The raw pointer relies on the registry keeping its share after rp
  // goes out of scope.
  static auto* p = [] {
    auto rp = std::make_shared<RecordingProvider>();
    containers::Register(rp);
    return rp.get();
  }();
  return *p;
}

class FiguresTest : public ::testing::Test {
 protected:
  // Declaration order matters: engine_ needs the host of fake_, and du_ needs engine_. Destruction
  // runs the other way round, so the fake engine outlives its client.
  FakeEngine fake_;
  std::shared_ptr<Engine> engine_ = std::make_shared<Engine>(EngineOptions{.host = fake_.Host()});
  std::unique_ptr<DockerUtil> du_ = DockerUtil::ForTest(engine_, std::chrono::seconds(5));
};

TEST_F(FiguresTest, ImagesVolumesAndStorage) {
  fake_.Handle("/images/json", [](const std::string& target) {
    // The handler is chosen by path but receives the target with its query, which is how one
    // handler can answer both forms of the listing.
    if (target.find("all=1") != std::string::npos) {
      return FakeEngine::Reply{200, R"([{"Id":"a","Size":1,"VirtualSize":2},{"Id":"b"},{"Id":"c"}])"};
    }
    return FakeEngine::Reply{200, R"([{"Id":"a","Size":1,"VirtualSize":2}])"};
  });
  fake_.Handle("/volumes", [](const std::string& target) {
    // The quoted true in its percent-encoded form marks the dangling query. A null Volumes list
    // must count as 0, not as a decoding error.
    if (target.find("%22true%22") != std::string::npos) return FakeEngine::Reply{200, R"({"Volumes":null})"};
    return FakeEngine::Reply{200, R"({"Volumes":[{"Name":"x"},{"Name":"y"}]})"};
  });
  fake_.Handle("/info", [](const std::string&) {
    return FakeEngine::Reply{200, R"({"DriverStatus":[["Data Space Used","1 GB"],["Data Space Total","4 GB"]]})"};
  });
  auto top = Images(*du_, util::Background(), false);
  ASSERT_TRUE(top.has_value()) << top.error().message();
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ(top->at(0).VirtualSize, 2);
  EXPECT_EQ(Images(*du_, util::Background(), true)->size(), 3u);
  auto volumes = CountVolumes(*du_, util::Background());
  ASSERT_TRUE(volumes.has_value()) << volumes.error().message();
  // Attached comes first: two named volumes from the "false" reply, none from the "true" reply.
  EXPECT_EQ(*volumes, std::make_pair(size_t{2}, size_t{0}));
  auto storage = du_->GetStorageStats(util::Background());
  ASSERT_TRUE(storage.has_value()) << storage.error().message();
  ASSERT_EQ(storage->size(), 1u);
  EXPECT_EQ(storage->at(0).Name, "data");
  // 1 GB used of 4 GB total is 25 percent.
  EXPECT_DOUBLE_EQ(storage->at(0).GetPercentUsed(), 25);
}

TEST_F(FiguresTest, Errors) {
  fake_.Handle("/images/json", [](const std::string&) { return FakeEngine::Reply{500, R"({"message":"boom"})"}; });
  // Status 200 with a body of the wrong shape, so the failure arises in decoding. The attached
  // query runs first, and its prefix is the one expected.
  fake_.Handle("/volumes", [](const std::string&) { return FakeEngine::Reply{200, "[1]"}; });
  EXPECT_EQ(Images(*du_, util::Background(), false).error().message(),
            "unable to list docker images: Error response from daemon: boom");
  EXPECT_TRUE(
      CountVolumes(*du_, util::Background()).error().message().starts_with("unable to list attached docker volumes: "));
}

TEST_F(FiguresTest, OneListingFeedsTheProviderAndTheCaller) {
  RecordingProvider* provider = &Provider();
  // Had something else registered earlier, ListContainers would use that provider and the checks
  // on the recorder would mean nothing.
  ASSERT_EQ(&containers::ContainerImpl(), provider) << "the first provider registered stays";
  // The recorder outlives each test, so calls made by other tests have to be cleared before
  // counting.
  provider->listed.clear();
  provider->prefetches = 0;
  int listings = 0;
  fake_.Handle("/containers/json", [&](const std::string&) {
    listings++;
    return FakeEngine::Reply{200, R"([{"Id":"r","Names":["/r"],"Image":"i:1","State":"running",
      "Mounts":[{"Type":"volume","Source":"/v","Destination":"/data"}]},
      {"Id":"x","Names":["/x"],"Image":"i:1","State":"exited"}])"};
  });
  // A running container without a network mapping is inspected, and a failed inspect would drop it
  // from the result. The exited "x" needs no such handler.
  fake_.Handle("/containers/r/json", [](const std::string&) {
    return FakeEngine::Reply{200, R"({"Id":"r","State":{"Running":true,"Pid":0}})"};
  });
  // Exited containers are asked for so that the result holds both while the snapshot holds only
  // the running one.
  auto list = ListContainers(*du_, util::Background(), ContainerListConfig{.IncludeExited = true, .FlagExcluded = true});
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(listings, 1);
  // Prefetch belongs to UpdateContainerMetrics; a listing must go through PrefetchListed with the
  // ids it already has.
  EXPECT_EQ(provider->prefetches, 0);
  ASSERT_EQ(provider->listed.size(), 1u);
  EXPECT_THAT(provider->listed[0], ::testing::ElementsAre("r")) << "the snapshot of the running ones";
  ASSERT_EQ(list->size(), 2u);
  ASSERT_EQ(list->at(0)->Mounts.size(), 1u);
  EXPECT_EQ(list->at(0)->Mounts[0].Destination, "/data");
}

// A start time that cannot be read leaves the start time 0 and the limits
// out; the metrics and PIDs are still read.
TEST_F(FiguresTest, AStartTimeErrorStopsOnlyTheDetails) {
  RecordingProvider& provider = Provider();
  // ListContainers reads details and metrics only for containers the provider says exist, so
  // without this the failing start time would never be reached.
  provider.exists = true;
  provider.failStart = true;
  provider.pids = {42, 43};
  auto m = std::make_shared<containers::ContainerMetrics>();
  // An otherwise empty CPU record is enough, since the test checks only that it arrives in the
  // container.
  m->CPU = std::make_shared<containers::ContainerCPUStats>();
  provider.metrics = m;
  fake_.Handle("/containers/json", [&](const std::string&) {
    return FakeEngine::Reply{200, R"([{"Id":"r","Names":["/r"],"Image":"i:1","State":"running"}])"};
  });
  fake_.Handle("/containers/r/json", [](const std::string&) {
    return FakeEngine::Reply{200, R"({"Id":"r","State":{"Running":true,"Pid":0}})"};
  });
  auto list = ListContainers(*du_, util::Background(), ContainerListConfig{});
  // The shared provider is put back before the first ASSERT, because a failing ASSERT leaves the
  // test at once and would pass these settings on to later tests.
  provider.exists = false;
  provider.failStart = false;
  provider.pids.clear();
  provider.metrics = nullptr;
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  const auto& c = *list->at(0);
  EXPECT_EQ(c.StartedAt, 0);
  // PIDs are read in getContainerMetrics, which runs even after getContainerDetails has given up
  // on the start time.
  EXPECT_EQ(c.Pids, (std::vector<int32_t>{42, 43}));
  EXPECT_TRUE(c.CPU);
}

}  // namespace
}  // namespace kelvane::docker
