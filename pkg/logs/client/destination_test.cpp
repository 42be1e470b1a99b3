#include "pkg/logs/client/destination.h"

#include <gtest/gtest.h>

namespace kelvane::logs::client {
namespace {

TEST(DestinationsContextTest, Lifecycle) {
  DestinationsContext dc;
  EXPECT_FALSE(dc.Context());  // none before Start
  dc.Stop();                   // does nothing before Start
  EXPECT_FALSE(dc.Context());
  dc.Start();
  auto live = dc.Context();
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->Done().Closed());
  dc.Stop();
  auto stopped = dc.Context();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->Done().Closed());  // later callers see it done
  EXPECT_TRUE(live->Done().Closed());
  dc.Start();
  ASSERT_TRUE(dc.Context());
  EXPECT_FALSE(dc.Context()->Done().Closed());
}

TEST(RetryableErrorTest, KeepsTheWrappedText) {
  util::Error cause("connection reset by peer");
  util::Error err = NewRetryableError(cause);
  EXPECT_EQ(err.message(), "connection reset by peer");
  EXPECT_TRUE(IsRetryable(err));
  EXPECT_FALSE(IsRetryable(cause));
  EXPECT_FALSE(IsRetryable(util::Error()));
  EXPECT_TRUE(util::Is(err, cause));
}

}  // namespace
}  // namespace kelvane::logs::client
