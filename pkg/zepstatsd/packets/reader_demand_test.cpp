#include "pkg/zepstatsd/packets/reader_demand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelvane::zepstatsd::packets {
namespace {

// The slots started, in order.
struct Starts {
  std::vector<size_t> slots;
  std::function<void(size_t)> Fn() {
    return [this](size_t i) { slots.push_back(i); };
  }
};

// The senders start the first reader and no other, however deep the
// queue: the readers start the rest.
TEST(ReaderDemandTest, NoneRunsBeforeTheFirstListAndItsSenderStartsOnlyThatOne) {
  Starts s;
  ReaderDemand d(4, s.Fn());
  EXPECT_EQ(d.Running(), 0u);
  EXPECT_TRUE(s.slots.empty());
  d.Queueing();
  EXPECT_EQ(s.slots, (std::vector<size_t>{0}));
  for (int i = 0; i < 100; ++i) d.Queueing();
  EXPECT_EQ(s.slots, (std::vector<size_t>{0}));
  d.Taken(1);  // the list waits for the one reader: not deep yet
  EXPECT_EQ(s.slots, (std::vector<size_t>{0}));
  EXPECT_EQ(d.Running(), 1u);
}

// Each list a reader takes starts one more reader when more lists wait
// than readers run, up to the pool's size.
TEST(ReaderDemandTest, MoreStartAsTheQueueDeepens) {
  struct Case {
    const char* name;
    size_t running;  // before the list
    size_t waiting;  // after it was queued
    size_t after;
  } cases[] = {
      {"nobody, the list taken already", 0, 0, 0},
      {"nobody, the list waits", 0, 1, 1},
      {"one, its list waits", 1, 1, 1},
      {"one, two lists wait", 1, 2, 2},
      {"two, two wait", 2, 2, 2},
      {"two, three wait", 2, 3, 3},
      {"two, many wait: one at a time", 2, 500, 3},
      {"the pool's size", 4, 500, 4},
  };
  for (const Case& c : cases) {
    Starts s;
    ReaderDemand d(4, s.Fn());
    // `running` readers: the first list's, then one per deeper queue.
    if (c.running > 0) d.Queueing();
    for (size_t i = 1; i < c.running; ++i) d.Taken(i + 1);
    ASSERT_EQ(d.Running(), c.running) << c.name;
    d.Taken(c.waiting);
    EXPECT_EQ(d.Running(), c.after) << c.name;
    EXPECT_EQ(s.slots.size(), c.after) << c.name;
  }
}

TEST(ReaderDemandTest, IdleReadersParkDownToOneAndTheirSlotsAreReused) {
  Starts s;
  ReaderDemand d(3, s.Fn());
  d.Queueing();
  d.Taken(2);
  d.Taken(3);
  ASSERT_EQ(s.slots, (std::vector<size_t>{0, 1, 2}));
  EXPECT_TRUE(d.Park(0));
  EXPECT_FALSE(d.Park(0));  // already parked
  EXPECT_TRUE(d.Park(2));
  EXPECT_EQ(d.Running(), 1u);
  EXPECT_FALSE(d.Park(1));  // the last one stays
  EXPECT_FALSE(d.Park(7));  // no such reader
  EXPECT_EQ(d.Running(), 1u);
  // The next to start takes the lowest free slot.
  d.Taken(2);
  d.Taken(3);
  EXPECT_EQ(s.slots, (std::vector<size_t>{0, 1, 2, 0, 2}));
  EXPECT_EQ(d.Running(), 3u);
}

TEST(ReaderDemandTest, NothingStartsAfterStop) {
  Starts s;
  ReaderDemand d(2, s.Fn());
  d.Stop();
  d.Queueing();
  d.Taken(100);
  EXPECT_TRUE(s.slots.empty());
  EXPECT_EQ(d.Running(), 0u);
}

// Senders racing on the first list start one reader, not one each;
// readers racing on a deep queue never start more than the pool holds.
TEST(ReaderDemandTest, RacingSendersStartEachReaderOnce) {
  std::atomic<int> started{0};
  std::vector<std::atomic<int>> perSlot(4);
  ReaderDemand d(4, [&](size_t i) {
    started++;
    perSlot[i]++;
  });
  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      d.Queueing();
    });
  }
  go = true;
  for (auto& t : senders) t.join();
  EXPECT_EQ(started.load(), 1);
  senders.clear();
  go = false;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 100; ++i) d.Taken(1000);
    });
  }
  go = true;
  for (auto& t : senders) t.join();
  EXPECT_EQ(started.load(), 4);
  for (auto& n : perSlot) EXPECT_EQ(n.load(), 1);
}

}  // namespace
}  // namespace kelvane::zepstatsd::packets
