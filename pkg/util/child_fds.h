// What a child process inherits: its standard streams and what it is given,
// never the parent's other descriptors (a listener among them would keep the
// parent's port bound after the parent is gone).
//
// A child made by fork calls CloseOnExecFrom after it has set up its
// standard streams and before it execs; a descriptor it is given on purpose
// is cleared of FD_CLOEXEC after the call. A posix_spawn gets the same
// through its file actions (AddCloseFrom, after the actions that set up its
// standard streams). A child that closes its descriptors itself, keeping a
// few (a supervisor's pipes), calls CloseFrom.
//
// Without close_range (Linux 5.9; its CLOSE_RANGE_CLOEXEC, 5.11) both walk
// the descriptors that are open (/proc/self/fd), and only where that cannot
// be read every descriptor the limit allows.
//
//   const pid_t pid = ::fork();
//   if (pid == 0) {
//     ::dup2(outPipe[1], 1);
//     util::CloseOnExecFrom(3);
//     ::execve(path, argv, envp);
//     ...
//   }
//
//   util::CloseFrom(3, {pidPipe[1], execPipe[1]});  // a supervisor keeps its two pipes
//
//   posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
//   int rc = util::AddCloseFrom(fa, 3);
//   if (rc == 0) rc = ::posix_spawnp(&pid, file, &fa, nullptr, argv, envp);
#pragma once

#include <spawn.h>

#include <initializer_list>

namespace kelvane::util {

// Marks every descriptor from `lowest` up close-on-exec; they stay open
// until the exec (a pipe that reports a failed exec still works). System
// calls only: safe between fork and exec in a child of a threaded process.
void CloseOnExecFrom(int lowest) noexcept;

// Closes every descriptor from `lowest` up but those in `keep`. System
// calls only, as CloseOnExecFrom.
void CloseFrom(int lowest, std::initializer_list<int> keep = {}) noexcept;

// Adds to `actions` the close, in the child, of every descriptor from
// `lowest` up. 0, or the error number (as posix_spawn's own result is).
[[nodiscard]] int AddCloseFrom(posix_spawn_file_actions_t& actions, int lowest);

}  // namespace kelvane::util
