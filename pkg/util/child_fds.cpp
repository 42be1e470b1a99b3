#include "pkg/util/child_fds.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "pkg/util/child_fds_impl.h"

namespace kelvane::util {

namespace {

int SystemCloseRange(unsigned first, unsigned last, unsigned flags) {
  return static_cast<int>(::syscall(SYS_close_range, first, last, flags));
}
int SystemOpen(const char* path, int flags) { return ::open(path, flags); }
long SystemGetdents64(int fd, void* buf, size_t len) { return ::syscall(SYS_getdents64, fd, buf, len); }
int SystemSetCloseOnExec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC); }
int SystemClose(int fd) { return ::close(fd); }

constexpr DescriptorCalls kSystemDescriptorCalls{.closeRange = SystemCloseRange,
                                                 .open = SystemOpen,
                                                 .getdents64 = SystemGetdents64,
                                                 .setCloseOnExec = SystemSetCloseOnExec,
                                                 .close = SystemClose};

// Set before main (constant initialisation), replaced only by a test.
constinit DescriptorCalls gDescriptorCalls = kSystemDescriptorCalls;

// The highest descriptor the limit allows, plus one (at most 2^20, the
// kernel's own most).
int DescriptorsTheLimitAllows() noexcept {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == 0) return 1024;
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > static_cast<rlim_t>(1 << 20)) return 1 << 20;
  return static_cast<int>(lim.rlim_cur);
}

// A name of /proc/self/fd as its number; -1 for "." and "..".
int DescriptorOfName(const char* name) noexcept {
  if (*name == '\0') return -1;
  int fd = 0;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || fd > (1 << 30) / 10) return -1;
    fd = fd * 10 + (*c - '0');
  }
  return fd;
}

// The head of one record of getdents64(2); its name follows, ended by a
// zero byte.
struct FdDirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
};
constexpr size_t kDirentName = offsetof(FdDirent64, type) + 1;

// Calls `each` on every open descriptor from `lowest` up (the walk's own
// excepted), listed by /proc/self/fd with getdents64 into a buffer on the
// stack: nothing is allocated, as between fork and exec nothing may be.
// `each` tells whether it closed the descriptor: the listing is then read
// again from its start, so that none is passed over. False when the folder
// cannot be read (no /proc, or no descriptor left to read it with): the
// caller then goes through every descriptor the limit allows.
template <class Each>
bool ForEachOpenDescriptor(int lowest, Each each) noexcept {
  const int dir = gDescriptorCalls.open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(FdDirent64) char buf[4096];
  bool read = true;
  for (;;) {
    const long n = gDescriptorCalls.getdents64(dir, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      read = n == 0;
      break;
    }
    bool closed = false;
    for (long at = 0; at < n;) {
      const auto* d = reinterpret_cast<const FdDirent64*>(buf + at);
      const int fd = DescriptorOfName(buf + at + kDirentName);
      at += d->reclen;
      if (fd >= lowest && fd != dir) closed = each(fd) || closed;
    }
    if (closed && ::lseek(dir, 0, SEEK_SET) != 0) {
      read = false;
      break;
    }
  }
  (void)gDescriptorCalls.close(dir);
  return read;
}

// Whether `fd` is one of `keep`.
bool KeptDescriptor(int fd, std::initializer_list<int> keep) noexcept {
  for (const int k : keep) {
    if (k == fd) return true;
  }
  return false;
}

// Closes `lowest` up, `keep` excepted, with close_range over the gaps;
// false when the kernel has no close_range (before 5.9).
bool CloseRangesExcept(int lowest, std::initializer_list<int> keep) noexcept {
  unsigned lo = static_cast<unsigned>(lowest);
  for (;;) {
    // The lowest kept from `lo` up ends this range.
    unsigned next = ~0U;
    for (const int k : keep) {
      if (k >= 0 && static_cast<unsigned>(k) >= lo && static_cast<unsigned>(k) < next) next = static_cast<unsigned>(k);
    }
    if (next == ~0U) return gDescriptorCalls.closeRange(lo, ~0U, 0) == 0;
    if (next > lo && gDescriptorCalls.closeRange(lo, next - 1, 0) != 0) return false;
    lo = next + 1;
  }
}

}  // namespace

DescriptorCalls SystemDescriptorCalls() noexcept { return kSystemDescriptorCalls; }

void SetDescriptorCallsForTest(const DescriptorCalls& calls) noexcept { gDescriptorCalls = calls; }

void CloseOnExecFrom(int lowest) noexcept {
  if (lowest < 0) lowest = 0;
  if (gDescriptorCalls.closeRange(static_cast<unsigned>(lowest), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 know no CLOSE_RANGE_CLOEXEC: the descriptors that
  // are open, one by one, else every one the limit allows.
  if (ForEachOpenDescriptor(lowest, [](int fd) {
        (void)gDescriptorCalls.setCloseOnExec(fd);
        return false;
      })) {
    return;
  }
  const int top = DescriptorsTheLimitAllows();
  for (int fd = lowest; fd < top; ++fd) (void)gDescriptorCalls.setCloseOnExec(fd);
}

void CloseFrom(int lowest, std::initializer_list<int> keep) noexcept {
  if (lowest < 0) lowest = 0;
  if (CloseRangesExcept(lowest, keep)) return;
  // Kernels before 5.9 know no close_range: as CloseOnExecFrom does.
  const auto closeUnkept = [keep](int fd) { return !KeptDescriptor(fd, keep) && gDescriptorCalls.close(fd) == 0; };
  if (ForEachOpenDescriptor(lowest, closeUnkept)) return;
  const int top = DescriptorsTheLimitAllows();
  for (int fd = lowest; fd < top; ++fd) {
    if (!KeptDescriptor(fd, keep)) (void)gDescriptorCalls.close(fd);
  }
}

int AddCloseFrom(posix_spawn_file_actions_t& actions, int lowest) {
  return ::posix_spawn_file_actions_addclosefrom_np(&actions, lowest);
}

}  // namespace kelvane::util
