#include "pkg/util/poll.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace kelvane::util {

int PollUntil(pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounded up: a wait rounded down ends just before the deadline and
    // would be taken for it.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    const int n = ::poll(fds, count, ms);
    if (n >= 0 || errno != EINTR) return n;
    if (ms == 0) return 0;
  }
}

int PollFor(pollfd* fds, nfds_t count, std::chrono::milliseconds timeout) {
  if (timeout.count() >= 0) {
    // Past poll's own range (24 days) the deadline would overflow the clock.
    const auto bounded = std::min(timeout, std::chrono::milliseconds(INT_MAX));
    return PollUntil(fds, count, std::chrono::steady_clock::now() + bounded);
  }
  for (;;) {
    const int n = ::poll(fds, count, -1);
    if (n >= 0 || errno != EINTR) return n;
  }
}

pid_t WaitPid(pid_t pid, int* status, int options) {
  for (;;) {
    const pid_t r = ::waitpid(pid, status, options);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace kelvane::util
