#include "pkg/util/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kelvane::cache {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand; safe to read from the clean-up task.
class ManualClock {
 public:
  util::Time Now() const { return util::Time(util::Duration(ns_.load())); }
  void Advance(util::Duration d) { ns_ += d.count(); }
  std::function<util::Time()> Func() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> ns_{int64_t{1'700'000'000} * 1'000'000'000};
};

TEST(BasicCache, ModifiedTracksChanges) {
  ManualClock clock;
  BasicCache c(clock.Func());
  EXPECT_EQ(c.GetModified(), 0);
  EXPECT_TRUE(c.Items().empty());

  c.Remove("absent");  // not an error, still a change
  EXPECT_EQ(c.GetModified(), 1'700'000'000);

  clock.Advance(1500ms);
  c.Add("a", 1);
  c.Add("b", std::string("two"));
  EXPECT_EQ(c.GetModified(), 1'700'000'001);
  clock.Advance(10s);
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
  ManualClock clock;
  Cache c(5min, 0s, clock.Func());
  c.Set("default", 1, Cache::kDefaultExpiration);
  c.Set("forever", 2, Cache::kNoExpiration);
  c.Set("short", 3, 10s);

  EXPECT_EQ(std::any_cast<int>(*c.Get("short")), 3);
  clock.Advance(10s);
  EXPECT_TRUE(c.Get("short"));  // at its expiry time, still there
  clock.Advance(1ns);
  EXPECT_FALSE(c.Get("short"));  // expired: not found even before the purge
  EXPECT_EQ(c.ItemCount(), 3u);

  clock.Advance(5min);
  EXPECT_FALSE(c.Get("default"));
  ASSERT_TRUE(c.Get("forever"));
  EXPECT_EQ(std::any_cast<int>(*c.Get("forever")), 2);
  EXPECT_FALSE(c.Get("never set"));

  c.DeleteExpired();
  EXPECT_EQ(c.ItemCount(), 1u);

  // Replacing an entry gives it a new lifetime.
  c.Set("forever", 4, 1s);
  clock.Advance(2s);
  EXPECT_FALSE(c.Get("forever"));
  c.Set("x", 5, 1h);
  c.Delete("x");
  EXPECT_FALSE(c.Get("x"));
}

TEST(Cache, CleanupTaskPurgesAndStops) {
  ManualClock clock;
  Cache c(1min, 1ms, clock.Func());
  c.Set("a", 1, 1s);
  c.Set("b", 2, Cache::kNoExpiration);
  clock.Advance(2s);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (c.ItemCount() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(c.ItemCount(), 1u);
  c.Stop();
  c.Stop();  // a second stop is harmless
  c.Set("c", 3, 1s);
  EXPECT_TRUE(c.Get("c"));
}

TEST(SharedCache, ProcessWide) {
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
