/*
 * Runs one command and collects its output, both streams in a single pipe, until the pipe closes
 * or the deadline passes. The steps follow a fixed order: create the pipe, spawn, close the
 * parent's write end, read, kill on time-out, then reap. Failures are returned in the err member,
 * with the output read so far kept beside them.
 */
#include "pkg/sysinfo/common/common.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "pkg/util/child_fds.h"
#include "pkg/util/strfmt.h"

extern char** environ;

namespace kelvane::sysinfo::common {

const util::Error& ErrTimeout() {
  static const util::Error e("Command timed out.");
  return e;
}

CommandResult CombinedOutputTimeout(const std::string& name, const std::vector<std::string>& args,
                                    std::chrono::milliseconds timeout) {
  constexpr size_t kMaxOutput = 1 << 20;
  CommandResult r;
  int fds[2];
  // O_CLOEXEC keeps both ends out of other programs started meanwhile; the dup2 copies on 1 and 2
  // do not carry the flag, so the command keeps those.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.err = util::Errorf("pipe: %s", std::strerror(errno));
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = util::AddCloseFrom(fa, 3);
  if (rc == 0) rc = ::posix_spawnp(&pid, name.c_str(), &fa, nullptr, argv.data(), environ);
  // The parent's copy of the write end must go as well: while it is open, read never reports the
  // end of output.
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    r.err = util::Errorf("exec: \"%s\": %s", name, std::strerror(rc));
    return r;
  }
  bool timedOut = false;
  // One deadline covers all reads, so a command that keeps writing cannot extend its time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      timedOut = true;
      break;
    }
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // every writer closed its end
    // Past the cap, data is still read and dropped, so the command does not block on a full pipe.
    if (r.output.size() < kMaxOutput)
      r.output.append(buf, std::min(static_cast<size_t>(got), kMaxOutput - r.output.size()));
  }
  ::close(fds[0]);
  // Killing comes before waitpid: until the child is reaped, its pid cannot be reused for another
  // process.
  if (timedOut && ::kill(pid, SIGKILL) != 0) {
    r.err = util::Errorf("FATAL error killing process: %s", std::strerror(errno));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (timedOut) {
    if (!r.err) r.err = ErrTimeout();
    return r;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    r.err = util::Errorf("exit status %d", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    r.err = util::Errorf("signal: %s", ::strsignal(WTERMSIG(status)));
  }
  return r;
}

}  // namespace kelvane::sysinfo::common
