/*
 * Tests the tagger front against a real local tagger on a fake clock, filled directly through its
 * store. Since the front's state is process-wide, the fixture resets it before and after each
 * test. The cases cover the order of capture and default taggers, one-time initialisation, the
 * resolving of cardinality text, and the enrichment hook as metric samples use it.
 */
#include "pkg/tagger/tagger.h"

#include <gtest/gtest.h>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/metrics/metric_sample.h"
#include "pkg/tagger/local/tagger_impl.h"
#include "pkg/tagger/replay/tagger.h"
#include "pkg/tagger/utils/utils.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/clock.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::tagger {
namespace {

using Tags = std::vector<std::string>;

std::shared_ptr<config::Config> NewCfg() {
  auto cfg = config::NewConfig("kelvane", "KEL_TEST_TAGGER_FRONT", cascara::Replacer{{".", "_"}});
  config::InitConfig(*cfg);
  return cfg;
}

// The sum of every tagger query counter.
double QueriesSoFar() {
  double sum = 0;
  const std::string text = telemetry::DefaultRegistry().Gather();
  size_t at = 0;
  // The leading newline and the brace restrict matches to sample lines, leaving out comment lines
  // that name the metric. The value follows the last space, so a line ending in "} 3" adds 3. The
  // search resumes at the line's closing newline, which the next match needs as its first
  // character.
  while ((at = text.find("\ntagger_queries{", at)) != std::string::npos) {
    const size_t end = text.find('\n', at + 1);
    const std::string line = text.substr(at + 1, end - at - 1);
    sum += std::stod(line.substr(line.rfind(' ') + 1));
    at = end;
  }
  return sum;
}

class FrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    local_ = std::make_shared<local::LocalTagger>(collectors::Catalog{}, &clock_);
    SetDefaultTagger(local_);
    Put("container_id://c", {"h:c"}, {"o:c"}, {"l:c"});
    Put("kubernetes_pod_uid://p", {"h:p"}, {"o:p"}, {"l:p"});
    // Carries one orchestrator tag and no others, so task_arn:t in a result shows that the scope
    // entity was asked at a sufficient cardinality.
    Put(std::string(kOrchestratorScopeEntityID), {}, {"task_arn:t"}, {});
  }
  void TearDown() override {
    // Init started its tasks over this fixture's clock: end them first.
    (void)local_->Stop();
    ResetForTest();
  }

  void Put(const std::string& id, Tags high, Tags orch, Tags low) {
    // Goes straight into the store without its Run loop, so the tags can be read as soon as this
    // returns. All entities use the source "s"; a second Put for the same id would replace its
    // tags, not add to them.
    local_->StoreForTest().ProcessTagInfo({collectors::TagInfo{
        .Source = "s", .Entity = id, .HighCardTags = high, .OrchestratorCardTags = orch, .LowCardTags = low}});
  }

  static Tags Enrich(std::string_view origin, std::string_view client, std::string_view card) {
    tagset::HashlessTagsAccumulator acc;
    EnrichTags(acc, origin, client, card);
    return acc.Get();
  }

  // The front's owners list keeps local_ alive after the fixture is gone, but this clock dies with
  // the fixture. That is why TearDown has to stop the tagger.
  util::FakeClock clock_;
  std::shared_ptr<local::LocalTagger> local_;
};

TEST_F(FrontTest, TagAndHashFromDefaultTagger) {
  EXPECT_EQ(*Tag("container_id://c", collectors::HighCardinality), (Tags{"l:c", "o:c", "h:c"}));
  auto none = TagWithHash("container_id://none", collectors::HighCardinality);
  // An unknown entity is a success with no tags and an empty hash, whereas the empty ID below is
  // an error.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->first.empty());
  EXPECT_EQ(none->second, "");
  auto h = TagWithHash("container_id://c", collectors::LowCardinality);
  EXPECT_EQ(h->second, utils::ComputeTagsHash({"l:c"}));
  EXPECT_EQ(Tag("", collectors::LowCardinality).error().message(), "empty entity ID");
}

TEST_F(FrontTest, CaptureTaggerAnswersFirst) {
  auto replay = std::make_shared<replay::ReplayTagger>();
  replay::RecordedState state{
      {"k", replay::RecordedEntity{.id = replay::EntityId{"container_id", "r"}, .lowCardinalityTags = {"l:r"}}},
      {"c", replay::RecordedEntity{.id = replay::EntityId{"container_id", "c"}, .lowCardinalityTags = {"l:replayed"}}}};
  replay->LoadState(&state);
  SetCaptureTagger(replay);
  EXPECT_EQ(*Tag("container_id://r", collectors::LowCardinality), (Tags{"l:r"}));
  EXPECT_EQ(*Tag("container_id://c", collectors::LowCardinality), (Tags{"l:replayed"}));
  EXPECT_EQ(*Tag("kubernetes_pod_uid://p", collectors::LowCardinality), (Tags{"l:p"}));
  // The replay tagger answers AccumulateTagsFor without error: nothing from
  // the default tagger.
  tagset::HashlessTagsAccumulator acc;
  EXPECT_FALSE(AccumulateTagsFor("kubernetes_pod_uid://p", collectors::LowCardinality, acc));
  EXPECT_TRUE(acc.Get().empty());
  ResetCaptureTagger();
  EXPECT_EQ(*Tag("container_id://c", collectors::LowCardinality), (Tags{"l:c"}));
}

TEST_F(FrontTest, EnrichTagsCases) {
  auto cfg = NewCfg();
  // An Error converts to true when it holds a failure, so EXPECT_FALSE and ASSERT_FALSE on one
  // mean success.
  ASSERT_FALSE(Init(*cfg));  // low defaults
  struct Case {
    std::string origin, client, card;
    Tags want;
  };
  // Expected tags are in the order they are added. For "orch" with both origins, the socket origin
  // gives l:c and o:c, the scope entity task_arn:t, then the client origin l:p and o:p. "high"
  // does not ask the scope entity, and "bogus" falls back to the configured low.
  const std::vector<Case> cases{
      {"", "", "orchestrator", {"task_arn:t"}},
      {"", "", "high", {}},
      {"container_id://c", "", "", {"l:c"}},
      {"container_id://c", "kubernetes_pod_uid://p", "high", {"l:c", "o:c", "h:c", "l:p", "o:p", "h:p"}},
      {"container_id://c", "kubernetes_pod_uid://p", "orch", {"l:c", "o:c", "task_arn:t", "l:p", "o:p"}},
      {"container_id://c", "", "bogus", {"l:c"}},
      {"", "kubernetes_pod_uid://none", "high", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Enrich(c.origin, c.client, c.card), c.want) << c.origin << c.card;
}

TEST_F(FrontTest, InitReadsCardinalitiesOnce) {
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::logtest::ResetForTest();
  // The recorder has to be in place before Init, which logs the parse warning checked below.
  log::SetupLogger(rec, "debug");
  auto cfg = NewCfg();
  cfg->Set("checks_tag_cardinality", std::string("orchestrator"));
  cfg->Set("zepstatsd_tag_cardinality", std::string("bogus"));
  ASSERT_FALSE(Init(*cfg));
  EXPECT_EQ(ChecksCardinality(), collectors::OrchestratorCardinality);
  EXPECT_EQ(ZepstatsdCardinality(), collectors::LowCardinality);
  auto msgs = rec->Messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(),
                      "failed to parse zepstatsd tag cardinality, defaulting to low. Error: unsupported value bogus "
                      "received for tag cardinality"),
            msgs.end());
  // Changing the setting after the first Init has no effect: the second call returns the stored
  // result without reading the configuration.
  cfg->Set("checks_tag_cardinality", std::string("high"));
  ASSERT_FALSE(Init(*cfg));
  EXPECT_EQ(ChecksCardinality(), collectors::OrchestratorCardinality);
  log::logtest::ResetForTest();
}

TEST_F(FrontTest, ZepstatsdHighCardinalityAppliesToSamplesWithoutText) {
  auto cfg = NewCfg();
  cfg->Set("zepstatsd_tag_cardinality", std::string("high"));
  ASSERT_FALSE(Init(*cfg));
  // Text that does not parse resolves to the configured cardinality, here high, and not to a fixed
  // low.
  EXPECT_EQ(Enrich("container_id://c", "kubernetes_pod_uid://p", "nonsense"),
            (Tags{"l:c", "o:c", "h:c", "l:p", "o:p", "h:p"}));
}

TEST_F(FrontTest, NeedsEnrichment) {
  auto cfg = NewCfg();
  ASSERT_FALSE(Init(*cfg));
  EXPECT_FALSE(NeedsEnrichment("", "", ""));
  EXPECT_FALSE(NeedsEnrichment("", "", "high"));
  EXPECT_TRUE(NeedsEnrichment("", "", "orchestrator"));
  EXPECT_TRUE(NeedsEnrichment("", "", "ORCH"));
  // Just the presence of an origin counts; "x" names no stored entity and is never looked up.
  EXPECT_TRUE(NeedsEnrichment("x", "", ""));
  EXPECT_TRUE(NeedsEnrichment("", "x", "low"));
}

// With the hook installed, an origin-less sample keeps its precomputed
// context key and asks nothing of the tagger; a sample with an origin
// drops it and gets the origin's tags.
TEST_F(FrontTest, StatsdHookKeepsKeysOfOriginlessSamples) {
  auto cfg = NewCfg();
  ASSERT_FALSE(Init(*cfg));
  metrics::SetEnrichTagsFunc(&EnrichTags, &NeedsEnrichment);
  const double before = QueriesSoFar();
  metrics::MetricSample plain;
  plain.Name = "m";
  plain.ContextKey = 42;
  EXPECT_EQ(metrics::MetricSampleContext(plain).GetContextKey(), std::optional<uint64_t>(42));
  tagset::HashlessTagsAccumulator acc;
  plain.GetTags(acc);
  EXPECT_TRUE(acc.Get().empty());
  EXPECT_EQ(QueriesSoFar(), before);

  // The copy still has ContextKey 42, so the nullopt below shows that the origin caused the key to
  // be dropped.
  metrics::MetricSample withOrigin = plain;
  withOrigin.K8sOriginID = "kubernetes_pod_uid://p";
  withOrigin.Cardinality = "high";
  EXPECT_EQ(metrics::MetricSampleContext(withOrigin).GetContextKey(), std::nullopt);
  acc.Reset();
  withOrigin.GetTags(acc);
  EXPECT_EQ(acc.Get(), (Tags{"l:p", "o:p", "h:p"}));
  // One origin at high cardinality costs exactly one query; the scope entity is not asked.
  EXPECT_EQ(QueriesSoFar(), before + 1);
  // The hook is process-wide and ResetForTest does not clear it, so it is removed here before
  // other tests run.
  metrics::SetEnrichTagsFunc(nullptr);
}

}  // namespace
}  // namespace kelvane::tagger
