#include "pkg/zepstatsd/log_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/expvar/expvar.h"
#include "pkg/zepstatsd/expvars.h"

namespace kelvane::zepstatsd {
namespace {

using namespace std::chrono_literals;

TEST(ErrorLogLimiterTest, BurstPerWindowThenTheSkippedCount) {
  util::FakeClock clock;
  errorLogLimiter limiter(3, 10s, clock);
  const int64_t suppressedBefore = Expvars().ErrorLogsSuppressed->Value();
  // {advance before the call, allowed, skipped reported}
  struct Step {
    util::Duration advance;
    bool allowed;
    int64_t skipped;
  };
  const std::vector<Step> steps = {
      {0s, true, 0},
      {1s, true, 0},
      {1s, true, 0},
      {1s, false, 0},
      {1s, false, 0},
      // A new window: the first line says two were left out.
      {6s, true, 2},
      {0s, true, 0},
      {0s, true, 0},
      {0s, false, 0},
      // A clock set back starts a window too.
      {-1h, true, 1},
  };
  for (size_t i = 0; i < steps.size(); i++) {
    clock.Set(clock.Now() + steps[i].advance);
    int64_t skipped = -1;
    EXPECT_EQ(limiter.Allow(&skipped), steps[i].allowed) << i;
    EXPECT_EQ(skipped, steps[i].skipped) << i;
  }
  EXPECT_EQ(Expvars().ErrorLogsSuppressed->Value() - suppressedBefore, 3);
}

TEST(ErrorLogLimiterTest, ConcurrentCallersGetAtMostTheBurst) {
  // Each round opens a new window and lets four threads race into it at
  // once: the window's start and its count must not come apart.
  util::FakeClock clock;
  errorLogLimiter limiter(10, 10s, clock);
  for (int round = 0; round < 50; round++) {
    clock.Set(clock.Now() + 11s);
    std::atomic<int> allowed{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&] {
        ready++;
        while (ready.load() < 4) {
        }
        for (int i = 0; i < 200; i++) {
          int64_t skipped = 0;
          if (limiter.Allow(&skipped)) allowed++;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(allowed.load(), 10) << "round " << round;
  }
}

TEST(CutForLogTest, ShortTextsWholeLongOnesCut) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd...(5 bytes)"},
      {std::string(9000, 'x'), 3, "xxx...(9000 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(CutForLog(c.in, c.max), c.want) << c.in.size();
  EXPECT_EQ(SkippedNote(0), "");
  EXPECT_EQ(SkippedNote(7), " (7 similar lines not logged)");
}

}  // namespace
}  // namespace kelvane::zepstatsd
