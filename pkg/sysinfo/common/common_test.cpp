/*
 * Runs real shell commands to check output capture, exit codes, the time-out and a command that
 * cannot be found.
 */
#include "pkg/sysinfo/common/common.h"

#include <gtest/gtest.h>

namespace kelvane::sysinfo::common {
namespace {

using std::chrono::milliseconds;

TEST(CombinedOutputTimeout, OutputExitCodesAndTimeOut) {
  // The shell writes to both streams in turn; one shared pipe keeps them in that order.
  auto ok = CombinedOutputTimeout("sh", {"-c", "echo out; echo err >&2"}, milliseconds(5000));
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.output, "out\nerr\n");

  auto failed = CombinedOutputTimeout("sh", {"-c", "echo partial; exit 1"}, milliseconds(5000));
  EXPECT_EQ(failed.err.message(), "exit status 1");
  EXPECT_EQ(failed.output, "partial\n");

  // Still running at the time-out: killed, with what it wrote so far.
  auto slow = CombinedOutputTimeout("sh", {"-c", "echo early; exec sleep 30"}, milliseconds(300));
  // exec replaces the shell with sleep, so the killed process is the sleep itself.
  EXPECT_EQ(slow.err.message(), "Command timed out.");
  EXPECT_EQ(slow.output, "early\n");

  auto missing = CombinedOutputTimeout("no-such-command-here", {}, milliseconds(1000));
  EXPECT_TRUE(missing.err);
  EXPECT_TRUE(missing.output.empty());
}

}  // namespace
}  // namespace kelvane::sysinfo::common
