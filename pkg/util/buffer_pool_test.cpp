/*
 * Checks which buffers the pool keeps, which one a Take hands back, and that its counts stay right
 * when threads share it. Buffers come from WithRoom, and the checks compare capacities or data
 * pointers, since the pool empties the text of whatever it keeps.
 */
#include "pkg/util/buffer_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kelvane::util {
namespace {

// The ten characters make the buffer non-empty, so a test can tell that the pool emptied it.
std::string WithRoom(size_t n) {
  std::string s;
  s.reserve(n);
  s.append(10, 'x');
  return s;
}

TEST(BufferPoolTest, KeepsOnlyBuffersInRangeWithinTheBound) {
  constexpr size_t kMin = 1 << 10, kMax = 64 << 10, kBound = 100 << 10;
  struct Case {
    size_t room;
    bool kept;
  } cases[] = {
      {kMin - 1, false},  // the heap serves these cheaply
      {kMin, true},
      {kMax, true},
      {kMax + 1, false},  // would hold too much for one body
  };
  for (const auto& c : cases) {
    BufferPool pool(kBound, kMin, kMax);
    std::string b = WithRoom(c.room);
    // Read after the reserve, which may give more than was asked; KeptBytes counts this real
    // capacity.
    const size_t room = b.capacity();
    pool.Give(std::move(b));
    EXPECT_EQ(pool.Kept(), c.kept ? 1u : 0u) << c.room;
    if (c.kept) {
      EXPECT_EQ(pool.KeptBytes(), room);
      std::string again = pool.Take();
      EXPECT_TRUE(again.empty()) << "a kept buffer comes back emptied";
      EXPECT_EQ(again.capacity(), room);
      EXPECT_EQ(pool.KeptBytes(), 0u);
    }
  }
  // The bound counts capacity: a third buffer of 40 KiB does not fit 100.
  BufferPool pool(kBound, kMin, kMax);
  std::vector<std::string> three;
  for (int i = 0; i < 3; i++) three.push_back(WithRoom(40 << 10));
  // Two buffers make 80 KiB; the third would make 120, over the bound of 100, so it stays in the
  // vector.
  pool.Give(three);
  EXPECT_EQ(pool.Kept(), 2u);
  EXPECT_LE(pool.KeptBytes(), kBound);
}

TEST(BufferPoolTest, TakeFindsOneWithTheRoomAskedFor) {
  BufferPool pool(1 << 20, 1 << 10, 512 << 10);
  pool.Give(WithRoom(200 << 10));
  const char* large = nullptr;
  {
    std::string b = WithRoom(300 << 10);
    // Moving a heap-held string hands over its allocation, so this pointer identifies the buffer
    // later.
    large = b.data();
    pool.Give(std::move(b));
  }
  pool.Give(WithRoom(100 << 10));
  // The search starts at the newest: 100 KiB is too small, 300 fits, and 200 is never looked at.
  std::string b = pool.Take(250 << 10);
  EXPECT_EQ(b.data(), large) << "the one buffer with the room";
  EXPECT_TRUE(pool.Take(250 << 10).capacity() < (250u << 10)) << "none left with that room";
  EXPECT_EQ(pool.Kept(), 2u);
  EXPECT_GE(pool.Take().capacity(), 100u << 10) << "no size asked: the last given";
  pool.Release();
  EXPECT_EQ(pool.Kept(), 0u);
  EXPECT_EQ(pool.KeptBytes(), 0u);
  EXPECT_TRUE(pool.Take().capacity() < (1u << 10));
}

TEST(BufferPoolTest, GoesRoundBetweenThreads) {
  BufferPool pool(4 << 20, 1 << 10, 1 << 20);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&pool] {
      for (int i = 0; i < 2000; i++) {
        std::string b = pool.Take(64 << 10);
        // Early rounds can find the pool empty and must allocate.
        if (b.capacity() < (64u << 10)) b.reserve(64 << 10);
        b.assign(1000, 'a');
        pool.Give(std::move(b));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(pool.Kept(), 1u);
  EXPECT_LE(pool.Kept(), 4u) << "each thread holds one at a time";
}

}  // namespace
}  // namespace kelvane::util
