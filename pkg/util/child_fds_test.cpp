#include "pkg/util/child_fds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "pkg/util/child_fds_impl.h"

namespace kelvane::util {
namespace {

// The calls of one child's marking or closing, counted in the child.
struct ChildCounts {
  long closeRange = 0, open = 0, getdents64 = 0, setCloseOnExec = 0, close = 0;
};
ChildCounts gChildCounts;
bool gChildCloseRange = true;  // the kernel's close_range, or none (as before 5.9)
bool gChildProc = true;        // /proc/self/fd readable, or not (no /proc)

DescriptorCalls CountingDescriptorCalls() {
  return DescriptorCalls{
      .closeRange =
          [](unsigned first, unsigned last, unsigned flags) {
            gChildCounts.closeRange++;
            if (!gChildCloseRange) {
              errno = ENOSYS;
              return -1;
            }
            return SystemDescriptorCalls().closeRange(first, last, flags);
          },
      .open =
          [](const char* path, int flags) {
            gChildCounts.open++;
            if (!gChildProc) {
              errno = ENOENT;
              return -1;
            }
            return SystemDescriptorCalls().open(path, flags);
          },
      .getdents64 =
          [](int fd, void* buf, size_t len) {
            gChildCounts.getdents64++;
            return SystemDescriptorCalls().getdents64(fd, buf, len);
          },
      .setCloseOnExec =
          [](int fd) {
            gChildCounts.setCloseOnExec++;
            return SystemDescriptorCalls().setCloseOnExec(fd);
          },
      .close =
          [](int fd) {
            gChildCounts.close++;
            return SystemDescriptorCalls().close(fd);
          },
  };
}

// What the child tells of its run.
struct ChildReport {
  ChildCounts counts;
  int limit = 0;
  int high = 0;          // a descriptor it opened just below its limit
  bool allDone = false;  // every descriptor of the parent's from 3 up marked (closed), the report pipe's aside
  long nanos = 0;        // the marking's (closing's) time
};

// The parent's open descriptors, as the child inherits them.
size_t OpenDescriptorsHere() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

bool ReadWholeFrom(int fd, void* out, size_t len) {
  char* p = static_cast<char*>(out);
  while (len > 0) {
    const ssize_t n = ::read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

std::string ReadRestOf(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

long MonotonicNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

struct ChildCase {
  const char* name;
  bool close;  // CloseFrom, else CloseOnExecFrom
  bool closeRange;
  bool proc;
};

struct ChildRun {
  ChildReport report;
  std::string listing;  // what the child's exec found open in itself (marking only)
  int status = -1;
};

// Forks a child that raises its descriptor limit as far as it may (2^20),
// opens one descriptor just below it, marks or closes from 3 up through
// the counting calls, tells what it did, and, having marked, execs
// `ls /proc/self/fd` (its own listing: 0 1 2 and its folder's).
ChildRun RunChild(const ChildCase& c, int lastParentFd) {
  int report[2], listing[2];
  EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(listing, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit lim{1 << 20, 1 << 20};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0 && ::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      lim.rlim_cur = lim.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ChildReport r;
    (void)::getrlimit(RLIMIT_NOFILE, &lim);
    r.limit = static_cast<int>(lim.rlim_cur > (1 << 20) ? (1 << 20) : lim.rlim_cur);
    r.high = ::fcntl(0, F_DUPFD, r.limit - 1);
    ::dup2(listing[1], 1);
    gChildCloseRange = c.closeRange;
    gChildProc = c.proc;
    SetDescriptorCallsForTest(CountingDescriptorCalls());
    const long start = MonotonicNanos();
    if (c.close) {
      CloseFrom(3, {report[1]});
    } else {
      CloseOnExecFrom(3);
    }
    r.nanos = MonotonicNanos() - start;
    r.counts = gChildCounts;
    SetDescriptorCallsForTest(SystemDescriptorCalls());
    r.allDone = true;
    for (int fd = 3; fd <= lastParentFd + 8; fd++) {
      if (fd == report[1]) continue;
      const int flags = ::fcntl(fd, F_GETFD);
      if (c.close ? flags != -1 : (flags != -1 && (flags & FD_CLOEXEC) == 0)) r.allDone = false;
    }
    const int highFlags = ::fcntl(r.high, F_GETFD);
    if (r.high < 0 || (c.close ? highFlags != -1 : (highFlags & FD_CLOEXEC) == 0)) r.allDone = false;
    (void)!::write(report[1], &r, sizeof r);
    if (!c.close) ::execl("/bin/ls", "ls", "/proc/self/fd", static_cast<char*>(nullptr));
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(listing[1]);
  ChildRun run;
  EXPECT_TRUE(ReadWholeFrom(report[0], &run.report, sizeof run.report)) << c.name;
  run.listing = ReadRestOf(listing[0]);
  ::close(report[0]);
  ::close(listing[0]);
  ::waitpid(pid, &run.status, 0);
  return run;
}

// A child's descriptors are marked (or closed) with close_range where the
// kernel has it; without it, by walking those open, at a cost in system
// calls of the descriptors open and not of the limit (2^20 here, where the
// test may raise it); with no /proc to walk, every one the limit allows.
// Each way the child holds none of the parent's descriptors after its exec.
TEST(ChildFds, AChildHoldsNoneOfItsParentsDescriptorsAtACostOfTheOpenOnes) {
  // Descriptors of the parent's of several kinds, the child's to leave.
  std::vector<int> held;
  for (int i = 0; i < 32; i++) held.push_back(::open("/dev/null", O_RDONLY));
  for (int i = 0; i < 16; i++) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    held.insert(held.end(), {p[0], p[1]});
  }
  int last = 0;
  for (const int fd : held) last = std::max(last, fd);
  const size_t open = OpenDescriptorsHere() + 4;  // the two pipes of the run
  const ChildCase cases[] = {
      {"mark, close_range", false, true, true},
      {"mark, no close_range", false, false, true},
      {"mark, no close_range, no /proc", false, false, false},
      {"close, close_range", true, true, true},
      {"close, no close_range", true, false, true},
      {"close, no close_range, no /proc", true, false, false},
  };
  for (const ChildCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildRun run = RunChild(c, last);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    const ChildReport& r = run.report;
    EXPECT_TRUE(r.allDone);
    if (!c.close) {
      EXPECT_EQ(run.listing, "0\n1\n2\n3\n");
    }
    // The walk closes its folder's descriptor too.
    const long folderClosed = c.closeRange || !c.proc ? 0 : 1;
    const long perDescriptor = c.close ? r.counts.close - folderClosed : r.counts.setCloseOnExec;
    std::printf("%-32s limit %d: %ld close_range, %ld open, %ld getdents64, %ld fcntl, %ld close; %.3f ms\n", c.name,
                r.limit, r.counts.closeRange, r.counts.open, r.counts.getdents64, r.counts.setCloseOnExec,
                r.counts.close, static_cast<double>(r.nanos) / 1e6);
    if (c.closeRange) {
      EXPECT_EQ(perDescriptor, 0);
      EXPECT_EQ(r.counts.open, 0);
    } else if (c.proc) {
      // The open ones (the parent's, the child's one below its limit), the
      // folder's own close aside.
      EXPECT_GE(perDescriptor, static_cast<long>(held.size()));
      EXPECT_LE(perDescriptor, static_cast<long>(open) + 1);
      EXPECT_EQ(r.counts.open, 1);
      EXPECT_LE(r.counts.getdents64, 8);
    } else {
      EXPECT_EQ(perDescriptor, r.limit - 3 - (c.close ? 1 : 0));
    }
  }
  for (const int fd : held) ::close(fd);
}

}  // namespace
}  // namespace kelvane::util
