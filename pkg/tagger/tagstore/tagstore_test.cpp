/*
 * Drives the tag store by calling ProcessTagInfo and Prune directly instead of starting its task,
 * so an effect is in place as soon as the call returns. Time comes from a fake clock that moves
 * only when a test adds to it, which lets expiry be checked without waiting. Change events are
 * read from subscriber queues with TryRecv, so a missing batch fails a check rather than blocking
 * the test. One test runs a writer thread against several readers to check the lists that look-ups
 * hand out.
 */
#include "pkg/tagger/tagstore/tagstore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/tagger/collectors/types.h"
#include "pkg/util/clock.h"

namespace kelvane::tagger::tagstore {
namespace {

using collectors::TagInfo;
using Tags = std::vector<std::string>;

// For checks that should not depend on the order in which sources were merged.
Tags Sorted(Tags t) {
  std::sort(t.begin(), t.end());
  return t;
}

class TagStoreTest : public ::testing::Test {
 protected:
  // Gives one source a registered priority for the whole suite. The other source names used here
  // are not registered by these tests, so the merge test can set "prio-orch" against them.
  static void SetUpTestSuite() { collectors::RegisterCollector("prio-orch", nullptr, collectors::NodeOrchestrator); }
  // Must be declared before store_, which keeps a pointer to it: members are built in this order
  // and destroyed in reverse.
  util::FakeClock clock_;
  TagStore store_{&clock_};
};

TEST_F(TagStoreTest, SkipsInvalidRecords) {
  auto q = store_.Subscribe(collectors::HighCardinality);
  // The first record has no entity and the second no source. Only the third may be stored, and a
  // bad record must not stop the rest of its batch.
  store_.ProcessTagInfo({TagInfo{.Source = "s", .Entity = ""}, TagInfo{.Source = "", .Entity = "e1"},
                         TagInfo{.Source = "s", .Entity = "e2", .LowCardTags = {"a:1"}}});
  EXPECT_EQ(store_.SizeForTest(), 1u);
  auto b = q->TryRecv();
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 1u);
  EXPECT_EQ((*b)[0].Entity.ID, "e2");
  EXPECT_EQ((*b)[0].EventType, types::EventTypeAdded);
}

TEST_F(TagStoreTest, MergeBySourcePriority) {
  store_.ProcessTagInfo({TagInfo{.Source = "s1", .Entity = "e", .LowCardTags = {"env:prod", "pod_name:b"}},
                         TagInfo{.Source = "s2", .Entity = "e", .LowCardTags = {"env:prod"}},
                         TagInfo{.Source = "prio-orch", .Entity = "e", .HighCardTags = {"pod_name:a"}}});
  // The higher-priority source owns the tag name pod_name, so "pod_name:b" is dropped even though
  // it was reported at another cardinality. s1 and s2 do not outrank each other, so both copies of
  // "env:prod" stay: the merge does not remove duplicates.
  EXPECT_EQ(Sorted(store_.Lookup("e", collectors::HighCardinality)), (Tags{"env:prod", "env:prod", "pod_name:a"}));
  EXPECT_EQ(store_.Lookup("e", collectors::LowCardinality), (Tags{"env:prod", "env:prod"}));
  auto ent = store_.GetEntity("e");
  ASSERT_TRUE(ent);
  EXPECT_EQ(ent->HighCardinalityTags, (Tags{"pod_name:a"}));
  EXPECT_TRUE(ent->OrchestratorCardinalityTags.empty());
}

TEST_F(TagStoreTest, CardinalityViews) {
  store_.ProcessTagInfo({TagInfo{.Source = "s",
                                 .Entity = "e",
                                 .HighCardTags = {"h:1"},
                                 .OrchestratorCardTags = {"o:1"},
                                 .LowCardTags = {"l:1"},
                                 .StandardTags = {"l:1"}}});
  struct Case {
    collectors::TagCardinality c;
    Tags want;
  };
  // The expected lists are compared unsorted because the order low, orchestrator, high is part of
  // the contract. The value 5 stands for an unknown cardinality, which falls back to the low view.
  for (const auto& c : std::vector<Case>{{collectors::LowCardinality, {"l:1"}},
                                         {collectors::OrchestratorCardinality, {"l:1", "o:1"}},
                                         {collectors::HighCardinality, {"l:1", "o:1", "h:1"}},
                                         {5, {"l:1"}}}) {
    auto h = store_.LookupHashed("e", c.c);
    EXPECT_EQ(h.Copy(), c.want) << c.c;
    // Tags and hashes are parallel, so a shorter view must shorten both.
    EXPECT_EQ(h.Hashes().size(), c.want.size());
  }
  EXPECT_EQ(store_.LookupHashed("nope", collectors::HighCardinality).Len(), 0u);
  EXPECT_EQ(*store_.LookupStandard("e"), (Tags{"l:1"}));
  EXPECT_EQ(store_.LookupStandard("nope").error().message(), "entity not found");
  EXPECT_EQ(store_.GetEntity("nope").error().message(), "entity not found");
}

TEST_F(TagStoreTest, DeletionExpiresAfterFiveMinutes) {
  auto q = store_.Subscribe(collectors::LowCardinality);
  store_.ProcessTagInfo({TagInfo{.Source = "a", .Entity = "e", .LowCardTags = {"x:1"}},
                         TagInfo{.Source = "b", .Entity = "e", .LowCardTags = {"y:1"}},
                         TagInfo{.Source = "a", .Entity = "solo", .LowCardTags = {"z:1"}}});
  (void)q->TryRecv();
  // Deleting an entity that was never reported must not create it; the size of 2 checked below
  // covers "unknown".
  store_.ProcessTagInfo({TagInfo{.Source = "a", .Entity = "e", .DeleteEntity = true},
                         TagInfo{.Source = "a", .Entity = "solo", .DeleteEntity = true},
                         TagInfo{.Source = "a", .Entity = "unknown", .DeleteEntity = true}});
  EXPECT_FALSE(q->TryRecv()) << "a deletion emits no event";
  // A deletion only marks the source with an expiry date, so its tags are still served until a
  // prune finds that date passed.
  EXPECT_EQ(Sorted(store_.Lookup("e", collectors::LowCardinality)), (Tags{"x:1", "y:1"}));

  // Four minutes is inside the five-minute kDeletedTTL, so this prune must change nothing.
  clock_.Add(std::chrono::minutes(4));
  store_.Prune();
  EXPECT_FALSE(q->TryRecv());
  EXPECT_EQ(store_.SizeForTest(), 2u);

  // Now 5 min 1 s after the deletion, just past the expiry date.
  clock_.Add(std::chrono::minutes(1) + std::chrono::seconds(1));
  store_.Prune();
  auto b = q->TryRecv();
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 2u);
  // Events are matched by entity ID, so the test does not rely on their order in the batch. "e"
  // still has source b and is modified, while "solo" lost its only source and is deleted.
  std::map<std::string, types::EventType> got;
  for (const auto& ev : *b) got[ev.Entity.ID] = ev.EventType;
  EXPECT_EQ(got["e"], types::EventTypeModified);
  EXPECT_EQ(got["solo"], types::EventTypeDeleted);
  EXPECT_EQ(store_.Lookup("e", collectors::LowCardinality), (Tags{"y:1"}));
  EXPECT_EQ(store_.SizeForTest(), 1u);
}

TEST_F(TagStoreTest, FreshReportCancelsDeletion) {
  store_.ProcessTagInfo({TagInfo{.Source = "a", .Entity = "e", .LowCardTags = {"x:1"}}});
  store_.ProcessTagInfo({TagInfo{.Source = "a", .Entity = "e", .DeleteEntity = true}});
  store_.ProcessTagInfo({TagInfo{.Source = "a", .Entity = "e", .LowCardTags = {"x:2"}}});
  // Twice the TTL: had the expiry date survived the new report, this prune would remove the
  // source.
  clock_.Add(std::chrono::minutes(10));
  store_.Prune();
  EXPECT_EQ(store_.Lookup("e", collectors::LowCardinality), (Tags{"x:2"}));
}

TEST_F(TagStoreTest, EmptyReportIsPrunedAtOnce) {
  // A report without tags still creates the entity. The prune below removes it with no clock
  // movement, since a source without tags need not wait for an expiry date.
  store_.ProcessTagInfo({TagInfo{.Source = "a", .Entity = "e"}});
  EXPECT_EQ(store_.SizeForTest(), 1u);
  store_.Prune();
  EXPECT_EQ(store_.SizeForTest(), 0u);
}

TEST_F(TagStoreTest, SubscribersGetStateThenFilteredChanges) {
  auto empty = store_.Subscribe(collectors::HighCardinality);
  // Subscribing to an empty store queues no initial batch. This queue stays registered and unread
  // for the rest of the test.
  EXPECT_FALSE(empty->TryRecv());
  for (const char* id : {"e1", "e2", "e3"}) {
    store_.ProcessTagInfo({TagInfo{.Source = "s",
                                   .Entity = id,
                                   .HighCardTags = {"h:1"},
                                   .OrchestratorCardTags = {"o:1"},
                                   .LowCardTags = {"l:1"}}});
  }
  struct Case {
    collectors::TagCardinality c;
    bool orch, high;
  };
  for (const auto& c : std::vector<Case>{{collectors::LowCardinality, false, false},
                                         {collectors::OrchestratorCardinality, true, false},
                                         {collectors::HighCardinality, true, true}}) {
    auto q = store_.Subscribe(c.c);
    auto first = q->TryRecv();
    ASSERT_TRUE(first);
    // The current state arrives as one batch with one Added event per entity, not as three
    // batches.
    ASSERT_EQ(first->size(), 3u);
    for (const auto& ev : *first) {
      EXPECT_EQ(ev.EventType, types::EventTypeAdded);
      EXPECT_EQ(ev.Entity.OrchestratorCardinalityTags.empty(), !c.orch);
      EXPECT_EQ(ev.Entity.HighCardinalityTags.empty(), !c.high);
    }
    // An empty report first yields a modification, then the prune yields the deletion, so two
    // batches are read below.
    store_.ProcessTagInfo({TagInfo{.Source = "s", .Entity = "e1"}});
    clock_.Add(std::chrono::minutes(1));
    store_.Prune();
    (void)q->TryRecv();  // the modification
    auto del = q->TryRecv();
    ASSERT_TRUE(del);
    ASSERT_EQ(del->size(), 1u);
    EXPECT_EQ(del->front().EventType, types::EventTypeDeleted);
    // A Deleted event carries the ID alone, with every tag list and the hash empty.
    EXPECT_EQ(del->front().Entity, types::Entity{.ID = "e1"});
    store_.Unsubscribe(q);
    // Restores e1 so that the next round again starts from three entities. It comes after
    // Unsubscribe, so the finished queue does not receive it.
    store_.ProcessTagInfo({TagInfo{.Source = "s",
                                   .Entity = "e1",
                                   .HighCardTags = {"h:1"},
                                   .OrchestratorCardTags = {"o:1"},
                                   .LowCardTags = {"l:1"}}});
  }
}

TEST_F(TagStoreTest, FullSubscriberIsDropped) {
  auto slow = store_.Subscribe(collectors::LowCardinality);
  auto fast = store_.Subscribe(collectors::LowCardinality);
  // A queue holds 100 batches. The 101st send finds `slow` full and closes it, while its 100
  // queued batches stay in place.
  for (int i = 0; i < 101; ++i) {
    // The value changes on each pass, so each report is a real change and produces an event.
    store_.ProcessTagInfo({TagInfo{.Source = "s", .Entity = "e", .LowCardTags = {"n:" + std::to_string(i)}}});
    ASSERT_TRUE(fast->TryRecv());
  }
  EXPECT_TRUE(slow->Closed());
  EXPECT_EQ(slow->Len(), 100u);
  store_.Unsubscribe(slow);  // no longer registered: nothing happens
  store_.ProcessTagInfo({TagInfo{.Source = "s", .Entity = "e", .LowCardTags = {"n:last"}}});
  EXPECT_TRUE(fast->TryRecv());
}

TEST_F(TagStoreTest, ListShowsEachSourceOwnTags) {
  store_.ProcessTagInfo(
      {TagInfo{.Source = "a", .Entity = "e", .HighCardTags = {"h:1"}, .LowCardTags = {"l:1"}, .StandardTags = {"l:1"}},
       TagInfo{.Source = "b", .Entity = "e", .OrchestratorCardTags = {"o:1"}}});
  TaggerListResponse r = store_.List();
  // Each source's own tags come in the order low, orchestrator, high. The standard tag "l:1" is
  // not listed a second time.
  EXPECT_EQ(r.Entities["e"].Tags["a"], (Tags{"l:1", "h:1"}));
  EXPECT_EQ(r.Entities["e"].Tags["b"], (Tags{"o:1"}));
  // The exact text can be compared because std::map keeps entities and sources in key order.
  EXPECT_EQ(r.ToJson(), R"({"entities":{"e":{"tags":{"a":["l:1","h:1"],"b":["o:1"]}}}})");
}

// Views handed out stay valid and unchanged while the entity is replaced
// and pruned concurrently (run under the address sanitizer too).
TEST_F(TagStoreTest, HandedOutViewsSurviveConcurrentUpdates) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      Tags low;
      for (int j = 0; j < 20; ++j) low.push_back("tag" + std::to_string(j) + ":" + std::to_string(i));
      store_.ProcessTagInfo({TagInfo{.Source = "s", .Entity = "e", .LowCardTags = low}});
      // On 40 of the 2000 passes the entity is emptied and pruned, so readers also meet its
      // removal and re-creation.
      if (i % 50 == 0) {
        store_.ProcessTagInfo({TagInfo{.Source = "s", .Entity = "e"}});
        store_.Prune();
      }
    }
    // The writer ends by itself after its last pass, and this flag then ends the readers' loops.
    stop = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int64_t> checked{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        tagset::HashedTags view = store_.LookupHashed("e", collectors::HighCardinality);
        // A copy of the text, not a reference into the view, so the later comparison would notice
        // if the view's storage changed.
        const std::string first = view.Len() ? view.Get()[0] : "";
        // Gives the writer a chance to replace or prune the entity while this view is still held.
        std::this_thread::yield();
        // The view is immutable: same texts, hashes consistent.
        for (size_t i = 0; i < view.Len(); ++i) ASSERT_EQ(view.Hashes()[i], tagset::HashTag(view.Get()[i]));
        if (view.Len()) {
          // A failed ASSERT returns from this lambda only, so it ends one reader and the other
          // threads run on.
          ASSERT_EQ(view.Get()[0], first);
        }
        checked++;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_GT(checked.load(), 0);
}

TEST(EntityIDPrefix, Cases) {
  EXPECT_EQ(EntityIDPrefix("container_id://abc"), "container_id");
  EXPECT_EQ(EntityIDPrefix("noprefix"), "");
}

}  // namespace
}  // namespace kelvane::tagger::tagstore
