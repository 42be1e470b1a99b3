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

#include "pkg/util/strfmt.h"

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
    was_blocked_ = sigismember(&old_, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (was_blocked_) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    timespec zero{0, 0};
    while (::sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_{};
  bool was_blocked_ = false;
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

util::Error checkRights(const OpenedExecutable& exe, bool allow_group_exec, uid_t agent_uid) {
  const struct stat& st = exe.status();
  const std::string& path = exe.path();
  if (!S_ISREG(st.st_mode)) return util::Errorf("invalid executable '%s': not a regular file", path);
  if (st.st_uid != 0 && st.st_uid != agent_uid) {
    return util::Errorf("invalid executable '%s': its owner (uid %d) is neither root nor the agent's user (uid %d)",
                        path, static_cast<int64_t>(st.st_uid), static_cast<int64_t>(agent_uid));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return util::Errorf("invalid executable '%s': group or others can write to it", path);
  }
  if ((st.st_mode & S_IRWXO) != 0) return util::Errorf("invalid executable '%s': others have rights on it", path);
  if (!allow_group_exec && (st.st_mode & S_IRWXG) != 0) {
    return util::Errorf("invalid executable '%s': its group has rights on it", path);
  }
  return {};
}

RunResult RunExecutable(const OpenedExecutable& exe, const std::string& argv0, const std::vector<std::string>& args,
                        std::string_view input, util::Duration timeout, int64_t output_max) {
  using Clock = std::chrono::steady_clock;
  RunResult result;
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  auto finish = [&]() -> RunResult {
    result.elapsed = std::chrono::duration_cast<util::Duration>(Clock::now() - start);
    return std::move(result);
  };

  // Everything the child needs is built before the fork: after it, the
  // child makes only async-signal-safe calls.
  std::vector<std::string> arg_texts;
  arg_texts.reserve(args.size() + 1);
  arg_texts.push_back(argv0);
  arg_texts.insert(arg_texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, status_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err, status_pipe}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  if (!MakePipe(in) || !MakePipe(out) || !MakePipe(err) || !MakePipe(status_pipe)) {
    int e = errno;
    close_all();
    result.error = util::Errorf("could not create pipes: %s", ErrnoText(e));
    return finish();
  }

  SigpipeGuard sigpipe_guard;
  const int exec_fd = exe.fd();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    close_all();
    result.error = util::Errorf("fork/exec %s: %s", exe.path(), ErrnoText(e));
    return finish();
  }
  if (pid == 0) {
    // Child.
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) {
      int e = errno;
      (void)!::write(status_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    // A script's interpreter opens the file through /proc/self/fd: the
    // descriptor must survive the exec.
    ::fcntl(exec_fd, F_SETFD, 0);
    ::fexecve(exec_fd, argv.data(), environ);
    int e = errno;
    (void)!::write(status_pipe[1], &e, sizeof e);
    ::_exit(127);
  }

  // Parent.
  ::setpgid(pid, pid);  // also done by the child; whichever runs first wins the race
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  CloseFd(status_pipe[1]);

  // The child closes the status pipe by exec (close-on-exec) or writes
  // the errno of a failed start into it.
  int exec_errno = 0;
  {
    ssize_t n;
    do {
      n = ::read(status_pipe[0], &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof exec_errno)) exec_errno = 0;
    CloseFd(status_pipe[0]);
  }
  if (exec_errno != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_all();
    result.error = util::Errorf("fork/exec %s: %s", exe.path(), ErrnoText(exec_errno));
    return finish();
  }

  SetNonBlocking(in[1]);
  SetNonBlocking(out[0]);
  SetNonBlocking(err[0]);
  int pidfd = PidfdOpen(pid);

  limitBuffer out_buf(output_max), err_buf(output_max);
  size_t written = 0;
  if (input.empty()) CloseFd(in[1]);
  bool exited = false;
  int wait_status = 0;
  bool kill_group = false;
  std::array<char, 64 * 1024> chunk{};

  auto reap = [&](int flags) {
    if (exited) return;
    pid_t r;
    do {
      r = ::waitpid(pid, &wait_status, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid) exited = true;
  };

  auto drain = [&](int& fd, limitBuffer& sink) -> bool {
    while (true) {
      ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n > 0) {
        if (util::Error e = sink.Write(std::string_view(chunk.data(), static_cast<size_t>(n)))) {
          if (!result.error) result.error = e;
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
  };

  while (out[0] >= 0 || err[0] >= 0 || !exited) {
    auto now = Clock::now();
    if (now >= deadline) {
      result.timed_out = true;
      kill_group = true;
      break;
    }
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    int wait_ms = static_cast<int>(std::min<int64_t>(remaining.count(), 60'000));
    std::array<pollfd, 4> fds{};
    nfds_t nfds = 0;
    int in_idx = -1, out_idx = -1, err_idx = -1, pid_idx = -1;
    if (in[1] >= 0) {
      in_idx = static_cast<int>(nfds);
      fds[nfds++] = {in[1], POLLOUT, 0};
    }
    if (out[0] >= 0) {
      out_idx = static_cast<int>(nfds);
      fds[nfds++] = {out[0], POLLIN, 0};
    }
    if (err[0] >= 0) {
      err_idx = static_cast<int>(nfds);
      fds[nfds++] = {err[0], POLLIN, 0};
    }
    if (!exited) {
      if (pidfd >= 0) {
        pid_idx = static_cast<int>(nfds);
        fds[nfds++] = {pidfd, POLLIN, 0};
      } else {
        wait_ms = std::min(wait_ms, 10);  // no process descriptor: look again soon
      }
    }
    int rc = ::poll(fds.data(), nfds, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      result.error = util::Errorf("could not wait for the command: %s", ErrnoText(errno));
      kill_group = true;
      break;
    }
    if (in_idx >= 0 && fds[in_idx].revents != 0) {
      while (in[1] >= 0 && written < input.size()) {
        ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
        if (n > 0) {
          written += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          break;
        } else {
          CloseFd(in[1]);  // the command stopped reading: the rest is dropped
        }
      }
      if (written >= input.size()) CloseFd(in[1]);
    }
    if (out_idx >= 0 && fds[out_idx].revents != 0 && !drain(out[0], out_buf)) {
      kill_group = true;
      break;
    }
    if (err_idx >= 0 && fds[err_idx].revents != 0 && !drain(err[0], err_buf)) {
      kill_group = true;
      break;
    }
    if (pid_idx >= 0 && fds[pid_idx].revents != 0) reap(WNOHANG);
    if (pidfd < 0) reap(WNOHANG);
  }

  if (kill_group) ::kill(-pid, SIGKILL);
  reap(0);
  CloseFd(pidfd);
  close_all();

  result.stdout_text = out_buf.buf();
  result.stderr_text = err_buf.buf();
  if (WIFEXITED(wait_status)) {
    result.exit_code = WEXITSTATUS(wait_status);
    if (!result.error && !result.timed_out && *result.exit_code != 0) {
      result.error = util::Errorf("exit status %d", *result.exit_code);
    }
  } else if (WIFSIGNALED(wait_status) && !result.error && !result.timed_out) {
    result.error = util::Errorf("signal: %s", SignalName(WTERMSIG(wait_status)));
  }
  return finish();
}

}  // namespace kelvane::secrets
