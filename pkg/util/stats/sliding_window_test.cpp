/*
 * Checks the window's creation errors, its averages, its misuse warnings and a stop from inside
 * the update function. A fake clock drives the polls, so no test waits for real intervals. Polls
 * may run on another thread, which is why results are awaited through a channel or Eventually
 * after the clock moves.
 */
#include "pkg/util/stats/sliding_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "pkg/util/eventually.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::stats {
namespace {

using std::chrono::seconds;

// Cases with two faults pin the order of the checks: 0/0 must report the window size, and -60/-15
// must report the negative window before the negative interval.
TEST(SlidingWindowTest, CreationChecks) {
  util::FakeClock clock;
  struct Case {
    int64_t window, interval;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {60, 15, nullptr},
      {60, 60, nullptr},
      {60, 25, "SlidingWindow windowSize must be a multiple of polling interval"},
      {10, 15, "SlidingWindow windowSize cannot be smaller than polling interval"},
      {0, 15, "SlidingWindow windowSize cannot be 0"},
      {0, 0, "SlidingWindow windowSize cannot be 0"},
      {60, 0, "SlidingWindow pollingInterval cannot be 0"},
      {-60, -15, "SlidingWindow windowSize cannot be negative"},
      {60, -15, "SlidingWindow pollingInterval cannot be negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.window << "/" << c.interval);
    auto w = NewSlidingWindowWithClock(seconds(c.window), seconds(c.interval), clock);
    if (c.err) {
      ASSERT_FALSE(w.has_value());
      EXPECT_EQ(w.error().message(), c.err);
    } else {
      ASSERT_TRUE(w.has_value());
      EXPECT_EQ((*w)->WindowSize(), seconds(c.window));
    }
  }
}

// Polls the values in order, one per interval of the fake clock, and
// returns the average seen by the update function after each poll.
std::vector<double> AveragesAfterPolls(const std::vector<double>& values) {
  util::FakeClock clock;
  auto w = NewSlidingWindowWithClock(seconds(60), seconds(15), clock);
  EXPECT_TRUE(w.has_value());
  size_t next = 0;
  // One slot per value, so TrySend in the update function finds room for each average.
  util::Chan<double> averages(values.size());
  util::Error err = (*w)->Start([&] { return values[next++]; },
                                [&](SlidingWindow& sw) { averages.TrySend(sw.Average()); });
  EXPECT_FALSE(err);
  std::vector<double> out;
  for (size_t i = 0; i < values.size(); ++i) {
    clock.Add(seconds(15));
    // Waiting for the average before the clock moves again ties one tick to one poll and keeps the
    // reads of next in order.
    auto avg = averages.RecvFor(seconds(10));
    if (!avg) {
      ADD_FAILURE() << "no poll after tick " << i;
      break;
    }
    out.push_back(*avg);
  }
  (*w)->Stop();
  return out;
}

TEST(SlidingWindowTest, AverageOfThePollsInTheWindow) {
  // The second average divides by the two polls made, (1 + 3) / 2 = 2, not by the four buckets.
  EXPECT_EQ(AveragesAfterPolls({1.0, 3.0}), (std::vector<double>{1.0, 2.0}));
  // A 4-bucket window: after six polls only 3, 4, 5 and 6 remain.
  EXPECT_EQ(AveragesAfterPolls({1, 2, 3, 4, 5, 6}), (std::vector<double>{1, 1.5, 2, 2.5, 3.5, 4.5}));
}

TEST(SlidingWindowTest, MisuseIsWarnedAndRefused) {
  log::logtest::ResetForTest();
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::SetupLogger(rec, "debug");

  util::FakeClock clock;
  auto w = std::move(*NewSlidingWindowWithClock(seconds(60), seconds(15), clock));
  EXPECT_EQ(w->Average(), 0);
  w->Stop();
  EXPECT_EQ(rec->Messages(), (std::vector<std::string>{
                                 "Attempting to use SlidingWindow.Average() without initializing it!",
                                 "Attempting to use SlidingWindow.Stop() without initializting it!",
                             }));

  // A refused Start must leave the window unstarted, since the next Start is expected to succeed.
  EXPECT_EQ(w->Start(nullptr, nullptr).message(), "SlidingWindow pollingFunc must not be nil");
  std::atomic<int> polls{0};
  ASSERT_FALSE(w->Start([&] { return double(++polls); }, nullptr));
  EXPECT_EQ(w->Start([] { return 0.0; }, nullptr).message(), "SlidingWindow already initialized");
  EXPECT_EQ(w->Average(), 0) << "no poll yet";

  clock.Add(seconds(15));
  // The first poll returns 1, and as the only filled bucket it is the whole average.
  ASSERT_TRUE(util::Eventually([&] { return w->Average() == 1.0; }));
  w->Stop();
  w->Stop();  // nothing more happens
  EXPECT_EQ(clock.Waiters(), 0u) << "the ticker is stopped";
  EXPECT_EQ(w->Average(), 1.0) << "the average stays readable after Stop";
  EXPECT_EQ(w->Start([] { return 0.0; }, nullptr).message(), "SlidingWindow already initialized");
  // Still the two warnings from before Start: neither the reads nor the repeated Stop after it may
  // add one.
  EXPECT_EQ(rec->Messages().size(), 2u);
  log::logtest::ResetForTest();
}

// Stop is called on the very task it would wait for, so it must not wait for that task to finish.
TEST(SlidingWindowTest, UpdateFunctionMayStopTheWindow) {
  util::FakeClock clock;
  auto w = std::move(*NewSlidingWindowWithClock(seconds(30), seconds(15), clock));
  std::atomic<int> updates{0};
  ASSERT_FALSE(w->Start([] { return 1.0; }, [&](SlidingWindow& sw) {
    ++updates;
    sw.Stop();
  }));
  clock.Add(seconds(15));
  // updates rises before sw.Stop() runs, so the count alone would not show that the task has
  // ended; the clock must also have no waiter left.
  ASSERT_TRUE(util::Eventually([&] { return updates.load() == 1 && clock.Waiters() == 0; }));
  // Four more intervals pass, and none of them may bring another update.
  clock.Add(seconds(60));
  EXPECT_EQ(updates.load(), 1);
  w.reset();  // joins the task that stopped itself
}

}  // namespace
}  // namespace kelvane::stats
