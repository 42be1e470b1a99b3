/*
 * Exercises contexts end to end: cancelling and its spread to descendants, deadlines, release of
 * dropped children, and OnDone registrations. Deadline tests mostly drive a FakeClock, whose Add
 * fires what is due, so exact moments can be checked; one test uses the real clock and one a
 * second thread to show that a blocked receive or select wakes up.
 */
#include "pkg/util/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/util/select.h"

namespace kelvane::util {
namespace {

using std::chrono::seconds;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Done().Closed());
  EXPECT_FALSE(bg.Deadline().has_value());
  // Default is taken because the background's done channel is not ready; without it the select
  // would wait for good.
  EXPECT_EQ(Select().Recv(bg.Done()).Default().Wait(), Select::kDefault);
}

TEST(ContextTest, CancelEndsTheContextAndItsDescendantsOnly) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  // Cancelled in the middle of the tree: the end goes down to the grandchild, but not up to the
  // parent or across to the sibling.
  cancel_child();
  EXPECT_TRUE(child.Done().Closed());
  EXPECT_TRUE(grandchild.Done().Closed());
  EXPECT_EQ(child.Err().message(), "context canceled");
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled()));
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(sibling.Err());

  cancel_parent();
  cancel_parent();  // harmless
  EXPECT_TRUE(Is(sibling.Err(), ErrCanceled()));
  // A child of an ended context starts ended.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done().Closed());
  cancel_late();
  cancel_sibling();
  cancel_grandchild();
}

TEST(ContextTest, DeadlineWithFakeClock) {
  FakeClock clock;
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [ctx, cancel] = WithTimeout(parent, seconds(30), clock);
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), clock.Now() + seconds(30));
  // The child has no timer of its own; it reports the deadline taken from ctx.
  EXPECT_EQ(child.Deadline(), ctx.Deadline());

  // One second short of the 30, then exactly on it: the deadline counts as reached at 30, not
  // after it.
  clock.Add(seconds(29));
  EXPECT_FALSE(ctx.Err());
  clock.Add(seconds(1));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded()));
  EXPECT_FALSE(parent.Err());
  cancel();  // after the deadline: the reason stays
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  cancel_child();
  cancel_parent();
}

TEST(ContextTest, CancelBeforeDeadlineStopsTheTimer) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), seconds(5), clock);
  // Waiters() counts the timer set for the deadline; cancelling must take it off the clock as well
  // as end the context.
  EXPECT_EQ(clock.Waiters(), 1u);
  cancel();
  EXPECT_EQ(clock.Waiters(), 0u);
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled()));
}

TEST(ContextTest, EarlierParentDeadlineWinsAndPastDeadlineEndsAtOnce) {
  FakeClock clock;
  auto [parent, cancel_parent] = WithTimeout(Background(), seconds(10), clock);
  // Sixty seconds is later than the parent's ten, so the child keeps ten and ends through its
  // parent.
  auto [child, cancel_child] = WithTimeout(parent, seconds(60), clock);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  clock.Add(seconds(10));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded()));

  auto [past, cancel_past] = WithDeadline(Background(), clock.Now() - seconds(1), clock);
  EXPECT_TRUE(past.Done().Closed());
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded()));
  cancel_child();
  cancel_parent();
  cancel_past();
}

TEST(ContextTest, RealTimeoutEndsBlockedReceive) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(1));
  Chan<int> ch(0);
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  cancel();
}

TEST(ContextTest, DroppedChildWithoutCancelIsReleased) {
  auto [parent, cancel_parent] = WithCancel(Background());
  {
    auto [child, cancel_child] = WithCancel(parent);
    (void)cancel_child;
  }
  // Cancelling the parent after its child is gone must not touch it.
  cancel_parent();
  EXPECT_TRUE(parent.Done().Closed());
}

TEST(ContextTest, CancelFromAnotherThreadWakesSelect) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel] { c(); });
  Chan<int> never(0);
  // The index follows the order of the Recv calls: 0 for never, 1 for Done(). The result is the
  // same whether the cancel comes before or during the wait.
  int idx = Select().Recv(never).Recv(ctx.Done()).Wait();
  t.join();
  EXPECT_EQ(idx, 1);
}

}  // namespace
}  // namespace kelvane::util

namespace kelvane::util {
namespace {

TEST(OnDone, CalledOnceAtTheEndOrAtOnceAndNeverAfterTheRegistrationGoes) {
  auto [ctx, cancel] = WithCancel(Background());
  int calls = 0;
  {
    DoneCallback r = OnDone(ctx, [&] { calls++; });
    // The large steps, 100 here and 1000 below, would show in calls if a dropped or background
    // registration ran.
    DoneCallback dropped = OnDone(ctx, [&] { calls += 100; });
    dropped = DoneCallback();  // gone before the end
    EXPECT_EQ(calls, 0);
    cancel();
    EXPECT_EQ(calls, 1);
    cancel();
    EXPECT_EQ(calls, 1);
  }
  // Ended already: at once.
  DoneCallback late = OnDone(ctx, [&] { calls++; });
  EXPECT_EQ(calls, 2);
  // A child ends with its parent; Background never ends.
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  DoneCallback viaChild = OnDone(child, [&] { calls++; });
  DoneCallback never = OnDone(Background(), [&] { calls += 1000; });
  cancelParent();
  EXPECT_EQ(calls, 3);
  cancelChild();
}

}  // namespace
}  // namespace kelvane::util
