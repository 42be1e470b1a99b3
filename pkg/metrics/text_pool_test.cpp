#include "pkg/metrics/text_pool.h"

#include <gtest/gtest.h>

#include <atomic>

#include <string>
#include <thread>
#include <vector>

namespace kelvane::metrics {
namespace {

// Lists share the pool's texts; a text goes at the purge after its last
// list went, not before, and a moved list keeps its texts.
TEST(TextPoolTest, ListsShareTextsUntilTheLastGoes) {
  TextPool pool;
  const std::vector<std::string> tags{"kube_namespace:team-1", "pod_name:a"};
  auto one = std::make_unique<TextList>(pool, "node-1", tags);
  TextList two(pool, "node-1", std::vector<std::string>{"kube_namespace:team-1", "pod_name:b"});
  EXPECT_EQ(pool.size(), 4u);
  ASSERT_EQ(one->size(), 3u);
  EXPECT_EQ((*one)[0], "node-1");
  EXPECT_EQ(&(*one)[1], &two[1]);  // one copy

  TextList moved = std::move(two);
  EXPECT_TRUE(two.empty());  // NOLINT: moved from, on purpose
  EXPECT_EQ(moved[2], "pod_name:b");
  one.reset();
  pool.Purge();
  EXPECT_EQ(pool.size(), 3u);  // "pod_name:a" alone went
  EXPECT_EQ(moved[1], "kube_namespace:team-1");

  const size_t before = pool.bytes();
  moved = TextList(pool, "node-2", {});
  pool.Purge();
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_LT(pool.bytes(), before);
  moved.clear();
  pool.Purge();
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.bytes(), 0u);
}

// A list whose handles lie in room its holder gives is the same list as one
// of its own; moved into other room it keeps the texts' references (the
// list it came from holds none), and its going releases them.
TEST(TextPoolTest, ListsInGivenRoomHoldTheirTexts) {
  TextPool pool;
  const std::vector<std::string> tags{"kube_namespace:team-1", "pod_name:a"};
  TextList own(pool, "node-1", tags);
  TextPool::Handle first[3] = {}, second[3] = {};
  auto inRoom = std::make_unique<TextList>(pool, "node-1", tags, first);
  EXPECT_EQ(&(*inRoom)[0], &first[0]->text);
  EXPECT_TRUE(*inRoom == own);
  EXPECT_EQ(inRoom->Hash(), own.Hash());
  own.clear();
  {
    TextList moved(std::move(*inRoom), second);
    EXPECT_TRUE(inRoom->empty());
    inRoom.reset();
    pool.Purge();
    ASSERT_EQ(moved.size(), 3u);
    EXPECT_EQ(pool.size(), 3u);
    EXPECT_EQ(moved[0], "node-1");
    EXPECT_EQ(moved[2], "pod_name:a");
    EXPECT_EQ(moved.handle(1), second[1]);
  }
  pool.Purge();
  EXPECT_EQ(pool.size(), 0u);
}

// A text released to no reference and interned again before a purge is
// the same entry, and stays.
TEST(TextPoolTest, ATextTakenAgainBeforeThePurgeStays) {
  TextPool pool;
  TextPool::Handle h = pool.Intern("a");
  TextPool::Release(h);
  TextPool::Handle again = pool.Intern("a");
  EXPECT_EQ(h, again);
  pool.Purge();
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(again->text, "a");
  TextPool::Release(again);
  pool.Purge();
  EXPECT_EQ(pool.size(), 0u);
}

// References let go on another thread (a flush's forgotten contexts) while
// the owner interns and purges are counted, and the owner's purge then
// frees what none holds.
TEST(TextPoolTest, ReleasesFromOtherThreads) {
  TextPool pool;
  std::vector<TextPool::Handle> handles;
  for (int i = 0; i < 1000; ++i) handles.push_back(pool.Intern("t" + std::to_string(i % 10)));
  std::atomic<bool> started{false}, done{false};
  std::thread other([&] {
    started = true;
    for (size_t i = 0; i < handles.size(); i += 2) TextPool::Release(handles[i]);
    done = true;
  });
  while (!started) std::this_thread::yield();
  // The owner goes on with the pool while the releases land.
  for (int round = 0; !done || round < 100; ++round) {
    TextPool::Handle h = pool.Intern("u" + std::to_string(round % 7));
    TextPool::Release(h);
    pool.Purge();
  }
  other.join();
  pool.Purge();
  EXPECT_EQ(pool.size(), 5u);  // the odd texts are still held
  for (size_t i = 1; i < handles.size(); i += 2) TextPool::Release(handles[i]);
  pool.Purge();
  EXPECT_EQ(pool.size(), 0u);
}

}  // namespace
}  // namespace kelvane::metrics
