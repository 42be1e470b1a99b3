#include "pkg/util/process_alive.h"

#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

#include "pkg/util/eventually.h"

namespace kelvane::util {
namespace {

TEST(ProcessAliveTest, IdsThatCannotBeAProcess) {
  for (long pid : {0L, -1L, -4242L, static_cast<long>(INT_MAX) + 1}) EXPECT_FALSE(ProcessAlive(pid)) << pid;
}

TEST(ProcessAliveTest, LiveThenEndedThenGone) {
  EXPECT_TRUE(ProcessAlive(::getpid()));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Waits for the parent to close its end, then ends.
    ::close(fds[1]);
    char c;
    (void)!::read(fds[0], &c, 1);
    ::_exit(0);
  }
  ::close(fds[0]);
  EXPECT_TRUE(ProcessAlive(child));
  ::close(fds[1]);  // the child reads end-of-file and ends
  // Ended but not reaped: a zombie, which is not alive.
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(child); }, std::chrono::seconds(10)));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(ProcessAlive(child));
}

}  // namespace
}  // namespace kelvane::util
