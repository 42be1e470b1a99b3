/*
 * Checks that the tracker allows one run per check ID at a time, using two separate check objects
 * that share the ID cpu:1.
 */
#include "pkg/collector/runner/tracker/tracker.h"

#include <gtest/gtest.h>

#include "pkg/collector/check/check_testutil.h"

namespace kelvane::collector::tracker {
namespace {

TEST(RunningChecksTracker, OneRunPerID) {
  auto t = NewRunningChecksTracker();
  auto a = std::make_shared<check::FakeCheck>("cpu", std::chrono::seconds(15), "cpu:1");
  auto again = std::make_shared<check::FakeCheck>("cpu", std::chrono::seconds(15), "cpu:1");
  EXPECT_TRUE(t->AddCheck(a));
  // The ID decides, not the object: the second check is refused and the first stays recorded.
  EXPECT_FALSE(t->AddCheck(again));
  EXPECT_EQ(t->Check("cpu:1"), a);
  bool called = false;
  EXPECT_TRUE(t->WithCheck("cpu:1", [&](const check::CheckPtr& c) { called = c == a; }));
  EXPECT_TRUE(called);
  t->DeleteCheck("cpu:1");
  // Deleting an absent ID does nothing.
  t->DeleteCheck("cpu:1");
  EXPECT_FALSE(t->WithCheck("cpu:1", [](const check::CheckPtr&) {}));
  EXPECT_TRUE(t->AddCheck(again));
  EXPECT_EQ(t->RunningChecks().size(), 1u);
}

}  // namespace
}  // namespace kelvane::collector::tracker
