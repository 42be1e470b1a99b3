/*
 * Checks the exact text ToJSON gives for a bare and for a filled container, so key order counts as
 * well as which keys are left out.
 */
#include "pkg/util/containers/topology.h"

#include <gtest/gtest.h>

namespace kelvane::containers::spec {
namespace {

TEST(TopologyTest, EmptyImageStateAndMountFieldsAreLeftOut) {
  Container c{.Name = "web", .Runtime = "docker", .ID = "abc"};
  EXPECT_EQ(ToJSON(c), R"({"name":"web","runtime":"docker","id":"abc","mounts":[]})");
  c.Image = "redis:6";
  c.State = "running";
  // The second mount has no type or source, so only its destination and options may appear.
  c.Mounts = {{.Destination = "/data", .Type = "bind", .Source = "/srv"}, {.Destination = "/proc", .Options = {"ro"}}};
  EXPECT_EQ(ToJSON(c),
            R"({"name":"web","runtime":"docker","id":"abc","image":"redis:6","mounts":[)"
            R"({"destination":"/data","type":"bind","source":"/srv"},{"destination":"/proc","options":["ro"]}],)"
            R"("state":"running"})");
}

}  // namespace
}  // namespace kelvane::containers::spec
