/*
 * Drives the Garden collector by hand through Detect and repeated Pull calls, with fakes for the
 * Garden server and the fleetward client. Batches go into a buffered queue and are taken out on
 * the same thread with TryRecv, so no test waits for another task. One test follows handles as
 * they come and go, the other switches the tag source to the fleetward.
 */
#include "pkg/tagger/collectors/garden/garden.h"

#include <gtest/gtest.h>

#include "pkg/config/keys.h"
#include "pkg/util/fleetward/fleetward_testutil.h"

namespace kelvane::tagger::collectors {
namespace {

// `handles` and `fail` are changed between pulls to play a container that stops or a server that
// refuses.
class FakeGardenUtil final : public cloudfoundry::GardenUtilInterface {
 public:
  std::vector<std::string> handles;
  bool fail = false;
  std::expected<std::vector<std::string>, util::Error> GetGardenContainers() override {
    if (fail) return std::unexpected(util::Error("refused"));
    return handles;
  }
  std::expected<cloudfoundry::ContainerList, util::Error> ListContainers() override { return {}; }
  util::Error UpdateContainerMetrics(const cloudfoundry::ContainerList&) override { return {}; }
};

// Indexes a batch by entity so that checks do not depend on its order. Two reports for one entity
// would collapse into the later one, which the size checks would reveal.
std::map<std::string, TagInfo> ByEntity(const TagInfoBatch& b) {
  std::map<std::string, TagInfo> out;
  for (const auto& i : b) out[i.Entity] = i;
  return out;
}

TEST(GardenCollector, HandlesTaggedAndDroppedHandlesDeleted) {
  FakeGardenUtil g;
  g.handles = {"h1", "h2"};
  // Passing the fake also bypasses the feature check, so the test needs no Cloud Foundry setting.
  GardenCollector c(&g);
  TagInfoChan out(4);
  ASSERT_EQ(c.Detect(util::Background(), &out).value(), PullCollection);
  ASSERT_FALSE(c.Pull(util::Background()));
  auto first = ByEntity(*out.TryRecv());
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first["container_id://h1"].Source, "cloudfoundry");
  EXPECT_EQ(first["container_id://h1"].HighCardTags,
            (std::vector<std::string>{"container_name:h1", "viz_instance_guid:h1"}));
  EXPECT_TRUE(first["container_id://h1"].LowCardTags.empty());
  EXPECT_FALSE(first["container_id://h2"].DeleteEntity);

  g.handles = {"h2"};
  ASSERT_FALSE(c.Pull(util::Background()));
  auto second = ByEntity(*out.TryRecv());
  ASSERT_EQ(second.size(), 2u);
  EXPECT_TRUE(second["container_id://h1"].DeleteEntity);
  EXPECT_FALSE(second["container_id://h2"].DeleteEntity);

  // h1 left the remembered set at the previous pull, so just the report for h2 remains.
  ASSERT_FALSE(c.Pull(util::Background()));
  EXPECT_EQ(out.TryRecv()->size(), 1u);  // deleted once

  // The failed pull sends nothing and keeps h2 remembered, which is why the next good pull, with
  // no handles, can still delete it.
  g.fail = true;
  auto err = c.Pull(util::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "cannot get container list from local garden API: refused");
  EXPECT_FALSE(out.TryRecv());
  g.fail = false;
  g.handles = {};
  ASSERT_FALSE(c.Pull(util::Background()));
  auto last = out.TryRecv();
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 1u);
  EXPECT_TRUE((*last)[0].DeleteEntity);
  ASSERT_FALSE(c.Pull(util::Background()));
  EXPECT_TRUE(out.TryRecv()->empty());  // an empty batch all the same
}

// With the fleetward enabled the tags are the fleetward's for the node
// (`bosh_id`), the local Garden server is not asked; a client that cannot be
// had fails the detection.
TEST(GardenCollector, FleetwardTagsWhenEnabled) {
  // These settings are process-wide, so the end of the test puts them back for the tests that
  // follow.
  config::Global().Set("fleetward.enabled", true);
  config::Global().Set("bosh_id", std::string("cell-7"));
  auto fw = std::make_shared<fleetward::FakeFleetwardClient>();
  fw->cfApps = std::map<std::string, std::vector<std::string>>{{"h1", {"app_name:shop", "container_name:h1"}}};
  bool haveClient = false;
  // The getter captures `haveClient` and `fw` by reference: flipping the flag later changes its
  // answer, and it must be reset before those locals go.
  fleetward::SetFleetwardClientGetterForTest(
      [&]() -> std::expected<std::shared_ptr<fleetward::FleetwardClientInterface>, util::Error> {
        if (!haveClient) return std::unexpected(util::Error("no fleetward endpoint"));
        return fw;
      });
  FakeGardenUtil g;
  // A call to the local server would now fail the pull, so a good pull shows that it was not
  // asked.
  g.fail = true;
  TagInfoChan out(4);
  {
    GardenCollector c(&g);
    auto mode = c.Detect(util::Background(), &out);
    ASSERT_FALSE(mode.has_value());
    EXPECT_EQ(mode.error().message(), "no fleetward endpoint");
  }
  haveClient = true;
  GardenCollector c(&g);
  ASSERT_EQ(c.Detect(util::Background(), &out).value(), PullCollection);
  ASSERT_FALSE(c.Pull(util::Background()));
  auto got = ByEntity(*out.TryRecv());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got["container_id://h1"].HighCardTags, (std::vector<std::string>{"app_name:shop", "container_name:h1"}));
  EXPECT_EQ(fw->cfNodes, std::vector<std::string>{"cell-7"});
  // With no answer set, the client's error comes back from Pull as it is, without the prefix of
  // the local path, and no batch is sent.
  fw->cfApps.reset();
  auto err = c.Pull(util::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "fleetward stand-in: no answer");
  EXPECT_FALSE(out.TryRecv());
  fleetward::ResetFleetwardClientForTest();
  config::Global().Set("fleetward.enabled", false);
  config::Global().Set("bosh_id", std::string());
}

}  // namespace
}  // namespace kelvane::tagger::collectors
