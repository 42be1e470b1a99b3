/*
 * Tests both caches and the key builder. Most timing runs on a FakeClock, so expiry is checked to
 * the nanosecond without sleeping; only the clean-up test also waits in real time, for the purge
 * to show. The concurrency and shared-cache tests use the real clock.
 */
#include "pkg/util/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kelvane::cache {
namespace {

using namespace std::chrono_literals;


TEST(BasicCache, ModifiedTracksChanges) {
  util::FakeClock clock(util::Time(std::chrono::seconds(1'700'000'000)));
  BasicCache c(clock);
  EXPECT_EQ(c.GetModified(), 0);
  EXPECT_TRUE(c.Items().empty());

  c.Remove("absent");  // not an error, still a change
  EXPECT_EQ(c.GetModified(), 1'700'000'000);

  // The clock now stands at 1'700'000'001.5; the stamp drops the half second. Ten seconds on, 11.5
  // becomes 11 in the same way.
  clock.Add(1500ms);
  c.Add("a", 1);
  c.Add("b", std::string("two"));
  EXPECT_EQ(c.GetModified(), 1'700'000'001);
  clock.Add(10s);
  c.Add("a", 3);  // replaces
  c.Remove("b");
  EXPECT_EQ(c.GetModified(), 1'700'000'011);

  auto items = c.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::any_cast<int>(items["a"]), 3);

  // The returned map is the caller's own.
  items.clear();
  EXPECT_EQ(c.Items().size(), 1u);
  EXPECT_EQ(NewBasicCache()->GetModified(), 0);
}

TEST(BasicCache, ConcurrentWritersAndReaders) {
  BasicCache c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 200; ++i) {
        // The thread number in the key keeps all keys distinct, so 4 threads of 200 adds must
        // leave exactly 800 entries.
        c.Add(std::to_string(t) + "/" + std::to_string(i), i);
        (void)c.Items();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Items().size(), 800u);
  EXPECT_GT(c.GetModified(), 0);
}

TEST(Cache, LifetimesAndExpiry) {
  util::FakeClock clock;
  // A zero interval schedules no clean-up, so expired entries stay counted until DeleteExpired is
  // called below.
  Cache c(5min, 0s, clock);
  c.Set("default", 1, Cache::kDefaultExpiration);
  c.Set("forever", 2, Cache::kNoExpiration);
  c.Set("short", 3, 10s);

  EXPECT_EQ(std::any_cast<int>(*c.Get("short")), 3);
  clock.Add(10s);
  EXPECT_TRUE(c.Get("short"));  // at its expiry time, still there
  clock.Add(1ns);
  EXPECT_FALSE(c.Get("short"));  // expired: not found even before the purge
  EXPECT_EQ(c.ItemCount(), 3u);

  // The clock is now 5 minutes, 10 seconds and 1 ns past the Set calls, beyond the 5-minute
  // default.
  clock.Add(5min);
  EXPECT_FALSE(c.Get("default"));
  ASSERT_TRUE(c.Get("forever"));
  EXPECT_EQ(std::any_cast<int>(*c.Get("forever")), 2);
  EXPECT_FALSE(c.Get("never set"));

  // "default" and "short" go, and "forever" is the one left.
  c.DeleteExpired();
  EXPECT_EQ(c.ItemCount(), 1u);

  // Replacing an entry gives it a new lifetime.
  c.Set("forever", 4, 1s);
  clock.Add(2s);
  EXPECT_FALSE(c.Get("forever"));
  c.Set("x", 5, 1h);
  c.Delete("x");
  EXPECT_FALSE(c.Get("x"));
}

TEST(Cache, CleanupTaskPurgesAndStops) {
  util::FakeClock clock;
  Cache c(1min, 30s, clock);
  c.Set("a", 1, 10s);
  c.Set("b", 2, Cache::kNoExpiration);
  c.Set("c", 3, 40s);
  clock.Add(30s);  // "a" expired and purged at the first tick
  // The purge may finish after Add has returned, so the count is polled. Both waits share this one
  // real-time deadline, which keeps a failure from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (c.ItemCount() != 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(c.ItemCount(), 2u);
  // "c" lives 40 seconds and the clock is at 30; the tick at 60 purges it and leaves "b".
  EXPECT_TRUE(c.Get("c"));
  clock.Add(30s);
  while (c.ItemCount() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(c.ItemCount(), 1u);
  c.Stop();
  c.Stop();  // a second stop is harmless
  c.Set("c", 3, 1s);
  EXPECT_TRUE(c.Get("c"));
}

TEST(SharedCache, ProcessWide) {
  // The cache outlives this test, so the key is its own and is deleted at the end.
  const std::string key = BuildAgentKey("test", "SharedCache");
  SharedCache().Set(key, std::string("v"), 0s);
  auto got = SharedCache().Get(key);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::any_cast<std::string>(*got), "v");
  SharedCache().Delete(key);
  EXPECT_FALSE(SharedCache().Get(key));
}

TEST(BuildAgentKey, JoinsAndNormalises) {
  struct Case {
    std::string got, want;
  };
  // The fourth case joins to "agent/a///b/./c" before it is normalised; in the fifth, ".." removes
  // the "a" before it.
  const Case cases[] = {
      {BuildAgentKey("gce", "GetTags"), "agent/gce/GetTags"},
      {BuildAgentKey(), "agent"},
      {BuildAgentKey("", "docker", "", "inspect"), "agent/docker/inspect"},
      {BuildAgentKey("a/", "/b", "./c"), "agent/a/b/c"},
      {BuildAgentKey("a", "..", "b"), "agent/b"},
      {BuildAgentKey(std::string("ecs"), std::string_view("tags"), "x:y"), "agent/ecs/tags/x:y"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace kelvane::cache
