#include "pkg/workloadmeta/collectors/util/expire.h"

#include <gtest/gtest.h>

namespace kelvane::workloadmeta {
namespace {

TEST(Expire, Lifecycle) {
  util::FakeClock clock;
  Expire exp(std::chrono::seconds(15), &clock);
  const EntityID a{"container", "a"}, b{"container", "b"};
  EXPECT_TRUE(exp.Update(a, clock.Now() - std::chrono::hours(1)));
  EXPECT_TRUE(exp.Update(b, clock.Now()));
  EXPECT_FALSE(exp.Update(b, clock.Now()));
  // Nothing before `duration` has passed since the tracker began, however old.
  EXPECT_TRUE(exp.ComputeExpires().empty());
  clock.Add(std::chrono::seconds(15));
  // b was seen exactly 15 s ago: it expires too.
  auto gone = exp.ComputeExpires();
  EXPECT_EQ(gone, (std::vector<EntityID>{a, b}));
  EXPECT_TRUE(exp.Update(a, clock.Now()));
  clock.Add(std::chrono::seconds(20));
  EXPECT_FALSE(exp.Update(a, clock.Now()));  // moves its time: it stays
  EXPECT_TRUE(exp.ComputeExpires().empty());
  exp.Remove(a);
  EXPECT_TRUE(exp.Update(a, clock.Now()));
}

TEST(Expire, AtMostOncePerDuration) {
  util::FakeClock clock;
  Expire exp(std::chrono::seconds(15), &clock);
  const EntityID a{"container", "a"};
  clock.Add(std::chrono::seconds(15));
  EXPECT_TRUE(exp.ComputeExpires().empty());
  exp.Update(a, clock.Now() - std::chrono::minutes(1));
  EXPECT_TRUE(exp.ComputeExpires().empty()) << "ran just now";
  clock.Add(std::chrono::seconds(15));
  EXPECT_EQ(exp.ComputeExpires().size(), 1u);
}

}  // namespace
}  // namespace kelvane::workloadmeta
