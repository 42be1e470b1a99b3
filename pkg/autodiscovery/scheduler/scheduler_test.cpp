/*
 * Registers recording schedulers with a MetaScheduler and checks which calls reach them: fan-out
 * to several, replacement under one name, and removal.
 */
#include "pkg/autodiscovery/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include "pkg/autodiscovery/scheduler/scheduler_testutil.h"

namespace kelvane::scheduler {
namespace {

TEST(MetaScheduler, FansOutToEveryScheduler) {
  MetaScheduler ms;
  ms.Schedule({});  // nothing registered: nothing happens
  ms.Stop();
  RecordingScheduler a, b;
  ms.Register("check", &a);
  ms.Register("logs", &b);
  integration::Config c;
  c.Name = "x";
  ms.Schedule({c});
  ms.Unschedule({});
  ms.Stop();
  // Both recorders must have seen the same calls, one of each kind.
  for (auto* s : {&a, &b}) {
    ASSERT_EQ(s->Scheduled().size(), 1u);
    EXPECT_EQ(s->Scheduled()[0][0].Name, "x");
    ASSERT_EQ(s->Unscheduled().size(), 1u);
    EXPECT_TRUE(s->Unscheduled()[0].empty());  // an empty list is passed on
    EXPECT_EQ(s->Stops(), 1);
  }
}

TEST(MetaScheduler, RegisterReplacesAndDeregisterUnknownIsHarmless) {
  MetaScheduler ms;
  RecordingScheduler first, second;
  ms.Register("check", &first);
  ms.Register("check", &second);
  ms.Deregister("nope");
  ms.Schedule({});
  // Re-registering "check" took the first recorder out before any call was made.
  EXPECT_TRUE(first.Scheduled().empty());
  EXPECT_EQ(second.Scheduled().size(), 1u);
  ms.Deregister("check");
  ms.Schedule({});
  // Still one call: after Deregister the second list no longer arrives.
  EXPECT_EQ(second.Scheduled().size(), 1u);
}

}  // namespace
}  // namespace kelvane::scheduler
