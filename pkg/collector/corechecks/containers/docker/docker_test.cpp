/*
 * Drives the Docker check against an in-memory engine and asserts on what reaches a fake sender, a
 * fake batcher and the log. A test fills the fake engine, builds a configured check through the
 * fixture, asks for the sender of the check's ID and only then calls Run, since the sender records
 * what the run submits. State carries over between runs of one check, so several tests call Run
 * repeatedly and compare service checks, metrics or query times. The capped sender is tested
 * directly with explicit times, and the conversion to topology containers is tested as a plain
 * function.
 */
#include "pkg/collector/corechecks/containers/docker/docker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "pkg/batcher/batcher_testutil.h"
#include "pkg/collector/corechecks/containers/docker/docker_impl.h"
#include "pkg/collector/corechecks/containers/topology/check_testutil.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/containers/providers/cgroups/cgroups.h"
#include "pkg/util/containers/providers/cgroups/cgroups_testutil.h"

namespace kelvane::collector::corechecks::containers::docker {
namespace {

using check::FakeSender;
using metrics::ServiceCheckStatus;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Engine whose answers are plain fields that a test may change between runs. Listing, images and
// topology return either their error or their data, whereas the event query returns both. Calls
// are recorded in listings, sizedInspections and queries, so tests can count them.
class FakeEngine final : public Engine {
 public:
  std::expected<std::vector<std::shared_ptr<ctr::Container>>, util::Error> ListContainers() override {
    listings++;
    // A default-constructed error tests false, so a fake that nobody touched succeeds.
    if (listErr) return std::unexpected(listErr);
    return containers;
  }
  std::expected<std::vector<du::ImageSummary>, util::Error> Images(bool all) override {
    if (imagesErr) return std::unexpected(imagesErr);
    // The two lists are set separately: a test that wants intermediate images must put the
    // ordinary ones in allImages as well, because the check reports the difference in size.
    return all ? allImages : images;
  }
  std::expected<du::ContainerJSON, util::Error> InspectWithSize(const std::string& id) override {
    // Recorded on each call, so the size of the vector is the number of size queries made so far.
    sizedInspections.push_back(id);
    du::ContainerJSON j;
    j.SizeRw = 10;
    j.SizeRootFs = 20;
    return j;
  }
  std::expected<std::vector<du::StorageStats>, util::Error> GetStorageStats() override { return storage; }
  // The first number is the attached volumes, the second the dangling ones; the values differ so
  // that a swap would show.
  std::expected<std::pair<size_t, size_t>, util::Error> CountVolumes() override { return std::make_pair(2, 1); }
  // Hands back the events together with the error, so a test can prove that events from a failed
  // query are not used. The start time is recorded but does not filter: the same events come back
  // on each run until the test replaces them. With no events, latest keeps its default value.
  du::DockerUtil::LatestEvents LatestContainerEvents(util::Time since, std::shared_ptr<const ctr::Filter>) override {
    queries.push_back(since);
    du::DockerUtil::LatestEvents r;
    r.events = events;
    r.err = eventsErr;
    for (const auto& e : events) r.latest = std::max(r.latest, e->Timestamp);
    return r;
  }
  std::expected<std::vector<topology::Container>, util::Error> GetContainers(const util::Context&) override {
    if (topoErr) return std::unexpected(topoErr);
    // Does not depend on the containers field: topology sees this one container even when the
    // listing is empty.
    return std::vector<topology::Container>{{"/web", "docker", "abc", "web:1", {}, "running"}};
  }

  int listings = 0;
  util::Error listErr, imagesErr, eventsErr, topoErr;
  std::vector<std::shared_ptr<ctr::Container>> containers;
  std::vector<du::ImageSummary> images, allImages;
  std::vector<du::StorageStats> storage;
  std::vector<du::ContainerEventPtr> events;
  std::vector<util::Time> queries;
  std::vector<std::string> sizedInspections;
};

std::shared_ptr<ctr::Container> Running(const std::string& id, const std::string& image = "web:1") {
  auto c = std::make_shared<ctr::Container>();
  c->ID = id;
  c->EntityID = "container_id://" + id;
  c->Name = "/" + id;
  c->Image = image;
  c->ImageID = "sha256:" + image;
  c->State = "running";
  return c;
}

// An event whose container name derives from the ID, so "c1" appears as c1-name in texts and
// messages. The time is given in seconds from the clock's epoch, which makes the small numbers in
// the tests very old events.
du::ContainerEventPtr Event(const std::string& id, const std::string& image, const std::string& action, int64_t seconds,
                            du::StringMap attrs = {}) {
  auto e = std::make_shared<du::ContainerEvent>();
  e->ContainerID = id;
  e->ContainerName = id + "-name";
  e->ImageName = image;
  e->Action = action;
  e->Timestamp = util::Time(std::chrono::seconds(seconds));
  e->Attributes = std::move(attrs);
  return e;
}

// Gives each test its own engine and batcher and an empty shared cache. A test that wants another
// engine must assign engine_ before it calls Check, because the check holds on to the engine it
// was built with.
class DockerCheckTest : public topology::testutil::ContainerCheckTest {
 protected:
  void SetUp() override {
    ContainerCheckTest::SetUp();
    engine_ = std::make_shared<FakeEngine>();
    batcher_ = std::make_shared<batcher::FakeBatcher>();
    batcher::SetBatcherForTest(batcher_);
    // Entries left by an earlier test would otherwise be visible to this one.
    cache::SharedCache().Flush();
  }
  void TearDown() override {
    // Without this reset the global batcher would stay the one of the finished test.
    batcher::SetBatcherForTest(nullptr);
    ContainerCheckTest::TearDown();
  }
  // Builds a check from the instance YAML with an empty init config. Configure returns an error
  // that tests true on failure, hence EXPECT_FALSE. Both the check and its topology collector get
  // the host name barhost, so event titles and external IDs are the same on any machine.
  std::shared_ptr<DockerCheck> Check(const std::string& yaml) {
    // The local copy lets the lambda own a reference to the engine instead of reading engine_
    // through the fixture later.
    auto engine = engine_;
    auto c =
        std::make_shared<DockerCheck>([engine] { return std::expected<std::shared_ptr<Engine>, util::Error>(engine); });
    EXPECT_FALSE(c->Configure(yaml, "", "test"));
    c->SetHostnameForTest("barhost");
    c->SetTopologyCollectorForTest(topology::MakeContainerTopologyCollectorWithHostname("docker", "barhost"));
    return c;
  }
  // Renders the docker.service_up checks in the order sent, as status number, space and message:
  // "0 " is an OK without a message, "2 list failed" a critical with its text.
  static std::vector<std::string> ServiceUp(const FakeSender& s) {
    std::vector<std::string> out;
    for (const auto& sc : s.ServiceChecks()) {
      if (sc.name == "docker.service_up") out.push_back(std::to_string(static_cast<int>(sc.status)) + " " + sc.message);
    }
    return out;
  }
  std::shared_ptr<FakeEngine> engine_;
  std::shared_ptr<batcher::FakeBatcher> batcher_;
};

TEST_F(DockerCheckTest, ConfigurationDefaultsAndAZeroSizeFrequency) {
  auto c = Check("");
  const DockerConfig& d = c->instance();
  EXPECT_TRUE(d.CollectEvent);
  EXPECT_TRUE(d.CollectContainerTopology);
  EXPECT_FALSE(d.CollectExitCodes || d.CollectImagesStats || d.CollectContainerSize || d.CollectDiskStats ||
               d.CollectVolumeCount);
  EXPECT_EQ(d.CollectContainerSizeFreq, 5u);
  EXPECT_THAT(d.FilteredEventType, ElementsAre("top", "exec_create", "exec_start", "exec_die"));
  EXPECT_EQ(c->okExitCodes(), (std::set<int64_t>{0, 143}));

  // A frequency of 0 is raised to 1 and the log names the option. A configured ok_exit_codes list
  // replaces the default pair 0 and 143 instead of adding to it.
  auto z = Check("collect_container_size: true\ncollect_container_size_frequency: 0\nok_exit_codes: [1]\n");
  EXPECT_EQ(z->instance().CollectContainerSizeFreq, 1u);
  EXPECT_TRUE(LoggedContains("collect_container_size_frequency"));
  EXPECT_EQ(z->okExitCodes(), (std::set<int64_t>{1}));
  // A run with sizes on every run must not divide by zero.
  SenderFor(z->ID());
  engine_->containers = {Running("abc")};
  EXPECT_FALSE(z->Run());
  EXPECT_FALSE(z->Run());
  // With the frequency raised to 1, one container over two runs gives two inspections.
  EXPECT_EQ(engine_->sizedInspections.size(), 2u);
}

TEST_F(DockerCheckTest, ContainerFiguresInTheProviderUnits) {
  auto c = Running("busy");
  auto cpu = std::make_shared<ctr::ContainerCPUStats>();
  cpu->UsageTotal = 1234;
  // System at -1 and User at 0 stand side by side to tell a missing figure from a measured zero:
  // only the second is sent.
  cpu->System = -1;
  cpu->User = 0;
  cpu->ThreadCount = 7;
  cpu->Timestsamp = util::Now();
  c->CPU = cpu;
  // The start is cut to whole seconds, so the elapsed time may be up to a second above 100, plus
  // the time until the run. Each extra second adds 50 to docker.cpu.limit, which is why the
  // expectation of 5000 has a tolerance of 60.
  c->StartedAt = std::chrono::duration_cast<std::chrono::seconds>(util::Now().time_since_epoch()).count() - 100;
  c->Limits = ctr::ContainerLimits{.CPULimit = 50, .MemLimit = 67108864, .ThreadLimit = 50};
  auto mem = std::make_shared<ctr::ContainerMemStats>();
  // docker.mem.in_use is a fraction of the limit and not a percentage: 1000 / 67108864.
  mem->RSS = 1000;
  mem->HierarchicalMemoryLimit = 67108864;
  c->Memory = mem;
  auto io = std::make_shared<ctr::ContainerIOStats>();
  // Reads are given per device and become one series for each device; writes have only a total and
  // become a single series.
  io->DeviceReadBytes = {{"sda", 5}, {"sdb", 6}};
  io->WriteBytes = 9;
  c->IO = io;
  engine_->containers = {c};
  // Per-container metrics carry both lists, the first one before the second.
  tags().Set("container_id://busy", {"image_name:web"}, {"container_id:busy"});
  auto check = Check("");
  auto s = SenderFor(check->ID());
  ASSERT_FALSE(check->Run());

  // Expects exactly one sample of the name. The empty fallback keeps a missing metric from
  // indexing into an empty vector, so the remaining expectations still run.
  auto one = [&](const std::string& name) {
    auto v = Named(*s, name);
    EXPECT_EQ(v.size(), 1u) << name;
    return v.empty() ? FakeSender::MetricCall{} : v[0];
  };
  EXPECT_EQ(one("docker.cpu.usage").value, 1234);
  EXPECT_EQ(one("docker.cpu.usage").kind, "rate");
  EXPECT_TRUE(Named(*s, "docker.cpu.system").empty()) << "-1 is not sent";
  EXPECT_EQ(one("docker.cpu.user").value, 0);
  EXPECT_EQ(one("docker.thread.count").value, 7);
  EXPECT_EQ(one("docker.thread.limit").value, 50);
  // (50 / 100) x (elapsed x 100): a rate of 50 per second.
  EXPECT_NEAR(one("docker.cpu.limit").value, 5000, 60);
  EXPECT_EQ(one("docker.mem.limit").value, 67108864);
  EXPECT_DOUBLE_EQ(one("docker.mem.in_use").value, 1000.0 / 67108864);
  EXPECT_THAT(one("docker.cpu.usage").tags, ElementsAre("image_name:web", "container_id:busy"));
  std::vector<std::vector<std::string>> reads;
  for (const auto& m : Named(*s, "docker.io.read_bytes")) reads.push_back(m.tags);
  EXPECT_THAT(
      reads, UnorderedElementsAre(ElementsAre("image_name:web", "container_id:busy", "device:sda", "device_name:sda"),
                                  ElementsAre("image_name:web", "container_id:busy", "device:sdb", "device_name:sdb")));
  EXPECT_EQ(one("docker.io.write_bytes").value, 9) << "the total without per-device figures";
  EXPECT_TRUE(Named(*s, "docker.container.open_fds").empty()) << "no process counted: no figure, not a 0";
  EXPECT_EQ(one("docker.containers.running.total").value, 1);
  EXPECT_THAT(ServiceUp(*s), ElementsAre("0 "));
  EXPECT_EQ(s->Commits(), 1);
}

// Shows which figure becomes docker.mem.limit. A hierarchical limit of 67108864 is sent as it is.
// At 1 << 60, or at 0, it does not count as a limit, and the container's own MemLimit takes its
// place if CommitBytes is not zero: 4096 with a commit of 1024 gives 4096, while 4096 with a
// commit of 0 sends nothing.
TEST_F(DockerCheckTest, MemoryLimitCases) {
  struct Case {
    uint64_t hierarchical, memLimit, commit;
    std::optional<double> limit;
  } cases[] = {
      {67108864, 0, 0, 67108864},
      {1ull << 60, 0, 0, std::nullopt},
      {1ull << 60, 4096, 0, std::nullopt},
      {1ull << 60, 4096, 1024, 4096},
      {0, 4096, 1024, 4096},
  };
  for (const auto& k : cases) {
    auto c = Running("m");
    auto mem = std::make_shared<ctr::ContainerMemStats>();
    mem->HierarchicalMemoryLimit = k.hierarchical;
    mem->CommitBytes = k.commit;
    c->Memory = mem;
    c->Limits.MemLimit = k.memLimit;
    engine_->containers = {c};
    auto check = Check("collect_container_topology: false\ncollect_events: false\n");
    auto s = SenderFor(check->ID());
    ASSERT_FALSE(check->Run());
    auto v = Named(*s, "docker.mem.limit");
    if (!k.limit) {
      EXPECT_TRUE(v.empty()) << k.hierarchical;
    } else {
      ASSERT_EQ(v.size(), 1u) << k.hierarchical;
      EXPECT_EQ(v[0].value, *k.limit);
    }
  }
}

// A container with a memory limit on a v2-only host, its figures read from
// its cgroup files: the limit, its use and the swap figures are sent.
TEST_F(DockerCheckTest, MemoryFiguresOfAV2OnlyHost) {
  namespace cg = ::kelvane::containers::cgroups;
  cg::FixtureTree tree("docker-check-v2");
  auto files = cg::SampleUnifiedFiles();  // memory.max 64 MiB, anon 8192
  // On this hierarchy swap has a limit of its own, while docker.mem.sw_limit covers memory and
  // swap together: 67108864 + 67108864. The use is added up in the same way, 4096 of swap and 8192
  // of RSS over that sum.
  files["memory.swap.current"] = "4096\n";
  files["memory.swap.max"] = "67108864\n";
  auto placed = tree.AddUnified(cg::Layout::DockerSystemd, std::string(64, 'a'), 42, files);
  auto c = Running("v2");
  // Takes the figures through the real readers: the process's cgroup text selects the directory,
  // its files are parsed and the result is converted. Only the memory part is kept.
  c->Memory =
      cg::ToContainerMetrics(cg::ReadCgroupStats(tree.roots(), cg::ParseProcCgroup(placed.procCgroup)), {}, {})->Memory;
  ASSERT_TRUE(c->Memory);
  engine_->containers = {c};
  auto check = Check("collect_container_topology: false\ncollect_events: false\n");
  auto s = SenderFor(check->ID());
  ASSERT_FALSE(check->Run());
  auto one = [&](const std::string& name) {
    auto v = Named(*s, name);
    EXPECT_EQ(v.size(), 1u) << name;
    // -1 cannot pass for a real figure here, since the expected values are all positive.
    return v.empty() ? -1.0 : v[0].value;
  };
  EXPECT_EQ(one("docker.mem.limit"), 67108864);
  EXPECT_DOUBLE_EQ(one("docker.mem.in_use"), 8192.0 / 67108864);
  EXPECT_EQ(one("docker.mem.swap"), 4096);
  EXPECT_EQ(one("docker.mem.sw_limit"), 2.0 * 67108864);
  EXPECT_DOUBLE_EQ(one("docker.mem.sw_in_use"), (4096.0 + 8192.0) / (2.0 * 67108864));
}

// Containers are counted per set of image tags. Container "a" has tags in the tagger and is
// grouped by them; the others have none, so their tags are built from the image name, where
// redis:6 gives image_name:redis and image_tag:6. That is why the two containers of web:1 land in
// different groups.
TEST_F(DockerCheckTest, CountsByImage) {
  auto excluded = Running("ex", "redis:6");
  // Exclusion does not remove a container from these counts: the running total of 2 is "a" plus
  // this one.
  excluded->Excluded = true;
  auto paused = Running("p", "pause/img:3");
  // Paused counts as neither running nor stopped, so it is in neither total.
  paused->State = "paused";
  auto exited = Running("x", "web:1");
  exited->State = "exited";
  auto bad = Running("bad", "");
  // Exited like "x", yet the stopped total is 1: a container without an image is left out of the
  // totals too.
  bad->State = "exited";
  engine_->containers = {Running("a"), excluded, paused, exited, bad};
  // Set in unsorted order on purpose; the metric is expected with image_name before short_image.
  tags().Set("container_id://a", {"short_image:web", "image_name:web"});
  auto check = Check("collect_container_topology: false\n");
  auto s = SenderFor(check->ID());
  ASSERT_FALSE(check->Run());
  // Keyed by the printed tag list, so the order of the tags matters. The first number of the pair
  // is running, the second stopped.
  std::map<std::string, std::pair<double, double>> counts;
  for (const auto& m : Named(*s, "docker.containers.running")) counts[::testing::PrintToString(m.tags)].first = m.value;
  for (const auto& m : Named(*s, "docker.containers.stopped"))
    counts[::testing::PrintToString(m.tags)].second = m.value;
  using P = std::pair<double, double>;
  EXPECT_EQ(counts[::testing::PrintToString(std::vector<std::string>{"image_name:web", "short_image:web"})], P(1, 0));
  EXPECT_EQ(counts[::testing::PrintToString(std::vector<std::string>{"docker_image:redis:6", "image_name:redis",
                                                                     "image_tag:6", "short_image:redis"})],
            P(1, 0));
  EXPECT_EQ(counts[::testing::PrintToString(std::vector<std::string>{"docker_image:pause/img:3", "image_name:pause/img",
                                                                     "image_tag:3", "short_image:img"})],
            P(0, 0));
  EXPECT_EQ(counts[::testing::PrintToString(
                std::vector<std::string>{"docker_image:web:1", "image_name:web", "image_tag:1", "short_image:web"})],
            P(0, 1));
  EXPECT_EQ(counts.size(), 4u) << "the container without image is not counted";
  EXPECT_EQ(Named(*s, "docker.containers.running.total")[0].value, 2);
  EXPECT_EQ(Named(*s, "docker.containers.stopped.total")[0].value, 1);
  EXPECT_TRUE(Named(*s, "docker.uptime").empty() || Named(*s, "docker.uptime").size() == 1);
}

// Each case breaks one step, in the order in which Run takes them: engine, listing, images,
// topology. Run returns an error and commits nothing in all four. The last case has two service
// checks, because the OK is sent before the topology is collected and the critical one follows it.
TEST_F(DockerCheckTest, FailuresAndWhatTheyCommit) {
  struct Case {
    const char* name;
    bool noEngine, listFails, imagesFail, topologyFails;
    std::vector<std::string> serviceUp;
    int commits;
    bool containerMetrics;
  } cases[] = {
      {"engine unavailable", true, false, false, false, {"2 engine down"}, 0, false},
      {"listing fails", false, true, false, false, {"2 list failed"}, 0, false},
      // The figures submitted before the failure are not committed.
      {"images fail after the container figures", false, false, true, false, {"2 images failed"}, 0, true},
      {"topology fails after the OK", false, false, false, true, {"0 ", "2 topo failed"}, 0, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new engine per case, so that the error of the previous case does not stay set. It must
    // exist before Check copies the pointer.
    engine_ = std::make_shared<FakeEngine>();
    engine_->containers = {Running("a")};
    if (k.listFails) engine_->listErr = util::Error("list failed");
    if (k.imagesFail) engine_->imagesErr = util::Error("images failed");
    if (k.topologyFails) engine_->topoErr = util::Error("topo failed");
    std::shared_ptr<DockerCheck> check;
    // Check always supplies a working engine, so this check is built by hand. Configure has to
    // succeed although the factory fails: the engine's absence is reported by Run.
    if (k.noEngine) {
      check = std::make_shared<DockerCheck>([] {
        return std::expected<std::shared_ptr<Engine>, util::Error>(std::unexpected(util::Error("engine down")));
      });
      ASSERT_FALSE(check->Configure("", "", "test"));
    } else {
      check = Check("collect_images_stats: true\n");
    }
    auto s = SenderFor(check->ID());
    EXPECT_TRUE(check->Run());
    EXPECT_EQ(ServiceUp(*s), k.serviceUp);
    EXPECT_EQ(s->Commits(), k.commits);
    EXPECT_EQ(!Named(*s, "docker.containers.running.total").empty(), k.containerMetrics);
    EXPECT_EQ(s->Events().empty(), true);
  }
}

// With the default frequency of 5, sizes are taken on the first run and again five runs later, so
// six runs are the fewest that show the second time. The listing is repeated on each run
// regardless.
TEST_F(DockerCheckTest, OneListingPerRunAndSizesOnSizeRunsOnly) {
  engine_->containers = {Running("a")};
  auto check = Check("collect_container_size: true\n");
  auto s = SenderFor(check->ID());
  for (int run = 1; run <= 6; ++run) ASSERT_FALSE(check->Run());
  EXPECT_EQ(engine_->listings, 6);
  EXPECT_EQ(engine_->sizedInspections.size(), 2u) << "runs 1 and 6";
  EXPECT_EQ(Named(*s, "docker.container.size_rootfs").size(), 2u);
}

TEST_F(DockerCheckTest, ImagesVolumesAndStorage) {
  engine_->containers = {Running("a", "web:1")};
  tags().Set("container_id://a", {"image_name:web", "image_tag:1", "short_image:web"});
  // Running gives the container the image ID sha256:web:1, which matches the first entry. No
  // container uses the second, so it is counted as available but gets no size.
  engine_->images = {{"sha256:web:1", 100, 200}, {"sha256:other", 1, 2}};
  // Three images with the intermediate ones less two without them leaves one intermediate image.
  engine_->allImages = {{"sha256:web:1", 100, 200}, {"sha256:other", 1, 2}, {"sha256:layer", 3, 4}};
  // The data pool has no free figure, so docker.data.free is not sent, while 25 used of 100 still
  // gives a percentage of 25.
  engine_->storage = {du::StorageStats{"data", std::nullopt, 25, 100}, du::StorageStats{"other", 1, 2, 3}};
  auto check = Check(
      "collect_images_stats: true\ncollect_image_size: true\ncollect_volume_count: true\ncollect_disk_stats: true\n");
  auto s = SenderFor(check->ID());
  ASSERT_FALSE(check->Run());
  EXPECT_EQ(Named(*s, "docker.images.available")[0].value, 2);
  EXPECT_EQ(Named(*s, "docker.images.intermediate")[0].value, 1);
  ASSERT_EQ(Named(*s, "docker.image.size").size(), 1u) << "only images in use";
  // The tags come from the container that uses the image, without its short_image tag.
  EXPECT_THAT(Named(*s, "docker.image.size")[0].tags, ElementsAre("image_name:web", "image_tag:1"));
  std::vector<std::string> volumes;
  for (const auto& m : Named(*s, "docker.volume.count"))
    volumes.push_back(m.tags[0] + "=" + std::to_string(int(m.value)));
  EXPECT_THAT(volumes, ElementsAre("volume_state:attached=2", "volume_state:dangling=1"));
  EXPECT_TRUE(Named(*s, "docker.data.free").empty());
  EXPECT_EQ(Named(*s, "docker.data.used")[0].value, 25);
  EXPECT_EQ(Named(*s, "docker.data.percent")[0].value, 25);
}

// Events are grouped by image into one event per bundle, after the filter has removed the
// configured actions. Restart service checks are made separately from these bundles.
TEST_F(DockerCheckTest, EventBundlesRestartsAndTheirText) {
  tags().Set("container_id://c1", {"a:1"}, {"container_id:c1"});
  tags().Set("container_id://c2", {"a:1"}, {"container_id:c2"});
  // The filter drops both events of c2, so the web:1 bundle holds only the start and die of c1.
  // This shows in its title, its text and its tags, which lack container_id:c2. The event of c3
  // makes a second bundle of its own.
  engine_->events = {Event("c1", "web:1", "start", 100), Event("c1", "web:1", "die", 101, {{"exitCode", "0"}}),
                     Event("c2", "web:1", "exec_start", 102), Event("c3", "db:2", "oom", 103),
                     Event("c2", "web:1", "restart", 104)};
  auto check = Check("filtered_event_types: [restart, exec_start]\ncollect_container_topology: false\n");
  auto s = SenderFor(check->ID());
  ASSERT_FALSE(check->Run());
  auto events = s->Events();
  ASSERT_EQ(events.size(), 2u);
  std::map<std::string, metrics::Event> byKey;
  // Looked up by aggregation key, "docker:" plus the image, so the test does not depend on the
  // order in which bundles are sent.
  for (auto& e : events) byKey[e.AggregationKey] = e;
  const auto& web = byKey.at("docker:web:1");
  EXPECT_EQ(web.Title, "web:1 1 die 1 start on barhost");
  EXPECT_EQ(web.Text, "%%% \nweb:1 1 die 1 start on barhost\n```\nSTART\tc1-name\nDIE\tc1-name\n```\n %%%");
  // The bundle carries the time of its newest event, 101 and not 100.
  EXPECT_EQ(web.Ts, 101);
  EXPECT_EQ(web.Host, "barhost");
  EXPECT_EQ(web.AlertType, "");
  EXPECT_THAT(web.Tags, ElementsAre("a:1", "container_id:c1"));
  EXPECT_EQ(web.SourceTypeName, "docker");
  // An oom in the bundle raises the alert type to error; start and die leave it empty.
  EXPECT_EQ(byKey.at("docker:db:2").AlertType, "error");
  std::vector<std::string> restarts;
  for (const auto& sc : s->ServiceChecks()) {
    if (sc.name == "docker.restart") {
      EXPECT_EQ(sc.status, ServiceCheckStatus::Warning);
      EXPECT_THAT(sc.tags, ElementsAre("a:1", "container_id:c2", "event_name:docker.restart"));
      restarts.push_back(sc.message);
    }
  }
  EXPECT_THAT(restarts, ElementsAre("Container c2-name restarted")) << "even though restart is filtered";
}

TEST_F(DockerCheckTest, ExitCodes) {
  // The config text is appended to the check's YAML. A case without a status expects the event to
  // be skipped with a log line: this holds for text, for an empty code and for 99999999999, which
  // does not fit in 32 bits. With ok_exit_codes set to 1, code 0 becomes critical, since the
  // defaults no longer apply.
  struct Case {
    std::string config;
    std::string code;
    std::optional<ServiceCheckStatus> status;
  } cases[] = {
      {"", "0", ServiceCheckStatus::OK},
      {"", "143", ServiceCheckStatus::OK},
      {"", "137", ServiceCheckStatus::Critical},
      {"", "3", ServiceCheckStatus::Critical},
      {"ok_exit_codes: [1]\n", "0", ServiceCheckStatus::Critical},
      {"ok_exit_codes: [1]\n", "1", ServiceCheckStatus::OK},
      {"", "x", std::nullopt},
      {"", "99999999999", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.config + k.code);
    // The start event has no exit code and must not produce a service check or be taken for an
    // invalid one; only die events are looked at.
    engine_->events = {Event("c1", "web:1", "die", 100, {{"exitCode", k.code}}), Event("c1", "web:1", "start", 100)};
    // Exit codes need the event query as well, so it must still run with collect_events off.
    auto check = Check("collect_exit_codes: true\ncollect_events: false\n" + k.config);
    auto s = SenderFor(check->ID());
    ASSERT_FALSE(check->Run());
    std::vector<FakeSender::ServiceCheckCall> exits;
    for (const auto& sc : s->ServiceChecks()) {
      if (sc.name == "docker.exit") exits.push_back(sc);
    }
    EXPECT_TRUE(s->Events().empty()) << "collect_events is off";
    if (!k.status) {
      EXPECT_TRUE(exits.empty());
      EXPECT_TRUE(LoggedContains("skipping event with invalid exit code"));
      continue;
    }
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].status, *k.status);
    EXPECT_EQ(exits[0].message, "Container c1-name exited with " + k.code);
    // The tagger has no tags for c1 in this test, which leaves the exit code as the only tag.
    EXPECT_THAT(exits[0].tags, ElementsAre("exit_code:" + k.code));
  }
  // A missing exitCode attribute is told apart from an empty one and has its own log message.
  engine_->events = {Event("c1", "web:1", "die", 100)};
  auto check = Check("collect_exit_codes: true\n");
  auto s = SenderFor(check->ID());
  ASSERT_FALSE(check->Run());
  EXPECT_TRUE(LoggedContains("skipping event with no exit code"));
}

TEST_F(DockerCheckTest, EventPeriods) {
  auto check = Check("collect_container_topology: false\n");
  auto s = SenderFor(check->ID());
  const util::Time before = util::Now();
  ASSERT_FALSE(check->Run());
  ASSERT_EQ(engine_->queries.size(), 1u);
  // The first query looks back about 60 seconds. The clock is read on both sides of the run, with
  // one second of slack each way.
  EXPECT_GE(engine_->queries[0], before - std::chrono::seconds(61));
  EXPECT_LE(engine_->queries[0], util::Now() - std::chrono::seconds(59));
  const util::Time first = engine_->queries[0];
  ASSERT_FALSE(check->Run());
  EXPECT_EQ(engine_->queries[1], first) << "no events: the start stays";

  // Events and an error arrive together. If the check used the events, its start would move to
  // 5000 seconds and an event would be sent.
  engine_->events = {Event("c", "i", "start", 5000)};
  engine_->eventsErr = util::Error("stream broke");
  ASSERT_FALSE(check->Run());
  EXPECT_EQ(check->lastEventTime(), first) << "a failed query repeats its period";
  EXPECT_TRUE(LoggedContains("Error collecting events: stream broke"));
  EXPECT_TRUE(s->Events().empty());

  engine_->eventsErr = {};
  ASSERT_FALSE(check->Run());
  // The next period starts one nanosecond after the newest event, so that event is not asked for
  // again. The start follows the time the engine reports, even though 5000 seconds lies far before
  // the first query's start.
  EXPECT_EQ(check->lastEventTime(), util::Time(std::chrono::seconds(5000)) + std::chrono::nanoseconds(1));
}

// The container comes from the engine's GetContainers; the listing is empty here. The component
// must be submitted before the completion record, and its external ID is made of runtime, host
// name and container ID.
TEST_F(DockerCheckTest, TopologyOfTheRun) {
  auto check = Check("");
  SenderFor(check->ID());
  ASSERT_FALSE(check->Run());
  auto subs = batcher_->Submissions();
  ASSERT_EQ(subs.size(), 2u);
  const auto* comp = std::get_if<batcher::SubmitComponentRecord>(&subs[0]);
  // get_if returns null for another record type, so the test has to stop here before it reads the
  // component.
  ASSERT_NE(comp, nullptr);
  EXPECT_EQ(comp->checkID, "container_topology");
  EXPECT_EQ(comp->component.ExternalID, "urn:container:docker:/barhost:abc");
  EXPECT_NE(std::get_if<batcher::SubmitCompleteRecord>(&subs[1]), nullptr);
}

TEST_F(DockerCheckTest, NetworkRatesByNamedInterfaceAndUptime) {
  auto c = Running("n");
  c->StartedAt = std::chrono::duration_cast<std::chrono::seconds>(util::Now().time_since_epoch()).count() - 30;
  auto named = std::make_shared<ctr::InterfaceNetStats>();
  named->NetworkName = "bridge";
  named->BytesSent = 10;
  named->BytesRcvd = 20;
  auto unnamed = std::make_shared<ctr::InterfaceNetStats>();
  unnamed->BytesSent = 99;
  // The unnamed interface comes first, so the test also shows that skipping it does not end the
  // loop over the rest.
  c->Network.Interfaces = {unnamed, named};
  auto stopped = Running("s");
  stopped->State = "exited";
  engine_->containers = {c, stopped};
  auto check = Check("collect_container_topology: false\n");
  auto s = SenderFor(check->ID());
  ASSERT_FALSE(check->Run());
  auto sent = Named(*s, "docker.net.bytes_sent");
  ASSERT_EQ(sent.size(), 1u) << "the interface without a name is skipped";
  EXPECT_EQ(sent[0].value, 10);
  EXPECT_THAT(sent[0].tags, ElementsAre("docker_network:bridge"));
  EXPECT_EQ(Named(*s, "docker.net.bytes_rcvd")[0].value, 20);
  auto up = Named(*s, "docker.uptime");
  ASSERT_EQ(up.size(), 1u) << "running containers only";
  // The tolerance covers the start time being cut to whole seconds and the time the run takes.
  EXPECT_NEAR(up[0].value, 30, 2);
}

// The conversion does not filter by state: an exited container is kept with its state. The runtime
// is always docker and the name keeps its leading slash.
TEST(ToTopologyContainersTest, ExitedContainersAndMounts) {
  auto a = Running("abc");
  a->State = "exited";
  ctr::MountPoint m;
  m.Type = "volume";
  m.Source = "/var/lib/v";
  m.Destination = "/data";
  a->Mounts = {m};
  auto out = ToTopologyContainers({a});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Runtime, "docker");
  EXPECT_EQ(out[0].Name, "/abc");
  EXPECT_EQ(out[0].State, "exited");
  ASSERT_EQ(out[0].Mounts.size(), 1u);
  EXPECT_EQ(out[0].Mounts[0].Destination, "/data");
  EXPECT_EQ(out[0].Mounts[0].Type, "volume");
  EXPECT_EQ(out[0].Mounts[0].Source, "/var/lib/v");
}

// ---- Capped sender --------------------------------------------------------

class CappedSenderTest : public ::testing::Test {
 protected:
  // The first Rate of a series must find no earlier point, so each test starts with an empty
  // cache.
  void SetUp() override { cache::SharedCache().Flush(); }
  // Seconds after a fixed instant. Only differences count: T(10) and T(0) are 10 seconds apart.
  util::Time T(int s) { return util::Time(std::chrono::seconds(1700000000 + s)); }
};

// The rate is the change in value over the time since the previous point of the series: (1500 -
// 1000) / 10 = 50 passes a cap of 100, while (2500 - 1500) / 10 = 100 reaches it and is dropped. A
// dropped value still becomes the previous point, so 2600 is measured against 2500.
TEST_F(CappedSenderTest, RatesAtOrAboveTheCapAreDroppedButStored) {
  auto inner = std::make_shared<FakeSender>();
  cappedSender s(inner, {{"docker.cpu.usage", 100}}, T(0));
  s.Rate("docker.cpu.usage", 1000, "h", {"b", "a"});  // first value: forwarded
  // Rate takes no time of its own: calls between two refreshes share the time given here, as the
  // metrics of one run do.
  s.Refresh(inner, T(10));
  s.Rate("docker.cpu.usage", 1500, "h", {"a", "b"});  // 50/s: forwarded, same series in another order
  s.Refresh(inner, T(20));
  s.Rate("docker.cpu.usage", 2500, "h", {"a", "b"});  // 100/s: dropped, stored
  s.Refresh(inner, T(30));
  s.Rate("docker.cpu.usage", 2600, "h", {"a", "b"});   // 10/s against the dropped value
  s.Rate("docker.cpu.usage", 99999, "h", {"a", "b"});  // same run: delta 0, no test
  s.Refresh(inner, T(40));
  s.Rate("docker.cpu.usage", 10, "h", {"a", "b"});          // negative: forwarded
  s.Rate("docker.cpu.usage", 5, "other-host", {"a", "b"});  // another series
  s.Rate("docker.mem.x", 1e12, "h", {});                    // not capped
  s.Refresh(inner, T(50));
  // A plain test for "at or above the cap" is false for NaN and would let it through, so this case
  // pins down that such a rate is dropped.
  s.Rate("docker.cpu.usage", std::nan(""), "h", {"a", "b"});  // NaN rate: dropped
  std::vector<double> values;
  for (const auto& m : inner->Metrics()) values.push_back(m.value);
  EXPECT_THAT(values, ElementsAre(1000, 1500, 2600, 99999, 10, 5, 1e12));
  EXPECT_THAT(inner->Metrics()[0].tags, ElementsAre("b", "a")) << "the caller's tags are not reordered";
  // Read back with the tags in the other order, which must give the same key. The NaN was not
  // forwarded but was stored, as 2500 was.
  auto p = s.getPoint(RateKey("docker.cpu.usage", "h", {"b", "a"}));
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(std::isnan(p->value));
}

TEST_F(CappedSenderTest, KeyIsANormalisedPath) {
  // Sorting the tags before joining them is what makes {"b", "a"} and {"a", "b"} one series.
  EXPECT_EQ(RateKey("docker.cpu.usage", "h", {"z:1", "a:2"}),
            "agent/docker_rate_prev_value/docker.cpu.usage/h/a:2/z:1");
  // The empty host and the empty tag leave no segment, and x/../y collapses to y, so the key ends
  // in m/y.
  EXPECT_EQ(RateKey("m", "", {"x/../y", ""}), "agent/docker_rate_prev_value/m/y");
}

// Without capped_metrics the check returns the very sender it was given; with it, a wrapper that
// must stay the same object from call to call.
TEST_F(DockerCheckTest, CappedMetricsWrapTheSenderOnlyWhenConfigured) {
  auto plain = Check("");
  auto s1 = SenderFor(plain->ID());
  auto got = plain->GetSender();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get(), s1.get());
  auto capped = Check("capped_metrics:\n  docker.cpu.usage: 1\n");
  auto g = capped->GetSender();
  ASSERT_TRUE(g.has_value());
  EXPECT_NE(dynamic_cast<cappedSender*>(g->get()), nullptr);
  auto g2 = capped->GetSender();
  EXPECT_EQ(g->get(), g2->get()) << "one capped sender per check";
}

}  // namespace
}  // namespace kelvane::collector::corechecks::containers::docker
