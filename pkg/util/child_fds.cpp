#include "pkg/util/child_fds.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kelvane::util {

void CloseOnExecFrom(int lowest) noexcept {
  if (lowest < 0) lowest = 0;
  if (::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 know no CLOSE_RANGE_CLOEXEC: every descriptor the
  // limit allows, one by one.
  rlimit lim{};
  int top = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur > 0) {
    top = lim.rlim_cur > static_cast<rlim_t>(1 << 20) ? 1 << 20 : static_cast<int>(lim.rlim_cur);
  }
  for (int fd = lowest; fd < top; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

int AddCloseFrom(posix_spawn_file_actions_t& actions, int lowest) {
  return ::posix_spawn_file_actions_addclosefrom_np(&actions, lowest);
}

}  // namespace kelvane::util
