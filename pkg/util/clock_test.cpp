/*
 * Pins down when fake and real clocks fire timers, tickers and callbacks. The fake-clock tests
 * move time by hand with Add or Set and then poll the channels without blocking, so only the test
 * with a sleeper thread has to synchronise with another thread. Waiters shows what is still
 * scheduled, which tells a fired or stopped timer from a pending one. The real-clock test uses
 * very short delays and waits for them with long upper limits.
 */
#include "pkg/util/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/eventually.h"
#include "pkg/util/select.h"

namespace kelvane::util {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(FakeClockTest, TimerFiresExactlyAtItsTime) {
  FakeClock clock;
  Time start = clock.Now();
  Timer t = clock.NewTimer(seconds(5));
  EXPECT_EQ(clock.Waiters(), 1u);
  // Stopping 1 ns short shows that the deadline is inclusive: nothing at 4.999999999 s, then at 5
  // s a value that carries the due time.
  clock.Add(seconds(5) - std::chrono::nanoseconds(1));
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  clock.Add(std::chrono::nanoseconds(1));
  EXPECT_EQ(t.C().TryRecv(), start + seconds(5));
  EXPECT_EQ(clock.Waiters(), 0u);
  EXPECT_FALSE(t.Stop()) << "already fired";
}

TEST(FakeClockTest, StopAndResetDropPendingValues) {
  FakeClock clock;
  Time start = clock.Now();
  Timer t = clock.NewTimer(seconds(1));
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  clock.Add(seconds(2));
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);

  // Reset counts from the clock's present time, start+2s here, and returns whether the timer was
  // still pending.
  EXPECT_FALSE(t.Reset(seconds(3)));  // was stopped
  clock.Add(seconds(3));              // fires at start+5s, value not taken
  EXPECT_EQ(t.C().Len(), 1u);
  EXPECT_FALSE(t.Reset(seconds(1)));  // fired already; its value is dropped
  EXPECT_EQ(t.C().Len(), 0u);
  clock.Add(seconds(1));
  EXPECT_EQ(t.C().TryRecv(), start + seconds(6));
}

TEST(FakeClockTest, TickerDropsTicksForSlowReceiverAndKeepsPhase) {
  FakeClock clock;
  Time start = clock.Now();
  Ticker tk = clock.NewTicker(seconds(10));
  clock.Add(seconds(10));
  EXPECT_EQ(tk.C().TryRecv(), start + seconds(10));
  // Nobody receives during three periods: one tick waits, the rest drop.
  clock.Add(seconds(35));
  // Ticks fell due at +20, +30 and +40 s while the clock went to +45 s. The channel holds one
  // value and keeps the oldest.
  EXPECT_EQ(tk.C().Len(), 1u);
  EXPECT_EQ(tk.C().TryRecv(), start + seconds(20));
  EXPECT_EQ(tk.C().TryRecv(), std::nullopt);
  // The next tick is still on the 10 s grid.
  clock.Add(seconds(4));
  // The clock stands at +49 s; neither the dropped ticks nor the late read has moved the next one
  // from +50 s.
  EXPECT_EQ(tk.C().TryRecv(), std::nullopt);
  clock.Add(seconds(1));
  EXPECT_EQ(tk.C().TryRecv(), start + seconds(50));

  tk.Reset(seconds(3));  // counted from now (start+50s)
  clock.Add(seconds(3));
  EXPECT_EQ(tk.C().TryRecv(), start + seconds(53));
  tk.Stop();
  clock.Add(seconds(30));
  EXPECT_EQ(tk.C().TryRecv(), std::nullopt);
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(FakeClockTest, NonPositiveTickerNeverTicks) {
  FakeClock clock;
  Ticker tk = clock.NewTicker(seconds(0));
  clock.Add(seconds(100));
  EXPECT_EQ(tk.C().TryRecv(), std::nullopt);
  // A zero period leaves nothing scheduled, even though Stop was not called.
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(FakeClockTest, EverythingFiresInTimeOrderWithItsOwnNow) {
  FakeClock clock;
  Time start = clock.Now();
  std::vector<std::string> log;
  auto note = [&](std::string what) {
    // Reads the clock inside the callback, so an entry records the time seen while firing and not
    // the +10 s on which Add ends.
    log.push_back(what + "@" + FormatDuration(clock.Now() - start));
  };
  Timer f3 = clock.AfterFunc(seconds(3), [&] { note("f3"); });
  Timer f1 = clock.AfterFunc(seconds(1), [&] {
    note("f1");
    // Timers made while firing are scheduled from the firing time.
    static Timer nested;
    // Destroying a Timer stops it, so the handle must outlive this callback, which static storage
    // ensures. Created at +1 s with a 1 s delay, it is due at +2 s and runs before f3 within the
    // same Add.
    nested = clock.AfterFunc(seconds(1), [&] { note("nested"); });
  });
  Timer gone = clock.AfterFunc(seconds(2), [&] { note("stopped"); });
  EXPECT_TRUE(gone.Stop());
  clock.Add(seconds(10));
  EXPECT_EQ(log, (std::vector<std::string>{"f1@1s", "nested@2s", "f3@3s"}));
  EXPECT_EQ(clock.Now(), start + seconds(10));
}

TEST(FakeClockTest, DestroyingATimerStopsIt) {
  FakeClock clock;
  bool ran = false;
  { Timer t = clock.AfterFunc(seconds(1), [&] { ran = true; }); }
  clock.Add(seconds(2));
  EXPECT_FALSE(ran);
  // After() needs no owner: its timer stays until it fires.
  auto c = clock.After(seconds(1));
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Add(seconds(1));
  EXPECT_TRUE(c->TryRecv().has_value());
}

TEST(FakeClockTest, BlockUntilLetsTestsWaitForSleepers) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.Sleep(seconds(30));
    woke = true;
  });
  // Waits until the sleeper is registered. If Add ran first, the 30 s would count from a later
  // time and join would never return.
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Add(seconds(29));
  EXPECT_FALSE(woke.load());
  clock.Add(seconds(1));
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_FALSE(clock.BlockUntil(1, milliseconds(1))) << "nobody waits any more";
}

TEST(FakeClockTest, SetMovesForwardAndBack) {
  FakeClock clock(Time(seconds(1000)));
  Timer t = clock.NewTimer(seconds(10));
  // The due time is absolute, 1010 s: going back to 500 s neither fires the timer nor shifts it.
  clock.Set(Time(seconds(500)));
  EXPECT_EQ(clock.Now(), Time(seconds(500)));
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  clock.Set(Time(seconds(1010)));
  EXPECT_EQ(t.C().TryRecv(), Time(seconds(1010)));
}

TEST(FakeClockTest, EmptyTimerAndTickerNeverFire) {
  Timer t;
  Ticker tk;
  EXPECT_FALSE(t.Stop());
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  // Neither channel is ready, so Select takes its default branch instead of blocking.
  EXPECT_EQ(Select().Recv(t.C()).Recv(tk.C()).Default().Wait(), Select::kDefault);
}

TEST(FakeClockTest, ZeroTimerIsDueAtOnce) {
  FakeClock clock;
  Timer t = clock.NewTimer(seconds(0));
  EXPECT_EQ(t.C().TryRecv(), clock.Now());
}

TEST(RealClockTest, TimersTickersAndFunctionsFire) {
  Clock& clock = RealClock();
  Timer t = clock.NewTimer(milliseconds(1));
  // The 10 s is only a ceiling for slow machines; the wait ends as soon as the value arrives.
  EXPECT_TRUE(t.C().RecvFor(seconds(10)).has_value());

  Ticker tk = clock.NewTicker(milliseconds(1));
  EXPECT_TRUE(tk.C().RecvFor(seconds(10)).has_value());
  EXPECT_TRUE(tk.C().RecvFor(seconds(10)).has_value());
  tk.Stop();

  std::atomic<bool> ran{false};
  Timer f = clock.AfterFunc(milliseconds(1), [&] { ran = true; });
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));

  Timer later = clock.NewTimer(std::chrono::hours(1));
  EXPECT_TRUE(later.Stop());
  EXPECT_TRUE(clock.After(milliseconds(1))->RecvFor(seconds(10)).has_value());
}

}  // namespace
}  // namespace kelvane::util
