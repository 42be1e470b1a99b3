// The system calls behind child_fds.h, for its tests: a test replaces them
// (in a child it forked) to count them, or to play a kernel without
// close_range's CLOSE_RANGE_CLOEXEC or a host without /proc.
//
//   DescriptorCalls calls = SystemDescriptorCalls();
//   calls.closeRange = [](unsigned, unsigned, unsigned) { errno = EINVAL; return -1; };  // before 5.11
//   SetDescriptorCallsForTest(calls);
//   util::CloseOnExecFrom(3);  // walks /proc/self/fd
#pragma once

#include <cstddef>

namespace kelvane::util {

// Each as the system call of its name (a result below 0 with errno set on
// an error); nothing else may be called between fork and exec.
struct DescriptorCalls {
  int (*closeRange)(unsigned first, unsigned last, unsigned flags);
  int (*open)(const char* path, int flags);
  long (*getdents64)(int fd, void* buf, size_t len);
  int (*setCloseOnExec)(int fd);  // fcntl(fd, F_SETFD, FD_CLOEXEC)
  int (*close)(int fd);
};

[[nodiscard]] DescriptorCalls SystemDescriptorCalls() noexcept;

// The calls CloseOnExecFrom and CloseFrom make from now on, in this
// process.
void SetDescriptorCallsForTest(const DescriptorCalls& calls) noexcept;

}  // namespace kelvane::util
