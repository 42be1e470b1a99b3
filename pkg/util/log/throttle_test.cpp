#include "pkg/util/log/throttle.h"

#include <gtest/gtest.h>

#include <atomic>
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

TEST(Throttle, OneThreadOfManyClaimsTheLine) {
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
}

}  // namespace
}  // namespace kelvane::log
