// The export of one source's entries: they live in the system journal
// (syslog identifier = source name), read with `journalctl -o export`.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "pkg/util/child_fds.h"
#include "pkg/util/duration.h"
#include "pkg/util/strfmt.h"
#include "platform/eventlog/eventlog.h"
#include "platform/eventlog/evt.h"

extern char** environ;

namespace kelvane::platform::eventlog {

// Appends the command's stdout to `out`, which is not cleared and keeps what arrived even when an
// error is returned. The empty error means exit status 0 within the timeout.
util::Error RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, std::string& out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::Errorf("pipe: %s", std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 leaves close-on-exec off on the copy, so the child keeps descriptor 1 while both pipe
  // ends close on exec.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = util::AddCloseFrom(fa, 3);
  if (rc == 0) rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  // The write end is closed next whether or not the spawn worked: while the parent held it, the
  // loop below would never read an end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return util::Errorf("exec: \"%s\": %s", argv[0], std::strerror(rc));
  }
  // One deadline covers the whole run, so output that keeps trickling in does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  char buf[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n <= 0) continue;  // interrupted, or the deadline: checked above
    const ssize_t r = ::read(fds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fds[0]);
  // The kill must precede the wait, which would otherwise block until the command ended by itself.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // Checked before the status, where the SIGKILL sent above would read as an ordinary death by
  // signal.
  if (timedOut) return util::Errorf("signal: killed (the command ran longer than %v)", util::Duration(timeout));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return util::Errorf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return util::Errorf("signal: %s", std::string(strsignal(WTERMSIG(status))));
  return {};
}

std::expected<std::string, util::Error> Export(std::string_view source, std::chrono::milliseconds timeout) {
  std::string out;
  std::vector<std::string> argv = {"journalctl", "-o", "export", "--no-pager", "-q", "-t", std::string(source)};
  if (const std::string ns = JournalNamespace(); !ns.empty()) argv.push_back("--namespace=" + ns);
  if (util::Error err = RunCommand(argv, timeout, out)) {
    return std::unexpected(err);
  }
  // With -q an unknown source just prints nothing, so empty output is what tells that it has no
  // entries.
  if (out.empty()) return std::unexpected(util::Errorf("no entry of %s in the journal", source));
  return out;
}

}  // namespace kelvane::platform::eventlog
