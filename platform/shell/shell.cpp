#include "platform/shell/shell.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include "pkg/util/child_fds.h"
#include "pkg/util/poll.h"
#include "pkg/util/strfmt.h"

namespace kelvane::platform::shell {
namespace {

struct CStrings {
  std::vector<std::string> own;
  std::vector<char*> ptrs;
  char** data() {
    ptrs.clear();
    for (auto& s : own) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
    return ptrs.data();
  }
};

bool WriteAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads one int, or nothing (end of file): true when one came.
bool ReadInt(int fd, int* v) {
  size_t got = 0;
  char* c = reinterpret_cast<char*>(v);
  while (got < sizeof *v) {
    const ssize_t r = ::read(fd, c + got, sizeof *v - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

std::string Comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

}  // namespace

std::string LookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string full = dir + "/" + name;
    struct stat st{};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

long InvokingUser() {
  for (const char* var : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == '\0') continue;
    char* end = nullptr;
    errno = 0;
    const long uid = std::strtol(v, &end, 10);
    if (errno == 0 && end != nullptr && *end == '\0' && uid >= 0) return uid;
  }
  return -1;
}

Elevation::Elevation(Elevation&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      ownName_(std::move(o.ownName_)),
      deadline_(o.deadline_),
      answer_(std::move(o.answer_)) {}

Elevation::~Elevation() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::optional<util::Error> Elevation::Check() {
  if (answer_) return answer_;
  int status = 0;
  const pid_t w = ::waitpid(pid_, &status, WNOHANG);
  if (w == pid_) {
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Authorized, and the program has already run to a good end.
    if (code == 0) {
      answer_ = util::Error();
    } else if (code == 126) {
      answer_ = util::Error("pkexec: the request was refused (exit status 126)");
    } else if (code == 127) {
      answer_ = util::Error("pkexec: not authorized, or the program could not be run (exit status 127)");
    } else {
      answer_ = util::Errorf("pkexec ended with exit status %d", code);
    }
  } else if (w < 0 && errno != EINTR) {
    answer_ = util::Errorf("waitpid %d: %s", static_cast<long>(pid_), std::strerror(errno));
  } else if (const std::string comm = Comm(pid_); !comm.empty() && comm != ownName_) {
    // Authorized: pkexec has become the program.
    answer_ = util::Error();
  } else if (std::chrono::steady_clock::now() >= deadline_) {
    // Ours to end: its real user is ours, whatever rights it runs with.
    ::kill(pid_, SIGKILL);
    (void)util::WaitPid(pid_, nullptr, 0);
    answer_ = util::Error("pkexec gave no answer in time");
  }
  if (answer_ && pidfd_ >= 0) {
    ::close(pidfd_);
    pidfd_ = -1;
  }
  return answer_;
}

std::expected<Elevation, util::Error> RunAsAdmin(const std::string& exe, const std::vector<std::string>& args,
                                                 std::chrono::milliseconds limit) {
  const std::string pkexec = LookPath("pkexec");
  if (pkexec.empty()) return std::unexpected(util::Error("pkexec not found in PATH"));
  CStrings argv;
  argv.own = {pkexec, "env"};
  for (const char* var : {"DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR"}) {
    if (const char* v = std::getenv(var); v != nullptr && *v != '\0') argv.own.push_back(std::string(var) + "=" + v);
  }
  argv.own.push_back(exe);
  argv.own.insert(argv.own.end(), args.begin(), args.end());
  char** av = argv.data();

  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return std::unexpected(util::Errorf("pipe: %s", std::strerror(errno)));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(exec_pipe[0]);
    ::close(exec_pipe[1]);
    return std::unexpected(util::Errorf("fork: %s", std::strerror(e)));
  }
  if (pid == 0) {
    ::close(exec_pipe[0]);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    util::CloseOnExecFrom(3);  // the caller's descriptors stay behind
    ::execv(av[0], av);
    const int e = errno;
    WriteAll(exec_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(exec_pipe[1]);
  int exec_errno = 0;
  const bool exec_failed = ReadInt(exec_pipe[0], &exec_errno);
  ::close(exec_pipe[0]);
  if (exec_failed) {
    (void)util::WaitPid(pid, nullptr, 0);
    return std::unexpected(util::Errorf("fork/exec %s: %s", pkexec, std::strerror(exec_errno)));
  }
  Elevation e;
  e.pid_ = pid;
  // Readable once pkexec ends (close-on-exec as made); without one (older
  // kernels) the checks alone tell.
  e.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  e.ownName_ = pkexec.substr(pkexec.rfind('/') + 1).substr(0, 15);
  e.deadline_ = std::chrono::steady_clock::now() + limit;
  return e;
}

util::Error Spawn(const std::vector<std::string>& args, long as_uid) {
  if (args.empty()) return util::Error("no program to start");
  const std::string path = LookPath(args[0]);
  if (path.empty()) return util::Errorf("exec: %q: executable file not found in $PATH", args[0]);
  CStrings argv;
  argv.own = args;
  argv.own[0] = path;
  char** av = argv.data();

  // Everything the children use is prepared here: after fork only system
  // calls run.
  CStrings envp;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  if (as_uid >= 0) {
    uid = static_cast<uid_t>(as_uid);
    std::vector<char> buf(16384);
    struct passwd pw{};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      return util::Errorf("unknown user %d", as_uid);
    }
    gid = pw.pw_gid;
    int n = 64;
    groups.resize(static_cast<size_t>(n));
    if (::getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<size_t>(n));
      if (::getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) return util::Errorf("groups of user %d", as_uid);
    }
    groups.resize(static_cast<size_t>(n));
    const std::string home = pw.pw_dir, name = pw.pw_name;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view v(*e);
      if (v.starts_with("HOME=") || v.starts_with("USER=") || v.starts_with("LOGNAME=")) continue;
      envp.own.emplace_back(v);
    }
    envp.own.push_back("HOME=" + home);
    envp.own.push_back("USER=" + name);
    envp.own.push_back("LOGNAME=" + name);
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) envp.own.emplace_back(*e);
  }
  char** ev = envp.data();

  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return util::Errorf("pipe: %s", std::strerror(errno));
  const pid_t first = ::fork();
  if (first < 0) {
    const int e = errno;
    ::close(exec_pipe[0]);
    ::close(exec_pipe[1]);
    return util::Errorf("fork: %s", std::strerror(e));
  }
  if (first == 0) {
    // The intermediate leaves at once: the program is no child of ours.
    ::setsid();
    const pid_t second = ::fork();
    if (second != 0) ::_exit(second < 0 ? 1 : 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    int e = 0;
    if (as_uid >= 0) {
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) e = errno;
    }
    if (e == 0) {
      util::CloseOnExecFrom(3);  // the caller's descriptors stay behind
      ::execve(av[0], av, ev);
      e = errno;
    }
    WriteAll(exec_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(exec_pipe[1]);
  (void)util::WaitPid(first, nullptr, 0);
  int exec_errno = 0;
  const bool failed = ReadInt(exec_pipe[0], &exec_errno);
  ::close(exec_pipe[0]);
  if (failed) {
    return util::Errorf("%s %s: %s", as_uid >= 0 ? "start as user " + std::to_string(as_uid) : std::string("start"),
                        path, std::strerror(exec_errno));
  }
  return {};
}

}  // namespace kelvane::platform::shell
