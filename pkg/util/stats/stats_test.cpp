/*
 * Runs the Process and Update loops on real threads against a fake clock and a private registry.
 * The tests share one pattern: wait until a loop has its ticker, send events, wait until they are
 * counted, and only then advance the clock. Skipping a wait would let a tick overtake the events
 * and make the result depend on thread timing.
 */
#include "pkg/util/stats/stats.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/util/eventually.h"

namespace kelvane::stats {
namespace {

using std::chrono::seconds;

class StatsTest : public testing::Test {
 protected:
  void SetUp() override {
    // A queue of 4, the size that FullQueueDropsTheEventAtOnce fills.
    auto s = NewStats(4, clock_, registry_);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    stats_ = std::move(*s);
    pktsec_ = std::dynamic_pointer_cast<expvar::Int>(registry_.Get("pktsec"));
    ASSERT_NE(pktsec_, nullptr);
  }
  void TearDown() override {
    // Stop must come before the joins, because the loops end only through it.
    stats_->Stop();
    for (auto& t : tasks_) t.join();
  }
  void RunProcess() {
    tasks_.emplace_back([this] { stats_->Process(); });
  }

  // Declared before stats_, which keeps a reference to it, so the clock is destroyed after its
  // user.
  util::FakeClock clock_;
  expvar::Registry registry_;
  std::unique_ptr<Stats> stats_;
  std::shared_ptr<expvar::Int> pktsec_;
  std::vector<std::thread> tasks_;
};

TEST_F(StatsTest, CountsEachSecondAndHandsItOn) {
  util::Time start = clock_.Now();
  RunProcess();
  // Waits until Process has created its ticker; time added earlier would not reach it.
  ASSERT_TRUE(clock_.BlockUntil(1));
  stats_->StatEvent(2);
  stats_->StatEvent(3);
  // The events must be counted before the clock moves, or they would fall into the next second.
  ASSERT_TRUE(util::Eventually([&] { return pktsec_->Value() == 5; }));
  EXPECT_EQ(registry_.JSON(), "{\n\"pktsec\": 5\n}\n");

  clock_.Add(seconds(1));
  auto first = stats_->Aggregated.RecvFor(seconds(10));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Val, 5);
  EXPECT_EQ(first->Ts, start);
  // Process sends the count before it clears the counter, so the zero can show up slightly later.
  ASSERT_TRUE(util::Eventually([&] { return pktsec_->Value() == 0; }));

  stats_->StatEvent(7);
  ASSERT_TRUE(util::Eventually([&] { return pktsec_->Value() == 7; }));
  clock_.Add(seconds(1));
  auto second = stats_->Aggregated.RecvFor(seconds(10));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Val, 7);
  EXPECT_EQ(second->Ts, start + seconds(1));
}

TEST_F(StatsTest, FullQueueDropsTheEventAtOnce) {
  // Process is not running yet, so nothing drains the queue and these four fill it.
  for (int i = 0; i < 4; ++i) stats_->StatEvent(1);
  stats_->StatEvent(100);  // queue of 4 is full: dropped, no wait
  RunProcess();
  ASSERT_TRUE(util::Eventually([&] { return pktsec_->Value() == 4; }));
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Add(seconds(1));
  auto s = stats_->Aggregated.RecvFor(seconds(10));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Val, 4);
}

TEST_F(StatsTest, FullAggregatedQueueDropsTheSecond) {
  RunProcess();
  ASSERT_TRUE(clock_.BlockUntil(1));
  for (int64_t n : {1, 2, 3}) {
    stats_->StatEvent(n);
    ASSERT_TRUE(util::Eventually([&] { return pktsec_->Value() == n; }));
    clock_.Add(seconds(1));
    // The return to zero shows that the tick was handled, even for the third second, whose count
    // is dropped.
    ASSERT_TRUE(util::Eventually([&] { return pktsec_->Value() == 0; }));
  }
  EXPECT_EQ(stats_->Aggregated.TryRecv()->Val, 1);
  EXPECT_EQ(stats_->Aggregated.TryRecv()->Val, 2);
  EXPECT_FALSE(stats_->Aggregated.TryRecv().has_value()) << "the third second found the queue full";
}

TEST_F(StatsTest, UpdateStoresEachSecondIntoTheTarget) {
  expvar::Int target;
  RunProcess();
  tasks_.emplace_back([&] { stats_->Update(&target); });
  // Two waiters: the tickers of Process and of Update.
  ASSERT_TRUE(clock_.BlockUntil(2));
  stats_->StatEvent(9);
  ASSERT_TRUE(util::Eventually([&] { return pktsec_->Value() == 9; }));
  clock_.Add(seconds(1));
  ASSERT_TRUE(util::Eventually([&] { return target.Value() == 9; }));
}

TEST_F(StatsTest, StopEndsUpdateWhileItWaitsForACount) {
  expvar::Int target;
  tasks_.emplace_back([&] { stats_->Update(&target); });
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Add(seconds(1));
  // No Process runs here, so no count ever arrives and Update stays in its inner wait after the
  // tick.
  ASSERT_TRUE(util::Eventually([&] { return stats_->Aggregated.WaitingReceivers() == 1; }));
  // TearDown stops and joins.
}

TEST(NewStatsTest, PublishesPktsecOnce) {
  util::FakeClock clock;
  expvar::Registry registry;
  auto first = NewStats(1, clock, registry);
  ASSERT_TRUE(first.has_value());
  // The same registry refuses the name a second time, and the first counter stays published.
  auto second = NewStats(1, clock, registry);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "Reuse of exported var name: pktsec");
  EXPECT_EQ(registry.JSON(), "{\n\"pktsec\": 0\n}\n");
}

}  // namespace
}  // namespace kelvane::stats
