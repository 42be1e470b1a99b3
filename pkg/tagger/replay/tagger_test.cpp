#include "pkg/tagger/replay/tagger.h"

#include <gtest/gtest.h>

#include "pkg/tagset/tagset.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::tagger::replay {
namespace {

RecordedEntity Container(std::string uid) {
  RecordedEntity e;
  e.id = EntityId{"container_id", std::move(uid)};
  e.hash = "ignored";
  e.highCardinalityTags = {"h:1", "h:1"};
  e.orchestratorCardinalityTags = {"o:1"};
  e.lowCardinalityTags = {"l:1"};
  e.standardTags = {"env:prod"};
  return e;
}

class ReplayTaggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::logtest::ResetForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec_, "debug");
    state_ = {{"a", Container("a")}, {"b", Container("b")}, {"c", Container("c")}, {"broken", RecordedEntity{}}};
    tagger_.LoadState(&state_);
  }
  void TearDown() override { log::logtest::ResetForTest(); }
  std::shared_ptr<log::logtest::Recorder> rec_;
  RecordedState state_;
  ReplayTagger tagger_;
};

// The valid entries are loaded, each under the one source "replay"; the
// entry without an identity is logged and skipped, and counted in the
// total.
TEST_F(ReplayTaggerTest, LoadsTheValidEntries) {
  const TaggerListResponse list = tagger_.List(collectors::LowCardinality);
  ASSERT_EQ(list.Entities.size(), 3u);
  for (const auto& [id, e] : list.Entities) {
    EXPECT_TRUE(id.starts_with("container_id://")) << id;
    ASSERT_EQ(e.Tags.size(), 1u) << id;
    EXPECT_EQ(e.Tags.begin()->first, "replay");
  }
  int errors = 0;
  bool total = false;
  for (const auto& r : rec_->Records()) {
    errors += r.level == log::LogLevel::Error &&
              r.message == "Error getting identity ID for broken: Invalid entityID argument";
    total |= r.level == log::LogLevel::Debug && r.message == "Loaded 4 elements into tag store";
  }
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(total);
  tagger_.LoadState(nullptr);  // nothing to load: nothing changes
  EXPECT_EQ(tagger_.List(collectors::LowCardinality).Entities.size(), 3u);
}

// Tags by cardinality in the recorded order, duplicates kept; an unknown
// entity has none and no error, and a standard lookup of it fails.
TEST_F(ReplayTaggerTest, QueriesByCardinality) {
  EXPECT_EQ(tagger_.Tag("container_id://a", collectors::LowCardinality).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"l:1"}));
  EXPECT_EQ(tagger_.Tag("container_id://a", collectors::HighCardinality).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"l:1", "o:1", "h:1", "h:1"}));
  auto none = tagger_.Tag("container_id://zz", collectors::HighCardinality);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  tagset::HashingTagsAccumulator acc;
  EXPECT_FALSE(tagger_.AccumulateTagsFor("container_id://zz", collectors::HighCardinality, acc));
  EXPECT_EQ(acc.Len(), 0u);
  EXPECT_FALSE(tagger_.AccumulateTagsFor("container_id://b", collectors::OrchestratorCardinality, acc));
  EXPECT_EQ(acc.Copy(), (std::vector<std::string>{"l:1", "o:1"}));

  EXPECT_EQ(tagger_.Standard("container_id://c").value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"env:prod"}));
  EXPECT_FALSE(tagger_.Standard("container_id://zz"));
  EXPECT_TRUE(tagger_.GetEntity("container_id://c"));
  EXPECT_FALSE(tagger_.GetEntity("container_id://zz"));
  EXPECT_EQ(tagger_.Subscribe(collectors::HighCardinality), nullptr);
}

TEST_F(ReplayTaggerTest, InitAndStop) {
  ASSERT_FALSE(tagger_.Init());
  ASSERT_FALSE(tagger_.Stop());
  EXPECT_EQ(rec_->Messages().back(), "replay tagger stopped successfully");
}

}  // namespace
}  // namespace kelvane::tagger::replay
