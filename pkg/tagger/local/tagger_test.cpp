/*
 * Drives the local tagger with fake collectors and a fake clock, so retries and pulls happen only
 * when a test advances time. The fakes count their calls in a Calls object that the test owns, and
 * the tests wait with Eventually wherever the effect appears on another thread. The query test
 * skips Init and puts its entity straight into the store. In the assertions a util::Error that
 * converts to false means success.
 */
#include "pkg/tagger/local/tagger.h"

#include <gtest/gtest.h>

#include <atomic>

#include "pkg/tagger/local/tagger_impl.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/eventually.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/retry/retry.h"

namespace kelvane::tagger::local {
namespace {

using collectors::CollectionMode;

// What every fake collector did, shared with the test.
struct Calls {
  // Kept outside the collectors because each detection pass builds a new one; a counter inside the
  // fake would start again at zero. Atomic, since timer and stream threads add to it while the
  // test reads.
  std::atomic<int> detects{0}, streams{0}, stops{0}, pulls{0};
};

// The status matters: tryCollectors keeps a candidate only for an error that IsErrWillRetry
// accepts, and any other error drops it.
util::Error WillRetry() {
  return util::Error::Make<retry::Error>(util::Error("not yet"), util::Error("not yet"), "fake",
                                         retry::Status::WillRetry);
}

class FakeCollector : public collectors::Collector {
 public:
  FakeCollector(Calls* calls, std::function<std::expected<CollectionMode, util::Error>(int)> detect)
      : calls_(calls), detect_(std::move(detect)) {}
  std::expected<CollectionMode, util::Error> Detect(const util::Context&, collectors::TagInfoChan* out) override {
    out_ = out;
    // The callback receives the running number of the detection, starting at 1 and counted over
    // all instances that share calls_.
    return detect_(++calls_->detects);
  }

 protected:
  Calls* calls_;
  std::function<std::expected<CollectionMode, util::Error>(int)> detect_;
  collectors::TagInfoChan* out_ = nullptr;
};

class FakeStreamer final : public FakeCollector, public collectors::Streamer {
 public:
  using FakeCollector::FakeCollector;
  util::Error Stream() override {
    calls_->streams++;
    (void)out_->Send({collectors::TagInfo{.Source = "fake", .Entity = "container_id://s", .LowCardTags = {"a:1"}}});
    (void)stop_.Recv();
    return {};
  }
  // Releases Stream, which waits on stop_ after sending its one batch; without the signal the
  // tagger could not join the stream thread.
  util::Error Stop() override {
    calls_->stops++;
    (void)stop_.Send(util::Signal{});
    return {};
  }

 private:
  util::Chan<util::Signal> stop_{0};
};

class FakePuller final : public FakeCollector, public collectors::Puller {
 public:
  using FakeCollector::FakeCollector;
  util::Error Pull(const util::Context&) override {
    calls_->pulls++;
    return {};
  }
};

TEST(LocalTagger, NoCollectionDropsTheCandidate) {
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::logtest::ResetForTest();
  log::SetupLogger(rec, "debug");
  // Declared before the tagger, and so destroyed after it, because the collectors keep a pointer
  // to it.
  Calls calls;
  util::FakeClock clock;
  collectors::Catalog cat{
      {"none", [&] { return std::make_unique<FakeCollector>(&calls, [](int) { return collectors::NoCollection; }); }}};
  LocalTagger t(cat, &clock);
  ASSERT_FALSE(t.Init());
  EXPECT_EQ(t.CandidatesForTest(), 0u);
  // The only candidate was settled in Init's own pass, so the flag is already set without any
  // clock advance.
  EXPECT_TRUE(t.RetryTickerStoppedForTest());
  auto msgs = rec->Messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "collector none skipped as feature not activated"), 1);
  ASSERT_FALSE(t.Stop());
  log::logtest::ResetForTest();
}

TEST(LocalTagger, RetriesUntilStreamingThenStops) {
  Calls calls;
  util::FakeClock clock;
  collectors::Catalog cat{{"stream", [&] {
                             return std::make_unique<FakeStreamer>(
                                 &calls, [](int n) -> std::expected<CollectionMode, util::Error> {
                                   // Detections 1 and 2 ask for a retry and the third chooses
                                   // streaming. Init makes the first, and the two 30 s jumps below
                                   // make the others.
                                   if (n < 3) return std::unexpected(WillRetry());
                                   return collectors::StreamCollection;
                                 });
                           }}};
  LocalTagger t(cat, &clock);
  ASSERT_FALSE(t.Init());
  EXPECT_EQ(calls.detects, 1);
  EXPECT_EQ(t.CandidatesForTest(), 1u);
  for (int want = 2; want <= 3; ++want) {
    // The retry ticker, the pull ticker and the store's two tickers.
    ASSERT_TRUE(clock.BlockUntil(4));
    // Advancing before the tickers are waiting on the clock could lose the jump, hence the wait
    // above.
    clock.Add(std::chrono::seconds(30));
    ASSERT_TRUE(util::Eventually([&] { return calls.detects == want; }));
  }
  ASSERT_TRUE(util::Eventually([&] { return calls.streams == 1; }));
  ASSERT_TRUE(util::Eventually([&] { return t.RetryTickerStoppedForTest(); }));
  // The stream collector's batch reaches the store through its loop.
  ASSERT_TRUE(util::Eventually([&] {
    auto tags = t.Tag("container_id://s", collectors::LowCardinality);
    return tags && tags->size() == 1;
  }));
  ASSERT_FALSE(t.Stop());
  // One Stop call on the streamer, though its detection ran three times: the two earlier instances
  // were never registered.
  EXPECT_EQ(calls.stops, 1);
}

// Both collectors choose pull mode but only one implements Puller. The other must be dropped
// without keeping its neighbour from being pulled at the first 5 s tick.
TEST(LocalTagger, PullModeWithoutPullIsDropped) {
  Calls calls;
  util::FakeClock clock;
  collectors::Catalog cat{
      {"nopull",
       [&] { return std::make_unique<FakeCollector>(&calls, [](int) { return collectors::PullCollection; }); }},
      {"puller", [&] { return std::make_unique<FakePuller>(&calls, [](int) { return collectors::PullCollection; }); }}};
  LocalTagger t(cat, &clock);
  ASSERT_FALSE(t.Init());
  ASSERT_TRUE(clock.BlockUntil(3));
  clock.Add(std::chrono::seconds(5));
  ASSERT_TRUE(util::Eventually([&] { return calls.pulls == 1; }));
  ASSERT_FALSE(t.Stop());
}

// Returns the metrics text from the needle up to the end of its line, or an empty string when it
// does not occur.
std::string Gathered(std::string_view needle) {
  std::string all = telemetry::DefaultRegistry().Gather();
  size_t at = all.find(needle);
  if (at == std::string::npos) return "";
  // On a last line without a newline, find gives npos and the huge length makes substr run to the
  // end of the text.
  return all.substr(at, all.find('\n', at) - at);
}

TEST(LocalTagger, Queries) {
  util::FakeClock clock;
  LocalTagger t({}, &clock);
  t.StoreForTest().ProcessTagInfo({collectors::TagInfo{
      .Source = "s", .Entity = "e", .HighCardTags = {"h:1"}, .LowCardTags = {"l:1"}, .StandardTags = {"l:1"}}});
  auto empty = t.Tag("", collectors::OrchestratorCardinality);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty entity ID");
  // Checks only that the series exists, not its value, as the default registry is shared by the
  // whole process.
  EXPECT_NE(Gathered("tagger_queries{cardinality=\"orchestrator\",status=\"empty_entity_id\"}"), "");

  auto missing = t.Tag("nope", collectors::HighCardinality);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  auto a = t.Tag("e", collectors::HighCardinality);
  auto b = t.Tag("e", collectors::HighCardinality);
  ASSERT_TRUE(a && b);
  (*a)[0] = "changed";
  // Changing one result leaves the other intact, so each Tag call must hand out its own copy. The
  // low-cardinality tag comes before the high one.
  EXPECT_EQ(*b, (std::vector<std::string>{"l:1", "h:1"}));

  tagset::HashingTagsAccumulator acc;
  EXPECT_FALSE(t.AccumulateTagsFor("e", collectors::LowCardinality, acc));
  EXPECT_EQ(acc.Copy(), (std::vector<std::string>{"l:1"}));
  // The empty ID reports an error here, while an unknown but non-empty ID, as in the case above,
  // is a success with no tags.
  EXPECT_FALSE(t.AccumulateTagsFor("", collectors::LowCardinality, acc).message().empty());

  EXPECT_EQ(*t.Standard("e"), (std::vector<std::string>{"l:1"}));
  EXPECT_EQ(t.Standard("nope").error().message(), "entity not found");
  EXPECT_EQ(t.List(collectors::LowCardinality).ToJson(), t.List(collectors::HighCardinality).ToJson());
}

}  // namespace
}  // namespace kelvane::tagger::local
