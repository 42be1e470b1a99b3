/*
 * Drives TimerService with two kinds of clock. With a FakeClock the callbacks run inside
 * clock.Add, on the thread that calls it, so the tests compare exact call lists and counts. With
 * RealClock they run on the service's threads, so results pass through atomics, a mutex or
 * promises, and the tests wait with Eventually or futures. Between them the tests cover call
 * order, how many threads start, and what holds after Stop or the service's destruction.
 */
#include "pkg/util/timer_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/eventually.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_testutil.h"

namespace kelvane::util {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TimerService, FakeClockCallsOnTheMoverInTimeOrder) {
  FakeClock clock;
  TimerService svc;
  std::vector<std::string> calls;
  Time start = clock.Now();
  auto every = svc.Every(clock, seconds(10), [&] {
    calls.push_back("every@" + std::to_string((clock.Now() - start) / seconds(1)));
  });
  auto first = svc.Every(clock, seconds(5), seconds(10), [&] {
    calls.push_back("first@" + std::to_string((clock.Now() - start) / seconds(1)));
  });
  auto once = svc.After(clock, seconds(12), [&] {
    calls.push_back("once@" + std::to_string((clock.Now() - start) / seconds(1)));
  });

  clock.Add(seconds(9));
  EXPECT_EQ(calls, (std::vector<std::string>{"first@5"}));
  clock.Add(seconds(21));  // to 30
  // Add(21 s) moves the clock from 9 to 30, end included, so the call due at exactly 30 runs. Each
  // label shows the due time because the clock steps through the due times on its way.
  EXPECT_EQ(calls, (std::vector<std::string>{"first@5", "every@10", "once@12", "first@15", "every@20", "first@25",
                                             "every@30"}));
  EXPECT_FALSE(once.Active());
  EXPECT_TRUE(every.Active());
  EXPECT_EQ(svc.Threads(), 0u);  // a test clock needs no thread

  every.Stop();
  first.Stop();
  clock.Add(seconds(60));
  EXPECT_EQ(calls.size(), 7u);
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(TimerService, FakeClockWaitersShowAScheduledTask) {
  // Tests that wait for a component to reach its wait keep working.
  FakeClock clock;
  TimerService svc;
  std::atomic<int> n{0};
  TimerTask t;
  std::thread starter([&] { t = svc.Every(clock, seconds(1), [&] { ++n; }); });
  // Waits until the task is armed. Were the clock moved earlier, the first call would be due one
  // second after the later time and fewer than three would run.
  ASSERT_TRUE(clock.BlockUntil(1));
  starter.join();
  clock.Add(seconds(3));
  EXPECT_EQ(n.load(), 3);
}

TEST(TimerService, RealClockRunsOnANamedThreadAtThePeriod) {
  TimerService svc("test-timers");
  Mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;
  std::string name;
  auto start = std::chrono::steady_clock::now();
  auto task = svc.Every(RealClock(), milliseconds(20), [&] {
    MutexLock lock(mu);
    at.push_back(std::chrono::steady_clock::now());
    name = CurrentThreadName();
  });
  ASSERT_TRUE(Eventually([&] {
    MutexLock lock(mu);
    return at.size() >= 5;
  }));
  task.Stop();
  MutexLock lock(mu);
  EXPECT_EQ(name, "test-timers");
  EXPECT_GE(at[0] - start, milliseconds(20));
  // The fifth call is due 5 x 20 ms after a start taken before Every; delays only make it later,
  // so a slow machine still passes.
  EXPECT_GE(at[4] - start, milliseconds(100));  // no call before it is due
  EXPECT_EQ(svc.Threads(), 1u);
}

TEST(TimerService, StopWaitsForTheCallInProgressAndNeverFiresAgain) {
  TimerService svc;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> inCall{false};
  auto task = svc.Every(RealClock(), milliseconds(1), [&] {
    // Only the first call blocks; a second set_value on the same promise would throw.
    if (calls.fetch_add(1) == 0) {
      inCall = true;
      entered.set_value();
      released.wait();
      inCall = false;
    }
  });
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { task.Stop(); });
  EXPECT_EQ(stopped.wait_for(milliseconds(50)), std::future_status::timeout);  // still in the call
  release.set_value();
  stopped.get();
  EXPECT_FALSE(inCall.load());
  int after = calls.load();
  std::this_thread::sleep_for(milliseconds(20));  // ticks that would be due after the stop
  EXPECT_EQ(calls.load(), after);
  EXPECT_FALSE(task.Active());
}

TEST(TimerService, StopFromInsideTheCallbackReturns) {
  for (bool fake : {true, false}) {
    FakeClock fakeClock;
    Clock& clock = fake ? static_cast<Clock&>(fakeClock) : RealClock();
    TimerService svc;
    std::atomic<int> calls{0};
    TimerTask task;
    Mutex mu;
    std::promise<void> done;
    {
      // Held until task is assigned: a pool thread may enter the callback before Every's result is
      // stored, and it must not stop an empty task.
      MutexLock lock(mu);
      task = svc.Every(clock, milliseconds(1), [&] {
        ++calls;
        MutexLock lock(mu);
        task.Stop();
        done.set_value();
      });
    }
    if (fake) fakeClock.Add(milliseconds(10));
    done.get_future().wait();
    if (fake) fakeClock.Add(milliseconds(10));
    EXPECT_EQ(calls.load(), 1) << fake;
    EXPECT_FALSE(task.Active());
  }
}

TEST(TimerService, ABlockedCallbackDoesNotHoldUpTheOthers) {
  TimerService svc("t", 2);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto blocker = svc.After(RealClock(), milliseconds(0), [&] { released.wait(); });
  std::atomic<int> ticks{0};
  auto ticker = svc.Every(RealClock(), milliseconds(5), [&] { ++ticks; });
  // The ticks queue behind the blocked call until the pool, seeing no call begin or end for 20 ms,
  // starts its second thread.
  EXPECT_TRUE(Eventually([&] { return ticks.load() >= 3; }));
  EXPECT_EQ(svc.Threads(), 2u);
  // Must come before the scope ends, as blocker's destructor waits for its running call.
  release.set_value();
}

TEST(TimerService, ShortCallsDueTogetherShareOneThread) {
  TimerService svc("t", 4);
  std::atomic<int> calls{0};
  std::vector<TimerTask> tasks;
  for (int i = 0; i < 8; i++) tasks.push_back(svc.After(RealClock(), milliseconds(0), [&] { ++calls; }));
  ASSERT_TRUE(Eventually([&] { return calls.load() == 8; }));
  EXPECT_EQ(svc.Threads(), 1u);
}

TEST(TimerService, DestroyingTheServiceStopsItsTasks) {
  std::atomic<int> calls{0};
  TimerTask task;
  {
    TimerService svc;
    task = svc.Every(RealClock(), milliseconds(1), [&] { ++calls; });
    ASSERT_TRUE(Eventually([&] { return calls.load() > 0; }));
  }
  int after = calls.load();
  std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(calls.load(), after);
  // Still valid without the service: the task owns its state, which refers to the pool only
  // weakly.
  task.Stop();
}

}  // namespace
}  // namespace kelvane::util
