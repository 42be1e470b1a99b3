/*
 * Checks that Wait returns after five threads have each called Done, and that WaitFor tells a
 * pending count from a zero one, even after a surplus Done.
 */
#include "pkg/util/waitgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelvane::util {
namespace {

TEST(WaitGroupTest, WaitReturnsWhenEveryTaskIsDone) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  // The whole count is added before the first thread starts; added one by one, an early Done could
  // bring it to zero with tasks still to come.
  wg.Add(5);
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&] {
      ++finished;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished.load(), 5);
  for (auto& t : threads) t.join();
}

TEST(WaitGroupTest, WaitForReportsPendingTasksAndCountNeverGoesNegative) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(std::chrono::milliseconds(0)));
  wg.Add(1);
  EXPECT_FALSE(wg.WaitFor(std::chrono::milliseconds(1)));
  wg.Done();
  wg.Done();  // one too many: stays at zero
  EXPECT_TRUE(wg.WaitFor(std::chrono::milliseconds(0)));
  wg.Add(1);
  EXPECT_FALSE(wg.WaitFor(std::chrono::milliseconds(0))) << "an extra Done must not cancel a later Add";
  wg.Done();
}

}  // namespace
}  // namespace kelvane::util
