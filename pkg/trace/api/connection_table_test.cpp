#include "pkg/trace/api/connection_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::trace::api {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionTable::Clock;

// A table whose connections record their closing by name, on a clock of
// the test's.
struct Fixture {
  explicit Fixture(size_t max) : table(max, 250ms) {}
  // Reserves and accepts one connection at the current time.
  std::optional<ConnectionTable::Id> Connect(const std::string& name) {
    if (table.Reserve(now)) return std::nullopt;
    return table.Add([this, name] { closed.push_back(name); }, now);
  }
  ConnectionTable table;
  Clock::time_point now = Clock::time_point() + 1h;
  std::vector<std::string> closed;
};

TEST(ConnectionTableTest, FullTableClosesTheLongestWaitingHeadOnceItsGraceIsOver) {
  Fixture f(3);
  auto a = f.Connect("a");
  f.now += 10ms;
  auto b = f.Connect("b");
  f.now += 10ms;
  auto c = f.Connect("c");
  ASSERT_TRUE(a && b && c);
  f.table.HeadDone(*a);  // a is inside a request: never taken
  // b has waited 10 ms: the accept waits for the rest of its grace.
  auto wait = f.table.Reserve(f.now);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 240ms);
  EXPECT_TRUE(f.closed.empty());
  f.now += *wait;
  EXPECT_TRUE(f.Connect("d"));
  EXPECT_EQ(f.closed, std::vector<std::string>({"b"}));
  EXPECT_EQ(f.table.Size(), 3u);
  // The evicted connection's own end is ignored.
  f.table.Remove(*b);
  EXPECT_EQ(f.table.Size(), 3u);
  const auto counts = f.table.TakeCounts();
  EXPECT_EQ(counts.evicted, 1);
  EXPECT_EQ(counts.waited, 1);
  EXPECT_EQ(f.table.TakeCounts().evicted, 0);
}

TEST(ConnectionTableTest, AKeptAliveConnectionWaitsFromTheEndOfItsLastRequest) {
  Fixture f(2);
  auto a = f.Connect("a");
  auto b = f.Connect("b");
  ASSERT_TRUE(a && b);
  f.table.HeadDone(*a);
  f.now += 1s;
  f.table.WaitingHead(*a, f.now);  // a answered and now waits anew, after b
  f.now += 1s;
  ASSERT_TRUE(f.Connect("c"));
  EXPECT_EQ(f.closed, std::vector<std::string>({"b"}));
  ASSERT_TRUE(f.Connect("d"));
  EXPECT_EQ(f.closed, std::vector<std::string>({"b", "a"}));
}

TEST(ConnectionTableTest, EveryConnectionBusyHoldsTheAcceptBack) {
  Fixture f(2);
  auto a = f.Connect("a");
  auto b = f.Connect("b");
  ASSERT_TRUE(a && b);
  f.table.HeadDone(*a);
  f.table.HeadDone(*b);
  f.now += 1h;
  EXPECT_EQ(f.table.Reserve(f.now), std::optional<Clock::duration>(250ms));
  EXPECT_TRUE(f.closed.empty());
  f.table.Remove(*a);  // room again
  EXPECT_TRUE(f.Connect("c"));
  EXPECT_TRUE(f.closed.empty());
}

TEST(ConnectionTableTest, ReservedSlotsCountUntilTheConnectionIsAddedOrReleased) {
  Fixture f(2);
  EXPECT_FALSE(f.table.Reserve(f.now));
  EXPECT_FALSE(f.table.Reserve(f.now));
  EXPECT_TRUE(f.table.Reserve(f.now));  // two accepts on their way fill it
  f.table.Release();                    // one accept failed
  EXPECT_TRUE(f.Connect("a"));
  EXPECT_EQ(f.table.Size(), 2u);
}

TEST(ConnectionTableTest, NoLimitNeverCloses) {
  Fixture f(0);
  for (int i = 0; i < 100; i++) ASSERT_TRUE(f.Connect(std::to_string(i)));
  EXPECT_EQ(f.table.Size(), 100u);
  EXPECT_TRUE(f.closed.empty());
}

TEST(ConnectionTableTest, CloseWaitingClosesOnlyThoseWithoutAHead) {
  Fixture f(0);
  auto a = f.Connect("a");
  auto b = f.Connect("b");
  auto c = f.Connect("c");
  ASSERT_TRUE(a && b && c);
  f.table.HeadDone(*b);
  EXPECT_EQ(f.table.CloseWaiting(), 2u);
  EXPECT_EQ(f.closed, std::vector<std::string>({"a", "c"}));
  EXPECT_EQ(f.table.Size(), 1u);
  f.table.WaitingHead(*a, f.now);  // gone: ignored
  f.table.Remove(*c);
  EXPECT_EQ(f.table.Size(), 1u);
}

TEST(ConnectionTableTest, DefaultBoundFollowsTheDescriptorLimit) {
  const size_t n = DefaultMaxConnections();
  EXPECT_GE(n, 64u);
  EXPECT_LE(n, 4096u);
}

}  // namespace
}  // namespace kelvane::trace::api
