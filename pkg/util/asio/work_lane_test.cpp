#include "pkg/util/asio/work_lane.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/eventually.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread.h"
#include "pkg/util/thread_testutil.h"

namespace kelvane::asioutil {
namespace {

std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(WorkLane, RunsJobsInOrderOnItsNamedThread) {
  WorkLane lane({.name = "test-lane", .threads = 1});
  EXPECT_EQ(lane.Threads(), 1u);
  util::Mutex mu;
  std::vector<int> order;
  std::string name;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(lane.Post([&, i] {
      util::MutexLock l(mu);
      order.push_back(i);
      name = ThreadName();
      done++;
    }));
  }
  ASSERT_TRUE(util::Eventually([&] { return done.load() == 5; }));
  util::MutexLock l(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(name, "test-lane");
}

// An on-demand lane has no thread until work comes, and none once it is
// done; it starts again for the next job.
TEST(WorkLane, OnDemandThreadsComeAndGo) {
  WorkLane lane({.name = "test-demand", .threads = 1, .onDemand = true});
  EXPECT_EQ(lane.Threads(), 0u);
  for (int round = 0; round < 2; round++) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    ASSERT_TRUE(lane.Post([&] {
      released.wait();
      ran++;
    }));
    ASSERT_TRUE(lane.Post([&] { ran++; }));
    EXPECT_EQ(lane.Threads(), 1u) << "at most its one thread";
    release.set_value();
    ASSERT_TRUE(util::Eventually([&] { return ran.load() == 2 && lane.Threads() == 0; })) << round;
  }
}

// A thread that cannot be started (a pids-limited container): the job is
// refused, not queued for no thread; once threads start again jobs run.
TEST(WorkLane, AThreadThatCannotStartRefusesTheJob) {
  std::atomic<bool> failing{true};
  WorkLane lane({.name = "lane-test",
                 .threads = 2,
                 .onDemand = true,
                 .startThread = [&](std::string_view name,
                                    std::function<void()> body) -> std::expected<std::thread, util::Error> {
                   if (failing.load()) return std::unexpected(util::Error("Resource temporarily unavailable"));
                   return util::TryStartThread(name, std::move(body));
                 }});
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; i++) EXPECT_FALSE(lane.Post([&] { ran++; })) << i;
  EXPECT_EQ(lane.Threads(), 0u);
  failing = false;
  EXPECT_TRUE(lane.Post([&] { ran++; }));
  ASSERT_TRUE(util::Eventually([&] { return ran.load() == 1; }));
  EXPECT_TRUE(util::Eventually([&] { return lane.Threads() == 0; }));
}

// An on-demand lane of several threads runs a job beside those that hang,
// up to its bound; beyond it a job waits for one to end.
TEST(WorkLane, OnDemandJobsRunSideBySideUpToTheBound) {
  WorkLane lane({.name = "test-side", .threads = 3, .onDemand = true});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; i++) ASSERT_TRUE(lane.Post([released] { released.wait(); }));
  ASSERT_TRUE(lane.Post([&] { ran++; }));
  ASSERT_TRUE(util::Eventually([&] { return ran.load() == 1; })) << "a job waited behind hanging ones";
  ASSERT_TRUE(lane.Post([released] { released.wait(); }));
  ASSERT_TRUE(util::Eventually([&] { return lane.Threads() == 3; }));
  ASSERT_TRUE(lane.Post([&] { ran++; }));
  EXPECT_EQ(lane.Threads(), 3u) << "at most its three threads";
  release.set_value();
  ASSERT_TRUE(util::Eventually([&] { return ran.load() == 2 && lane.Threads() == 0; }));
}

// Stop waits for the running job and drops what is queued; nothing is taken
// afterwards.
TEST(WorkLane, StopWaitsForTheRunningJobAndDropsTheRest) {
  for (bool onDemand : {false, true}) {
    WorkLane lane({.name = "test-stop", .threads = 1, .onDemand = onDemand});
    std::atomic<bool> entered{false};
    std::atomic<int> finished{0};
    ASSERT_TRUE(lane.Post([&] {
      entered = true;
      // Runs on until the lane is stopping (it then takes no more work).
      while (lane.Post([] {})) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      finished++;
    }));
    ASSERT_TRUE(util::Eventually([&] { return entered.load(); }));
    ASSERT_TRUE(lane.Post([&] { finished += 10; }));
    lane.Stop();
    EXPECT_EQ(finished.load(), 1) << onDemand;
    EXPECT_FALSE(lane.Post([] {})) << onDemand;
  }
}

// With a bound, Stop gives up on a job that hangs: its thread is let go and
// counted, its waiter dropped (the job no longer delivers), and the thread
// ends with its job after the lane is gone, touching nothing of it.
TEST(WorkLane, BoundedStopLetsAHangingJobGo) {
  struct Waiter final : WorkLane::Waiter {
    void Drop() override { dropped++; }
    std::atomic<int> dropped{0};
  };
  for (bool onDemand : {false, true}) {
    auto lane = std::make_unique<WorkLane>(WorkLane::Options{
        .name = "test-bounded", .threads = 1, .onDemand = onDemand, .stopWait = std::chrono::milliseconds(200)});
    auto waiter = std::make_shared<Waiter>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false}, finished{false};
    ASSERT_TRUE(lane->Post(
        [&, w = std::shared_ptr<Waiter>(waiter)] {
          entered = true;
          released.wait();
          finished = true;
        },
        waiter));
    // Finished within the bound: joined, its waiter kept.
    ASSERT_TRUE(lane->Post([] {}, std::make_shared<Waiter>()));
    ASSERT_TRUE(util::Eventually([&] { return entered.load(); }));
    const size_t letGoBefore = util::LetGoThreads();
    const auto t0 = std::chrono::steady_clock::now();
    lane->Stop();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(200)) << onDemand;
    EXPECT_LT(took, std::chrono::seconds(5)) << onDemand;
    EXPECT_EQ(lane->LetGoThreads(), 1u) << onDemand;
    EXPECT_EQ(util::LetGoThreads(), letGoBefore + 1) << onDemand;
    EXPECT_EQ(waiter->dropped.load(), 1) << onDemand;
    EXPECT_FALSE(lane->Post([] {})) << onDemand;
    lane.reset();
    EXPECT_FALSE(finished.load());
    release.set_value();
    ASSERT_TRUE(util::Eventually([&] { return finished.load() && util::ThreadNames().count("test-bounded") == 0; }))
        << onDemand;
    EXPECT_EQ(waiter->dropped.load(), 1) << onDemand;
  }
}

// Lanes stopped together share one bound: told to stop first, then each
// waited for until one deadline, two lanes whose jobs hang end within about
// one bound (one after the other they would take two). Both threads are let
// go and counted, both waiters dropped, and the jobs end after the lanes
// are gone, touching nothing of them.
TEST(WorkLane, LanesStoppedTogetherShareOneBound) {
  struct Waiter final : WorkLane::Waiter {
    void Drop() override { dropped++; }
    std::atomic<int> dropped{0};
  };
  constexpr auto kBound = std::chrono::milliseconds(400);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0}, finished{0};
  std::vector<std::unique_ptr<WorkLane>> lanes;
  std::vector<std::shared_ptr<Waiter>> waiters;
  for (bool onDemand : {false, true}) {
    // The lane's own bound is longer: the common deadline is what counts.
    lanes.push_back(std::make_unique<WorkLane>(WorkLane::Options{
        .name = "test-together", .threads = 1, .onDemand = onDemand, .stopWait = std::chrono::seconds(30)}));
    waiters.push_back(std::make_shared<Waiter>());
    ASSERT_TRUE(lanes.back()->Post(
        [&, released] {
          entered++;
          released.wait();
          finished++;
        },
        waiters.back()));
    // Queued behind the hung job: dropped undone.
    ASSERT_TRUE(lanes.back()->Post([&] { finished += 100; }));
  }
  ASSERT_TRUE(util::Eventually([&] { return entered.load() == 2; }));

  const size_t letGoBefore = util::LetGoThreads();
  const auto t0 = std::chrono::steady_clock::now();
  const auto deadline = t0 + kBound;
  for (auto& lane : lanes) lane->BeginStop();
  for (auto& lane : lanes) EXPECT_FALSE(lane->Post([] {})) << "a lane told to stop takes no more work";
  for (auto& lane : lanes) lane->Stop(deadline);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, kBound);
  EXPECT_LT(took, 2 * kBound) << "each lane waited a bound of its own";
  EXPECT_EQ(util::LetGoThreads(), letGoBefore + 2);
  for (size_t i = 0; i < lanes.size(); i++) {
    EXPECT_EQ(lanes[i]->LetGoThreads(), 1u) << i;
    EXPECT_EQ(waiters[i]->dropped.load(), 1) << i;
    lanes[i]->Stop();  // a second stop changes nothing
    EXPECT_EQ(lanes[i]->LetGoThreads(), 1u) << i;
  }
  lanes.clear();
  EXPECT_EQ(finished.load(), 0);
  release.set_value();
  ASSERT_TRUE(
      util::Eventually([&] { return finished.load() == 2 && util::ThreadNames().count("test-together") == 0; }));
  for (auto& w : waiters) EXPECT_EQ(w->dropped.load(), 1);
}

// A deadline already past lets a hanging job go at once; a job that ends
// before the deadline is joined, not let go.
TEST(WorkLane, StopByDeadline) {
  for (bool hangs : {true, false}) {
    WorkLane lane({.name = "test-deadline", .threads = 1});
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};
    ASSERT_TRUE(lane.Post([&entered, released] {
      entered = true;
      released.wait();
    }));
    ASSERT_TRUE(util::Eventually([&] { return entered.load(); }));
    lane.BeginStop();
    if (hangs) {
      const auto t0 = std::chrono::steady_clock::now();
      lane.Stop(t0);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
      EXPECT_EQ(lane.LetGoThreads(), 1u);
      release.set_value();
    } else {
      release.set_value();
      const auto t0 = std::chrono::steady_clock::now();
      lane.Stop(t0 + std::chrono::seconds(30));
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << "it waited for the deadline";
      EXPECT_EQ(lane.LetGoThreads(), 0u);
      EXPECT_EQ(lane.Threads(), 0u);
    }
  }
  ASSERT_TRUE(util::Eventually([] { return util::ThreadNames().count("test-deadline") == 0; }));
}

}  // namespace
}  // namespace kelvane::asioutil
