// Waits on descriptors and children that a signal does not cut short. A
// handler installed without SA_RESTART (the stack dump's, which reaches
// every thread) makes poll(2) and waitpid(2) fail with EINTR; these take
// the wait up again at once with the time that is left, so that an EINTR
// is never read as a time-out, an end or an error.
//
//   pollfd p{fd, POLLIN, 0};
//   const int n = util::PollFor(&p, 1, std::chrono::seconds(5));
//   if (n == 0) return TimedOut();
//   if (n < 0) return Failed(errno);
//
//   int status = 0;
//   (void)util::WaitPid(pid, &status, 0);
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>

namespace kelvane::util {

// poll(2) until a descriptor is ready or `deadline` has passed: poll's
// count, 0 once the deadline has passed (a deadline already passed still
// looks once), or -1 with errno for an error other than EINTR.
int PollUntil(pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point deadline);

// The same for a wait of `timeout` from now; a negative one waits until a
// descriptor is ready.
int PollFor(pollfd* fds, nfds_t count, std::chrono::milliseconds timeout);

// waitpid(2), called again after EINTR.
pid_t WaitPid(pid_t pid, int* status, int options);

}  // namespace kelvane::util
