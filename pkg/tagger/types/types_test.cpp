/*
 * Checks the cardinality views of an entity and when its hash is computed or taken as given.
 */
#include "pkg/tagger/types/types.h"

#include <gtest/gtest.h>

namespace kelvane::tagger::types {
namespace {

using Tags = std::vector<std::string>;

TEST(Entity, GetTagsAndCopyByCardinality) {
  Entity e{.ID = "container_id://a",
           .HighCardinalityTags = {"h:1"},
           .OrchestratorCardinalityTags = {"o:1"},
           .LowCardinalityTags = {"l:1"},
           .StandardTags = {"l:1"}};
  EXPECT_EQ(e.GetTags(collectors::LowCardinality), (Tags{"l:1"}));
  EXPECT_EQ(e.GetTags(collectors::OrchestratorCardinality), (Tags{"l:1", "o:1"}));
  EXPECT_EQ(e.GetTags(collectors::HighCardinality), (Tags{"l:1", "o:1", "h:1"}));
  // 7 names no cardinality: GetTags falls back to the low tags, whereas Copy below keeps all the
  // lists.
  EXPECT_EQ(e.GetTags(7), (Tags{"l:1"}));

  Entity low = e.Copy(collectors::LowCardinality);
  EXPECT_TRUE(low.HighCardinalityTags.empty());
  EXPECT_TRUE(low.OrchestratorCardinalityTags.empty());
  Entity orch = e.Copy(collectors::OrchestratorCardinality);
  EXPECT_TRUE(orch.HighCardinalityTags.empty());
  EXPECT_EQ(orch.OrchestratorCardinalityTags, (Tags{"o:1"}));
  EXPECT_EQ(e.Copy(7), e);
}

TEST(Entity, GetHash) {
  Entity e{.ID = "x", .LowCardinalityTags = {"b"}, .StandardTags = {}};
  e.HighCardinalityTags = {"a"};
  // The tags join as b, a but are sorted before hashing, so this is the hash of a followed by b.
  EXPECT_EQ(e.GetHash(), "8326707b4eb37b8");
  // A stored hash wins and is not checked against the tags.
  e.hash = "given";
  EXPECT_EQ(e.GetHash(), "given");
}

}  // namespace
}  // namespace kelvane::tagger::types
