/*
 * Covers the three ways a selection ends: a candidate is available, none can be retried, or Stop
 * interrupts the wait. Candidates are lambdas that count how often they are asked, and the counts
 * are atomic because the selection runs on another thread.
 */
#include "pkg/logs/input/container/launcher.h"

#include <gtest/gtest.h>

#include <atomic>

#include "pkg/util/eventually.h"

namespace kelvane::logs::input::container {
namespace {

// Counts through pointers because the container launcher owns this object, while the test keeps
// the totals.
struct Counting final : restart::Restartable {
  std::atomic<int>* starts;
  std::atomic<int>* stops;
  Counting(std::atomic<int>* a, std::atomic<int>* b) : starts(a), stops(b) {}
  void Start() override { ++*starts; }
  void Stop() override { ++*stops; }
};

TEST(ContainerLauncher, FirstAvailableRunsAndLaterOnesAreNotAsked) {
  std::atomic<int> starts{0}, stops{0}, secondAsked{0};
  Launcher l({{[] {
                 return Availability{true, nullptr};
               },
               [&] { return std::make_unique<Counting>(&starts, &stops); }},
              {[&] {
                 ++secondAsked;
                 return Availability{true, nullptr};
               },
               [] { return std::unique_ptr<restart::Restartable>(); }}});
  l.Start();
  // The chosen launcher is started under the same lock that HasActiveLauncher takes, so once this
  // holds the start has already been counted.
  ASSERT_TRUE(util::Eventually([&] { return l.HasActiveLauncher(); }));
  EXPECT_EQ(starts, 1);
  l.Stop();
  EXPECT_EQ(stops, 1);
  // Runs on the calling thread this time, so the count can be checked without waiting.
  l.Start();  // the same launcher again, no new choice
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(secondAsked, 0);
  l.Stop();
}

// A default Availability is unavailable and has no retrier, so the first pass is also the last.
TEST(ContainerLauncher, NothingToRetryStops) {
  std::atomic<int> asked{0};
  Launcher l({{[&] {
                 ++asked;
                 return Availability{};
               },
               [] { return std::unique_ptr<restart::Restartable>(); }}});
  l.Start();
  ASSERT_TRUE(util::Eventually([&] { return asked == 1; }));
  l.Stop();
  EXPECT_FALSE(l.HasActiveLauncher());
  EXPECT_EQ(asked, 1);
}

TEST(ContainerLauncher, WaitsForTheRetrierAndStopsPromptly) {
  // Declared before the launcher, which holds a plain pointer to it through the candidate.
  retry::Retrier r;
  ASSERT_FALSE(r.SetupRetrier(retry::Config{.Name = "t",
                                            .AttemptMethod = [] { return util::Error("down"); },
                                            .Strategy = retry::Strategy::Backoff,
                                            .InitialRetryDelay = std::chrono::minutes(5),
                                            .MaxRetryDelay = std::chrono::minutes(5)}));
  (void)r.TriggerRetry();
  std::atomic<int> asked{0};
  Launcher l({{[&] {
                 ++asked;
                 return Availability{false, &r};
               },
               [] { return std::unique_ptr<restart::Restartable>(); }}});
  l.Start();
  ASSERT_TRUE(util::Eventually([&] { return asked == 1; }));
  const auto before = std::chrono::steady_clock::now();
  l.Stop();  // does not wait for the retrier's five minutes
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  // Being woken does not lead to another pass: run checks stop_ before it asks the candidates
  // again.
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace kelvane::logs::input::container
