/*
 * Drives Processor::Run with a scripted lister and collector, then checks what reached a recording
 * sender. The lister decides which containers a run sees, the collector answers by container ID,
 * and the lambda given to Processor maps a runtime to that collector or to null. Tags come from
 * the fixture's fake tagger, so a test sets them there before calling Run. The tests cover the
 * values and tags sent, the skipping of stopped containers, and a failed listing.
 */
#include "pkg/collector/corechecks/containers/generic/generic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/collector/corechecks/containers/topology/check_testutil.h"

namespace kelvane::collector::corechecks::containers::generic {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class FakeLister final : public ContainerLister {
 public:
  // A set err wins over whatever list holds; otherwise each call hands out the same shared
  // containers.
  std::expected<std::vector<std::shared_ptr<wm::Container>>, util::Error> List() override {
    if (err) return std::unexpected(err);
    return list;
  }
  util::Error err;
  std::vector<std::shared_ptr<wm::Container>> list;
};

class FakeCollector final : public prov::Collector {
 public:
  // Succeeds without a value, so a run meets neither network figures nor an error from this call.
  std::expected<std::optional<prov::ContainerNetworkStats>, util::Error> GetContainerNetworkStats(
      const std::string&, util::Duration, const std::map<std::string, std::string>&) override {
    return std::nullopt;
  }
  // An ID without an entry is an error, not an empty result, so a test must fill stats for each
  // container it expects figures from.
  std::expected<std::optional<prov::ContainerStats>, util::Error> GetContainerStats(const std::string& id,
                                                                                    util::Duration) override {
    auto it = stats.find(id);
    if (it == stats.end()) return std::unexpected(util::Error("no such container"));
    return it->second;
  }
  std::string ID() const override { return "fake"; }
  std::map<std::string, prov::ContainerStats> stats;
};

// The id doubles as Name, so one search string finds a log line that names the container by
// either.
std::shared_ptr<wm::Container> Ctr(const std::string& id, const std::string& runtime, bool running = true) {
  auto c = std::make_shared<wm::Container>();
  c->ID = id;
  c->Name = id;
  c->Runtime = runtime;
  c->Image.Name = "img";
  c->State.Running = running;
  c->State.StartedAt = util::Now() - std::chrono::seconds(100);
  return c;
}

class GenericTest : public topology::testutil::ContainerCheckTest {};

TEST_F(GenericTest, FiguresDevicesLimitsAndTags) {
  auto lister = std::make_shared<FakeLister>();
  auto col = std::make_shared<FakeCollector>();
  auto a = Ctr("a", "containerd");
  lister->list = {a, Ctr("stopped", "containerd", false), Ctr("b", "docker"), Ctr("c", "cri-o")};
  prov::ContainerStats sa;
  // Ties the sample to the start time instead of the clock, so the age between them is exactly 100
  // s.
  sa.Timestamp = a->State.StartedAt + std::chrono::seconds(100);
  prov::ContainerCPUStats cpu;
  cpu.Total = 7;
  cpu.Limit = 0.5 * 100 * 1e9;  // 0.5 CPU over the 100 s since the start
  sa.CPU = cpu;
  prov::ContainerMemStats mem;
  mem.Limit = 33554432;
  sa.Memory = mem;
  prov::ContainerIOStats io;
  io.ReadBytes = 99;
  io.Devices["sda"].ReadBytes = 1;
  io.Devices["sdb"].WriteOperations = 2;
  sa.IO = io;
  col->stats["a"] = sa;
  prov::ContainerStats sb;
  prov::ContainerIOStats iob;
  iob.ReadBytes = 5;
  sb.IO = iob;
  col->stats["b"] = sb;
  int lookups = 0;
  Processor p(
      [&](const std::string& runtime) -> std::shared_ptr<prov::Collector> {
        lookups++;
        return runtime == "cri-o" ? nullptr : col;
      },
      lister, std::make_shared<MetricsAdapter>(), nullptr);
  tags().Set("container_id://a", {"short_image:img"}, {"container_id:a"});
  check::FakeSender s;
  ASSERT_FALSE(p.Run(s, std::chrono::seconds(5)));
  EXPECT_EQ(s.Commits(), 1);
  // One lookup each for containerd (a), docker (b) and cri-o (c); the stopped container shares
  // containerd with a and must not add a fourth.
  EXPECT_EQ(lookups, 3) << "once per runtime found, again for the missing one";
  auto limit = Named(s, "container.cpu.limit");
  ASSERT_EQ(limit.size(), 1u);
  // The limit of 0.5 * 100 * 1e9 = 5e10 ns divided by the age of 100 s gives 5e8 per second. The
  // tolerance of 1e6 absorbs an age that is off by about 0.2 s.
  EXPECT_NEAR(limit[0].value, 5e8, 1e6) << "the CPUs usable in nanoseconds per second, steady as the container ages";
  EXPECT_EQ(limit[0].kind, "gauge");
  EXPECT_THAT(limit[0].tags, ElementsAre("short_image:img", "container_id:a", "runtime:containerd"));
  EXPECT_EQ(Named(s, "container.memory.limit")[0].value, 33554432);
  std::vector<std::string> io8;
  for (const auto& m : s.Metrics()) {
    if (m.name.starts_with("container.io.") && m.tags.back().starts_with("device_name:"))
      io8.push_back(m.name + "|" + m.tags.back());
  }
  EXPECT_THAT(
      io8, UnorderedElementsAre("container.io.read|device_name:sda", "container.io.write.operations|device_name:sdb"))
      << "per device, only the values present, and no totals";
  auto bReads = Named(s, "container.io.read");
  // One comes from a's device sda and one from b. The total of 99 set on a would make a third, so
  // this count is what shows that totals are dropped when devices exist. Index 1 is b because the
  // lister names a first.
  ASSERT_EQ(bReads.size(), 2u);
  EXPECT_THAT(bReads[1].tags, ElementsAre("runtime:docker")) << "the totals without devices";
  EXPECT_TRUE(LoggedContains("Collector not found for container"));
}

TEST_F(GenericTest, AStoppedContainerGetsNoMetricAndNoLogLine) {
  // Everything a running container needs is there: tags, a collector, statistics.
  auto lister = std::make_shared<FakeLister>();
  auto col = std::make_shared<FakeCollector>();
  lister->list = {Ctr("stopped", "containerd", false), Ctr("up", "containerd")};
  prov::ContainerStats st;
  prov::ContainerCPUStats cpu;
  cpu.Total = 7;
  st.CPU = cpu;
  // Both containers get the same figures, so a missing metric can only come from the Running flag
  // and not from missing statistics.
  col->stats["stopped"] = st;
  col->stats["up"] = st;
  tags().Set("container_id://stopped", {"name:stopped"}, {});
  tags().Set("container_id://up", {"name:up"}, {});
  Processor p([&](const std::string&) -> std::shared_ptr<prov::Collector> { return col; }, lister,
              std::make_shared<MetricsAdapter>(), nullptr);
  check::FakeSender s;
  ASSERT_FALSE(p.Run(s, std::chrono::seconds(5)));
  EXPECT_EQ(s.Commits(), 1);
  // Without this the loop below would pass on an empty list.
  ASSERT_FALSE(s.Metrics().empty());
  for (const auto& m : s.Metrics()) EXPECT_EQ(m.tags.front(), "name:up") << m.name;
  // The fixture records from trace level up, so even a debug line naming the container would be
  // found.
  EXPECT_FALSE(LoggedContains("stopped"));
}

TEST_F(GenericTest, AListingErrorEndsTheRunWithoutCommit) {
  auto lister = std::make_shared<FakeLister>();
  lister->err = util::Error("store closed");
  Processor p([](const std::string&) { return nullptr; }, lister, std::make_shared<MetricsAdapter>(), nullptr);
  check::FakeSender s;
  // The lister's own text must survive at the end of the message, behind the fixed prefix.
  EXPECT_EQ(p.Run(s, std::chrono::seconds(5)).message(),
            "cannot list containers from metadata store, container metrics will be missing, err: store closed");
  EXPECT_EQ(s.Commits(), 0);
}

}  // namespace
}  // namespace kelvane::collector::corechecks::containers::generic
