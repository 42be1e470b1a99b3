#include "pkg/secrets/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "pkg/util/child_fds.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/winutil/security.h"

extern char** environ;

namespace kelvane::secrets {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// Closes an fd once.
void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A descriptor moved above the standard ones, close-on-exec, so the
// child's dup2 onto 0, 1 and 2 never clobbers another of our pipe ends.
int AboveStd(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool MakePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  fds[0] = AboveStd(fds[0]);
  fds[1] = AboveStd(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    CloseFd(fds[0]);
    CloseFd(fds[1]);
    return false;
  }
  return true;
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

std::string SignalName(int sig) {
  const char* name = ::strsignal(sig);
  std::string text = name ? name : util::Sprintf("signal %d", sig);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Blocks SIGPIPE on the calling thread while the request is written to a
// command that may have quit without reading it, and drops a SIGPIPE
// raised meanwhile before restoring the mask.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
    wasBlocked_ = sigismember(&old_, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (wasBlocked_) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    timespec zero{0, 0};
    // Every SIGPIPE the command's pipes raised, taken before the mask goes
    // back; a signal taken meanwhile (EINTR) is no end of them.
    for (;;) {
      const int sig = ::sigtimedwait(&set, nullptr, &zero);
      if (sig != SIGPIPE && !(sig < 0 && errno == EINTR)) break;
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_{};
  bool wasBlocked_ = false;
};

using Clock = std::chrono::steady_clock;

// The argument vector of the child, built before the fork: after it, the
// child makes only async-signal-safe calls.
class ChildArgv {
 public:
  ChildArgv(const std::string& argv0, const std::vector<std::string>& args) {
    texts_.reserve(args.size() + 1);
    texts_.push_back(argv0);
    texts_.insert(texts_.end(), args.begin(), args.end());
    for (auto& a : texts_) pointers_.push_back(a.data());
    pointers_.push_back(nullptr);
  }
  ChildArgv(const ChildArgv&) = delete;
  ChildArgv& operator=(const ChildArgv&) = delete;

  char* const* data() const { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;  // into texts_, then nullptr
};

// The child's standard input, output and error, and the status pipe
// through which it reports a failed start ([0] reads, [1] writes).
struct ChildPipes {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int status[2] = {-1, -1};

  ChildPipes() = default;
  ChildPipes(const ChildPipes&) = delete;
  ChildPipes& operator=(const ChildPipes&) = delete;
  ~ChildPipes() { CloseAll(); }

  bool Open() { return MakePipe(in) && MakePipe(out) && MakePipe(err) && MakePipe(status); }
  // The ends the child uses, once it has its copies.
  void CloseChildEnds() {
    CloseFd(in[0]);
    CloseFd(out[1]);
    CloseFd(err[1]);
    CloseFd(status[1]);
  }
  void CloseAll() {
    for (int* p : {in, out, err, status}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  }
};

// The child after the fork: a process group of its own, no blocked
// signals, the pipes as its standard descriptors, then the executable. A
// failed start writes its errno into the status pipe.
[[noreturn]] void ExecChild(int execFd, char* const* argv, const ChildPipes& pipes) {
  ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  if (::dup2(pipes.in[0], 0) < 0 || ::dup2(pipes.out[1], 1) < 0 || ::dup2(pipes.err[1], 2) < 0) {
    int e = errno;
    (void)!::write(pipes.status[1], &e, sizeof e);
    ::_exit(127);
  }
  // Nothing of the agent's but the executable: a script's interpreter
  // opens the file through /proc/self/fd, so that descriptor must survive
  // the exec.
  util::CloseOnExecFrom(3);
  ::fcntl(execFd, F_SETFD, 0);
  ::fexecve(execFd, argv, environ);
  int e = errno;
  (void)!::write(pipes.status[1], &e, sizeof e);
  ::_exit(127);
}

// The descriptors one poll waits on, and where each stands in `fds`
// (-1: not polled).
struct PollSet {
  std::array<pollfd, 4> fds{};
  nfds_t count = 0;
  int in = -1, out = -1, err = -1, pid = -1;
  int waitMs = 0;

  int Add(int fd, short events) {
    fds[count] = {fd, events, 0};
    return static_cast<int>(count++);
  }
  bool Ready(int idx) const { return idx >= 0 && fds[idx].revents != 0; }
};

// The parent's side of one run of the command, from its pipes to its
// reaped process; each step records in the result why the run ended.
class CommandRun {
 public:
  CommandRun(std::string_view input, util::Duration timeout, int64_t output_max)
      : start_(Clock::now()), deadline_(start_ + timeout), input_(input), outBuf_(output_max), errBuf_(output_max) {}
  CommandRun(const CommandRun&) = delete;
  CommandRun& operator=(const CommandRun&) = delete;

  // False, with "could not create pipes: ...", when one cannot be made.
  bool OpenPipes() {
    if (pipes_.Open()) return true;
    int e = errno;
    pipes_.CloseAll();
    result_.error = util::Errorf("could not create pipes: %s", ErrnoText(e));
    return false;
  }

  // Forks the child, which runs the executable; false, with
  // "fork/exec <path>: ...", when the fork fails.
  bool Spawn(const OpenedExecutable& exe, const ChildArgv& argv) {
    const int execFd = exe.fd();
    pid_ = ::fork();
    if (pid_ < 0) {
      int e = errno;
      pipes_.CloseAll();
      result_.error = util::Errorf("fork/exec %s: %s", exe.path(), ErrnoText(e));
      return false;
    }
    if (pid_ == 0) ExecChild(execFd, argv.data(), pipes_);
    ::setpgid(pid_, pid_);  // also done by the child; whichever runs first wins the race
    pipes_.CloseChildEnds();
    return true;
  }

  // Waits until the child has run the executable; false, with
  // "fork/exec <path>: ..." and the child reaped, when it could not.
  bool AwaitExec(const std::string& path) {
    const int execErrno = ReadExecErrno();
    if (execErrno == 0) return true;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    pipes_.CloseAll();
    result_.error = util::Errorf("fork/exec %s: %s", path, ErrnoText(execErrno));
    return false;
  }

  // Writes the input and collects both outputs until the child has exited
  // and closed them, the time-out passes, an output passes its limit or
  // the wait fails; the last three mark the process group for killing.
  void Exchange() {
    SetNonBlocking(pipes_.in[1]);
    SetNonBlocking(pipes_.out[0]);
    SetNonBlocking(pipes_.err[0]);
    pidfd_ = PidfdOpen(pid_);
    if (input_.empty()) CloseFd(pipes_.in[1]);
    while (pipes_.out[0] >= 0 || pipes_.err[0] >= 0 || !exited_) {
      const auto now = Clock::now();
      if (now >= deadline_) {
        result_.timedOut = true;
        killGroup_ = true;
        return;
      }
      PollSet set = NextPollSet(now);
      if (::poll(set.fds.data(), set.count, set.waitMs) < 0) {
        if (errno == EINTR) continue;
        result_.error = util::Errorf("could not wait for the command: %s", ErrnoText(errno));
        killGroup_ = true;
        return;
      }
      if (!Serve(set)) {
        killGroup_ = true;
        return;
      }
    }
  }

  // Kills the process group of a run cut short, reaps the child and
  // closes every descriptor.
  void EndChild() {
    if (killGroup_) ::kill(-pid_, SIGKILL);
    Reap(0);
    CloseFd(pidfd_);
    pipes_.CloseAll();
  }

  // The outputs and the exit status; a non-zero status or a signal is
  // the run's error unless an earlier one, or the time-out, ended it.
  void TakeOutcome() {
    result_.stdoutText = outBuf_.buf();
    result_.stderrText = errBuf_.buf();
    if (WIFEXITED(waitStatus_)) {
      result_.exitCode = WEXITSTATUS(waitStatus_);
      if (!result_.error && !result_.timedOut && *result_.exitCode != 0) {
        result_.error = util::Errorf("exit status %d", *result_.exitCode);
      }
    } else if (WIFSIGNALED(waitStatus_) && !result_.error && !result_.timedOut) {
      result_.error = util::Errorf("signal: %s", SignalName(WTERMSIG(waitStatus_)));
    }
  }

  RunResult Finish() {
    result_.elapsed = std::chrono::duration_cast<util::Duration>(Clock::now() - start_);
    return std::move(result_);
  }

 private:
  // The child closes the status pipe by exec (close-on-exec) or writes
  // the errno of a failed start into it; 0 when it started.
  int ReadExecErrno() {
    int execErrno = 0;
    ssize_t n;
    do {
      n = ::read(pipes_.status[0], &execErrno, sizeof execErrno);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof execErrno)) execErrno = 0;
    CloseFd(pipes_.status[0]);
    return execErrno;
  }

  // The open pipes and the process, waited on until the deadline (a
  // minute at most).
  PollSet NextPollSet(Clock::time_point now) const {
    PollSet set;
    auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now) + std::chrono::milliseconds(1);
    set.waitMs = static_cast<int>(std::min<int64_t>(remaining.count(), 60'000));
    if (pipes_.in[1] >= 0) set.in = set.Add(pipes_.in[1], POLLOUT);
    if (pipes_.out[0] >= 0) set.out = set.Add(pipes_.out[0], POLLIN);
    if (pipes_.err[0] >= 0) set.err = set.Add(pipes_.err[0], POLLIN);
    if (!exited_) {
      if (pidfd_ >= 0) {
        set.pid = set.Add(pidfd_, POLLIN);
      } else {
        set.waitMs = std::min(set.waitMs, 10);  // no process descriptor: look again soon
      }
    }
    return set;
  }

  // Serves what the poll found ready; false when an output passed its
  // limit.
  bool Serve(const PollSet& set) {
    if (set.Ready(set.in)) WriteInput();
    if (set.Ready(set.out) && !Drain(pipes_.out[0], outBuf_)) return false;
    if (set.Ready(set.err) && !Drain(pipes_.err[0], errBuf_)) return false;
    if (set.Ready(set.pid)) Reap(WNOHANG);
    if (pidfd_ < 0) Reap(WNOHANG);
    return true;
  }

  // Writes as much of the input as the pipe takes; closes it once all is
  // written or the command stopped reading.
  void WriteInput() {
    int& fd = pipes_.in[1];
    while (fd >= 0 && written_ < input_.size()) {
      ssize_t n = ::write(fd, input_.data() + written_, input_.size() - written_);
      if (n > 0) {
        written_ += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        CloseFd(fd);  // the command stopped reading: the rest is dropped
      }
    }
    if (written_ >= input_.size()) CloseFd(fd);
  }

  // Reads what an output pipe holds into its sink, closing the pipe at its
  // end; false, with the sink's error kept, when the output is too long.
  bool Drain(int& fd, limitBuffer& sink) {
    while (true) {
      ssize_t n = ::read(fd, chunk_.data(), chunk_.size());
      if (n > 0) {
        if (util::Error e = sink.Write(std::string_view(chunk_.data(), static_cast<size_t>(n)))) {
          if (!result_.error) result_.error = e;
          return false;
        }
        continue;
      }
      if (n == 0) {
        CloseFd(fd);
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      CloseFd(fd);
      return true;
    }
  }

  void Reap(int flags) {
    if (exited_) return;
    pid_t r;
    do {
      r = ::waitpid(pid_, &waitStatus_, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) exited_ = true;
  }

  const Clock::time_point start_;
  const Clock::time_point deadline_;
  const std::string_view input_;
  RunResult result_;
  ChildPipes pipes_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  limitBuffer outBuf_;
  limitBuffer errBuf_;
  size_t written_ = 0;
  bool exited_ = false;
  int waitStatus_ = 0;
  bool killGroup_ = false;
  std::array<char, 64 * 1024> chunk_{};
};

}  // namespace

util::Error limitBuffer::Write(std::string_view chunk) {
  if (static_cast<int64_t>(buf_.size()) + static_cast<int64_t>(chunk.size()) > max_) {
    return util::Errorf("command output was too long: exceeded %d bytes", max_);
  }
  buf_.append(chunk);
  return {};
}

OpenedExecutable::OpenedExecutable(OpenedExecutable&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), st_(o.st_) {
  o.fd_ = -1;
}

OpenedExecutable& OpenedExecutable::operator=(OpenedExecutable&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    st_ = o.st_;
    o.fd_ = -1;
  }
  return *this;
}

OpenedExecutable::~OpenedExecutable() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::string, util::Error> LookPath(const std::string& command) {
  if (command.find('/') != std::string::npos) return command;
  const char* env_path = std::getenv("PATH");
  std::string_view dirs = env_path ? env_path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    std::string_view dir = dirs.substr(start, end - start);
    const std::string candidate = util::Sprintf("%s/%s", dir.empty() ? std::string_view(".") : dir, command);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
    start = end + 1;
  }
  return std::unexpected(util::Errorf("exec: %q: executable file not found in $PATH", command));
}

std::expected<OpenedExecutable, util::Error> OpenExecutable(const std::string& path) {
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      return std::unexpected(util::Errorf("secretBackendCommand %s does not exist", path));
    }
    return std::unexpected(util::Errorf("could not open secretBackendCommand %s: %s", path, ErrnoText(err)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(util::Errorf("could not stat secretBackendCommand %s: %s", path, ErrnoText(err)));
  }
  return OpenedExecutable(fd, path, st);
}

util::Error checkRights(const OpenedExecutable& exe, bool allow_group_exec) {
  const struct stat& st = exe.status();
  const std::string& path = exe.path();
  if (!S_ISREG(st.st_mode)) return util::Errorf("invalid executable '%s': not a regular file", path);
  // The access list of the opened file itself: nothing can be swapped in
  // between this check and the run.
  const std::string opened = "/proc/self/fd/" + std::to_string(exe.fd());
  auto sd = winutil::GetNamedSecurityInfo(opened, winutil::SE_FILE_OBJECT, winutil::DACL_SECURITY_INFORMATION);
  if (!sd || !sd->Dacl) {
    return util::Errorf("could not query ACLs for %s: %s", path, sd ? util::Error("no access list") : sd.error());
  }
  winutil::AclSizeInformation info;
  if (util::Error err = winutil::GetAclInformation(&*sd->Dacl, &info, winutil::AclSizeInformationClass)) {
    return util::Errorf("could not query ACLs for %s: %s", path, err);
  }
  // root stands for Local System, the group root for Administrators.
  const winutil::Sid localSystem = winutil::Sid::User(0);
  const winutil::Sid administrators = winutil::Sid::Group(0);
  auto user = winutil::GetSidFromUser();
  if (!user) return util::Errorf("could not get SID for current user: %s", user.error());
  const winutil::Sid group = winutil::Sid::Group(st.st_gid);
  // Read and execute only: what the agent's group may have when
  // secret_backend_command_allow_group_exec_perm is on.
  constexpr uint32_t kWriteOnly = winutil::FILE_GENERIC_WRITE & ~(winutil::FILE_GENERIC_READ | winutil::FILE_GENERIC_EXECUTE);
  bool userHasRights = false;
  for (uint32_t i = 0; i < info.AceCount; i++) {
    winutil::AccessAllowedAce ace;
    if (util::Error err = winutil::GetAce(&*sd->Dacl, i, &ace)) {
      return util::Errorf("Could not query a ACE on %s: %s", path, err);
    }
    if (ace.AceType != winutil::ACCESS_ALLOWED_ACE_TYPE) continue;
    if (ace.SidStart == *user) {
      userHasRights = true;
    } else if (ace.SidStart == localSystem || ace.SidStart == administrators) {
      // accepted
    } else if (!(allow_group_exec && ace.SidStart == group && (ace.AccessMask & kWriteOnly) == 0)) {
      return util::Errorf("Invalid executable '%s': other users/groups than LOCAL_SYSTEM, Administrators or %s have "
                          "rights on it",
                          path, user->String());
    }
  }
  if (!userHasRights) {
    return util::Errorf("'%s' user is not allowed to execute secretBackendCommand '%s'", user->String(), path);
  }
  return {};
}

RunResult RunExecutable(const OpenedExecutable& exe, const std::string& argv0, const std::vector<std::string>& args,
                        std::string_view input, util::Duration timeout, int64_t output_max) {
  CommandRun run(input, timeout, output_max);
  const ChildArgv argv(argv0, args);
  if (!run.OpenPipes()) return run.Finish();
  SigpipeGuard sigpipe_guard;
  if (!run.Spawn(exe, argv) || !run.AwaitExec(exe.path())) return run.Finish();
  run.Exchange();
  run.EndChild();
  run.TakeOutcome();
  return run.Finish();
}

}  // namespace kelvane::secrets
