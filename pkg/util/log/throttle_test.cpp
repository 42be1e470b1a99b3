#include "pkg/util/log/throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace kelvane::log {
namespace {

using namespace std::chrono_literals;

TEST(Throttle, OnceAnIntervalFromTheFirstCall) {
  // The steady clock's epoch may be the boot: a first call at it is due too.
  for (const Throttle::Clock::time_point start : {Throttle::Clock::time_point{}, Throttle::Clock::now()}) {
    Throttle t(1min);
    EXPECT_TRUE(t.Due(start));
    EXPECT_FALSE(t.Due(start));
    EXPECT_FALSE(t.Due(start + 59s));
    EXPECT_TRUE(t.Due(start + 60s));
    EXPECT_FALSE(t.Due(start + 61s));
    EXPECT_TRUE(t.Due(start + 10min));
  }
}

TEST(Throttle, OneThreadOfManyClaimsTheLineAndEveryOtherCheckIsCounted) {
  Throttle t;
  std::atomic<int> due{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; j++) {
        if (t.Due()) due++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(due.load(), 1);
  EXPECT_EQ(t.TurnedDown(), 7999u);
}

// The due check says how many were turned down since the line before; a
// claim is due at once, takes the count and starts the interval again.
TEST(Throttle, TheDueCheckCountsTheTurnedDown) {
  const auto start = Throttle::Clock::now();
  struct Step {
    std::chrono::seconds at;
    bool claim;
    bool due;
    uint64_t turnedDown;  // of a due check
  };
  const std::vector<Step> steps = {
      {0s, false, true, 0},    {1s, false, false, 0},  {2s, false, false, 0},
      {60s, false, true, 2},   {61s, false, false, 0}, {62s, true, true, 1},
      {100s, false, false, 0}, {122s, false, true, 1}, {300s, false, true, 0},
  };
  Throttle t(1min);
  EXPECT_EQ(t.IntervalEnd(), std::nullopt);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    const auto v = s.claim ? t.Claim(start + s.at) : t.Due(start + s.at);
    EXPECT_EQ(static_cast<bool>(v), s.due);
    EXPECT_EQ(v.turnedDown, s.turnedDown);
    if (s.due) {
      EXPECT_EQ(t.IntervalEnd(), start + s.at + 1min);
    }
  }
  t.Due(start + 301s);
  EXPECT_EQ(t.TakeTurnedDown(), 1u);
  EXPECT_EQ(t.TurnedDown(), 0u);
  EXPECT_EQ(t.Due(start + 360s).turnedDown, 0u);
}

}  // namespace
}  // namespace kelvane::log
