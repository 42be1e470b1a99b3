#include "pkg/util/poll.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/signal_testutil.h"
#include "pkg/util/thread.h"

namespace kelvane::util {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void Write() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
};

// Each case waits on a pipe's reading end while this thread takes a signal
// every 2 ms: the answer and the time waited are those of an undisturbed
// wait.
TEST(PollTest, SignalsNeitherEndNorStretchTheWait) {
  struct Case {
    std::string name;
    milliseconds timeout;     // negative: no end
    bool byDeadline;          // PollUntil rather than PollFor
    bool readyBefore;         // a byte is there before the wait
    milliseconds writeAfter;  // negative: nothing is written
    int want;                 // the count returned
    milliseconds atLeast;     // the wait lasted this long
  };
  const std::vector<Case> cases = {
      {"ready at once", milliseconds(5000), false, true, milliseconds(-1), 1, milliseconds(0)},
      {"times out after its whole time", milliseconds(300), false, false, milliseconds(-1), 0, milliseconds(300)},
      {"deadline's whole time", milliseconds(300), true, false, milliseconds(-1), 0, milliseconds(300)},
      {"deadline passed looks once", milliseconds(-50), true, true, milliseconds(-1), 1, milliseconds(0)},
      {"deadline passed, nothing there", milliseconds(-50), true, false, milliseconds(-1), 0, milliseconds(0)},
      {"ready within the time", milliseconds(10000), false, false, milliseconds(200), 1, milliseconds(200)},
      {"no end until ready", milliseconds(-1), false, false, milliseconds(200), 1, milliseconds(200)},
  };
  const pthread_t self = ::pthread_self();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    if (c.readyBefore) p.Write();
    // The byte is written `writeAfter` past the start the wait is timed
    // from, never earlier.
    const auto start = SteadyClock::now();
    std::thread writer;
    if (c.writeAfter.count() >= 0) {
      writer = StartThread("poll-test-writer", [&] {
        std::this_thread::sleep_until(start + c.writeAfter);
        p.Write();
      });
    }
    SignalHammer hammer(self);
    pollfd fd{p.fds[0], POLLIN, 0};
    const int n = c.byDeadline ? PollUntil(&fd, 1, start + c.timeout) : PollFor(&fd, 1, c.timeout);
    const int err = errno;
    const auto took = SteadyClock::now() - start;
    const int64_t sent = hammer.Sent();
    hammer.Stop();
    if (writer.joinable()) writer.join();
    EXPECT_EQ(n, c.want) << std::strerror(err);
    EXPECT_GE(took, c.atLeast);
    if (c.atLeast >= milliseconds(200)) {
      EXPECT_GE(sent, 5) << "the wait was never interrupted";
    }
    if (n == 1) {
      EXPECT_TRUE(fd.revents & POLLIN);
    }
  }
}

TEST(PollTest, AnErrorOtherThanASignalIsReturned) {
  // More descriptors than the process may have open: EINVAL, before the
  // kernel looks at any of them.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const auto tooMany = static_cast<nfds_t>(limit.rlim_cur) + 1;
  // As many entries as it is told of (none of them open): the sanitizer's
  // poll reads them all.
  std::vector<pollfd> fds(tooMany, pollfd{-1, 0, 0});
  SignalHammer hammer(::pthread_self());
  errno = 0;
  EXPECT_EQ(PollFor(fds.data(), tooMany, milliseconds(1000)), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(PollFor(fds.data(), tooMany, milliseconds(-1)), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(WaitPidTest, SignalsDoNotEndTheWaitForAChild) {
  Pipe p;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Ends once the parent writes, with a status of its own.
    char c = 0;
    while (::read(p.fds[0], &c, 1) < 0 && errno == EINTR) {}
    ::_exit(7);
  }
  SignalHammer hammer(::pthread_self());
  std::thread writer = StartThread("waitpid-test", [&] {
    while (hammer.Sent() < 20) std::this_thread::sleep_for(milliseconds(1));
    p.Write();
  });
  int status = 0;
  EXPECT_EQ(WaitPid(child, &status, 0), child);
  hammer.Stop();
  writer.join();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace kelvane::util
