// The container check over the docker metrics collector reading a v2-only
// host's fixture tree: the series hold the tree's figures, and a figure
// whose file the tree lacks has no series.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/collector/corechecks/containers/generic/generic.h"
#include "pkg/collector/corechecks/containers/topology/check_testutil.h"
#include "pkg/util/containers/providers/cgroups/cgroups_testutil.h"
#include "pkg/util/containers/v2/metrics/docker/docker.h"

namespace kelvane::collector::corechecks::containers::generic {
namespace {

namespace cg = kelvane::containers::cgroups;

// Lists the one container it was built with on each call and never fails, so a missing series
// cannot come from the listing.
class OneContainer final : public ContainerLister {
 public:
  explicit OneContainer(std::shared_ptr<wm::Container> c) : c_(std::move(c)) {}
  std::expected<std::vector<std::shared_ptr<wm::Container>>, util::Error> List() override {
    return std::vector<std::shared_ptr<wm::Container>>{c_};
  }

 private:
  std::shared_ptr<wm::Container> c_;
};

class UnifiedHierarchyTest : public topology::testutil::ContainerCheckTest {};

// Runs the same expectations over both docker cgroup layouts, so the figures must not depend on
// how the container's directory is named or nested.
TEST_F(UnifiedHierarchyTest, SeriesFromTheTreeAndNoneForAMissingFile) {
  for (cg::Layout layout : {cg::Layout::DockerSystemd, cg::Layout::DockerCgroupfs}) {
    SCOPED_TRACE(cg::LayoutName(layout));
    const std::string id(64, 'a');
    // The layout name in the tree's name keeps the two passes apart.
    cg::FixtureTree tree(std::string("check-v2-") + cg::LayoutName(layout));
    auto files = cg::SampleUnifiedFiles();
    // Both files have to go before AddUnified receives the map.
    files.erase("io.stat");
    files.erase("memory.events");
    (void)tree.AddUnified(layout, id, 42, files);
    // The lambda answers 42 for any container, the same number handed to AddUnified above.
    auto collector = std::make_shared<kelvane::containers::metrics::docker::Collector>(
        [](const std::string&) -> std::expected<int64_t, util::Error> { return 42; }, tree.roots());
    auto c = std::make_shared<wm::Container>();
    c->ID = id;
    c->Name = "web";
    c->Runtime = "docker";
    c->State.Running = true;
    c->State.StartedAt = util::Now() - std::chrono::seconds(100);
    Processor p([&](const std::string&) -> std::shared_ptr<prov::Collector> { return collector; },
                std::make_shared<OneContainer>(c), std::make_shared<MetricsAdapter>(), nullptr);
    // A new sender per layout; a shared one would hold two series per name on the second pass and
    // break the count of one.
    check::FakeSender s;
    ASSERT_FALSE(p.Run(s, std::chrono::seconds(5)));
    // Uses EXPECT because an ASSERT needs a function returning void. The -1 avoids indexing an
    // empty list and matches no expected figure, so a missing series fails on both count and
    // value.
    auto one = [&](const char* name) {
      auto m = Named(s, name);
      EXPECT_EQ(m.size(), 1u) << name;
      return m.empty() ? -1.0 : m[0].value;
    };
    // In this fixture the usage of 12288 equals rss 8192 plus cache 4096, and the limit is 64 MiB.
    EXPECT_DOUBLE_EQ(one("container.memory.usage"), 12288);
    EXPECT_DOUBLE_EQ(one("container.memory.limit"), 67108864);
    EXPECT_DOUBLE_EQ(one("container.memory.rss"), 8192);
    EXPECT_DOUBLE_EQ(one("container.memory.cache"), 4096);
    EXPECT_DOUBLE_EQ(one("container.pid.thread_count"), 2);
    // The CPU series are checked for presence only, not for their values.
    EXPECT_FALSE(Named(s, "container.cpu.usage").empty());
    EXPECT_FALSE(Named(s, "container.cpu.throttled.periods").empty());
    // No io.stat, no memory.events, and no v2 file for these at all.
    for (const char* absent :
         {"container.io.read", "container.io.write", "container.io.read.operations", "container.memory.oom_events",
          "container.memory.soft_limit", "container.memory.kernel", "container.memory.swap"}) {
      // Empty means no submission at all; a series sent with value 0 would fail here.
      EXPECT_TRUE(Named(s, absent).empty()) << absent;
    }
  }
}

}  // namespace
}  // namespace kelvane::collector::corechecks::containers::generic
