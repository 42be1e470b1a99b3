/*
 * Checks RunCommand with real shell commands for success, a nonzero exit, a timeout and a program
 * that does not exist, and checks that exporting a source without entries is an error.
 */
#include <gtest/gtest.h>

#include "platform/eventlog/eventlog.h"

namespace kelvane::platform::eventlog {
namespace {

using namespace std::chrono_literals;

TEST(RunCommandTest, OutcomesAndGatheredOutput) {
  struct Case {
    std::vector<std::string> argv;
    std::chrono::milliseconds timeout;
    std::string out, err;  // err: the start of the error, "" for none
  } cases[] = {
      {{"sh", "-c", "echo listed; echo noise >&2"}, 20s, "listed\n", ""},
      {{"sh", "-c", "echo partial; exit 3"}, 20s, "partial\n", "exit status 3"},
      {{"sh", "-c", "echo before; exec sleep 60"}, 2s, "before\n", "signal: killed (the command ran longer than 2s)"},
      {{"/nonexistent/command"}, 20s, "", "exec: \"/nonexistent/command\": "},
  };
  for (const Case& c : cases) {
    std::string out;
    util::Error err = RunCommand(c.argv, c.timeout, out);
    // Output is compared before the error, in failing cases too: what was printed before the exit
    // or the kill must be kept.
    EXPECT_EQ(out, c.out) << c.argv.back();
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err) << c.argv.back();
      // rfind from position 0 is a prefix test, which leaves the system's own error text open.
      EXPECT_EQ(err.message().rfind(c.err, 0), 0u) << err.message();
    }
  }
}

TEST(ExportTest, UnknownSourceHasNoEntries) {
  auto got = Export("kelvane-no-such-source-7f3a", 30s);
  ASSERT_FALSE(got);
}

}  // namespace
}  // namespace kelvane::platform::eventlog
