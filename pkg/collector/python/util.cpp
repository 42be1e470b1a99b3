// The agent utility callbacks: the scripts' log lines, the agent's
// version and process ID, and commands run for a script.
//
// A command runs in a process group of its own, under a time limit
// (kSubprocessTimeLimit) after which the whole group is killed and the
// script gets an error that says so. Without an environment of its own it
// inherits the agent's, less the agent's settings variables (KEL_*, ZR_*),
// which carry the API key. TerminateRunningProcesses kills the process
// groups of every command still running.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "pkg/collector/python/callbacks.h"
#include "pkg/collector/python/python_impl.h"
#include "pkg/util/child_fds.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"
#include "pkg/version/version.h"

extern char** environ;

namespace kelvane::collector::python {
namespace {

util::Mutex subprocessMu;
// Process group IDs of the commands running now.
std::set<pid_t> runningGroups GUARDED_BY(subprocessMu);
std::chrono::milliseconds timeLimitForTest GUARDED_BY(subprocessMu){0};

std::chrono::milliseconds TimeLimit() {
  util::MutexLock lock(subprocessMu);
  if (timeLimitForTest.count() > 0) return timeLimitForTest;
  return std::chrono::duration_cast<std::chrono::milliseconds>(kSubprocessTimeLimit);
}

bool IsAgentSetting(const char* entry) {
  return std::strncmp(entry, "KEL_", 4) == 0 || std::strncmp(entry, "ZR_", 3) == 0;
}

// The environment a command gets: `given` when it has entries, else the
// agent's without its settings variables.
std::vector<std::string> CommandEnvironment(const std::vector<std::string>& given) {
  if (!given.empty()) return given;
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    if (!IsAgentSetting(*e)) env.emplace_back(*e);
  }
  return env;
}

std::vector<char*> CArray(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

void CloseFd(int& fd) {
  if (fd >= 0) (void)close(fd);
  fd = -1;
}

struct Outcome {
  std::string out, err;
  int32_t exitCode = 0;
  bool started = false;
  bool timedOut = false;
  std::string error;
};

// Reads both pipes to their end; past `deadline` kills the group once.
void Drain(pid_t pgid, int outFd, int errFd, std::chrono::steady_clock::time_point deadline, Outcome& o) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  char buf[8192];
  int open = 2;
  while (open > 0) {
    int waitMs = -1;
    if (!o.timedOut) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        o.timedOut = true;
        (void)kill(-pgid, SIGKILL);
        continue;
      }
      waitMs = static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
    }
    int n = poll(fds, 2, waitMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // read errors end the reading; what was read is kept
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t r = read(fds[i].fd, buf, sizeof(buf));
      if (r > 0) {
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        open--;
      }
    }
  }
}

// Runs `args` with `env` in a new process group and collects its output.
Outcome Run(std::vector<std::string> args, std::vector<std::string> env) {
  Outcome o;
  std::vector<char*> argv = CArray(args);
  std::vector<char*> envp = CArray(env);
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, execPipe[2] = {-1, -1};
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    o.error = "internal error creating stdout pipe: " + std::string(std::strerror(errno));
    return o;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    o.error = "internal error creating stderr pipe: " + std::string(std::strerror(errno));
    CloseFd(outPipe[0]);
    CloseFd(outPipe[1]);
    return o;
  }
  // Closed by a successful exec; carries the errno of a failed one.
  if (pipe2(execPipe, O_CLOEXEC) != 0) {
    o.error = "internal error creating the start pipe: " + std::string(std::strerror(errno));
    for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) CloseFd(*fd);
    return o;
  }
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);

  // Held from before the fork until the group is in the set: a terminate
  // that comes once the command may have run anything finds it.
  util::MutexLock registering(subprocessMu);
  // Between fork and exec only async-signal-safe calls.
  pid_t pid = fork();
  if (pid == 0) {
    (void)setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    if (devNull >= 0) (void)dup2(devNull, 0);
    (void)dup2(outPipe[1], 1);
    (void)dup2(errPipe[1], 2);
    util::CloseOnExecFrom(3);  // none of the agent's sockets and files
    execvpe(argv[0], argv.data(), envp.data());
    int e = errno;
    (void)!write(execPipe[1], &e, sizeof(e));
    _exit(127);
  }
  if (pid > 0) {
    // Both sides set the group so that a kill right after the fork finds it.
    (void)setpgid(pid, pid);
    runningGroups.insert(pid);
  }
  registering.Unlock();
  CloseFd(outPipe[1]);
  CloseFd(errPipe[1]);
  CloseFd(execPipe[1]);
  if (devNull >= 0) (void)close(devNull);
  if (pid < 0) {
    o.error = "could not start the command: " + std::string(std::strerror(errno));
    for (int* fd : {&outPipe[0], &errPipe[0], &execPipe[0]}) CloseFd(*fd);
    return o;
  }
  int execErr = 0;
  ssize_t got;
  do {
    got = read(execPipe[0], &execErr, sizeof(execErr));
  } while (got < 0 && errno == EINTR);
  CloseFd(execPipe[0]);
  o.started = got == 0;
  if (o.started) Drain(pid, outPipe[0], errPipe[0], std::chrono::steady_clock::now() + TimeLimit(), o);
  CloseFd(outPipe[0]);
  CloseFd(errPipe[0]);

  // Out of the set before the reap: once reaped, the group ID may be
  // handed to another process.
  {
    util::MutexLock lock(subprocessMu);
    runningGroups.erase(pid);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (!o.started) {
    // A command that cannot be started: no output, code 0, no error.
    log::Debugf("could not start %s: %s", args[0], std::string(std::strerror(execErr)));
    return Outcome{};
  }
  if (WIFEXITED(status)) {
    o.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    o.exitCode = -1;
  }
  if (o.timedOut) {
    o.error = "command timed out after " + std::to_string(TimeLimit().count()) +
              " ms and its process group was killed: " + args[0];
  }
  return o;
}

}  // namespace

void LogMessage(char* message, int level) {
  std::string text = message ? message : "";
  switch (level) {
    case 50:
      (void)log::Criticalf("%s", text);
      break;
    case 40:
      (void)log::Errorf("%s", text);
      break;
    case 30:
      (void)log::Warnf("%s", text);
      break;
    case 10:
      log::Debugf("%s", text);
      break;
    case 7:
      log::Tracef("%s", text);
      break;
    default:
      log::Infof("%s", text);
      break;
  }
}

void GetVersion(char** out) {
  auto v = version::Agent();
  if (!v) return;
  *out = TrackedCString(std::to_string(v->Major) + "." + std::to_string(v->Minor) + "." + std::to_string(v->Patch));
}

void GetPid(char** out) { *out = TrackedCString(std::to_string(getpid())); }

void GetSubprocessOutput(char** argv, char** env, char** stdoutText, char** stderrText, int32_t* exitCode,
                         char** error) {
  std::vector<std::string> args = cStringArrayToSlice(argv);
  if (args.empty()) return;
  Outcome o = Run(std::move(args), CommandEnvironment(cStringArrayToSlice(env)));
  if (!o.error.empty() && !o.started) {
    *error = TrackedCString(o.error);
    return;
  }
  *stdoutText = TrackedCString(o.out);
  *stderrText = TrackedCString(o.err);
  *exitCode = o.exitCode;
  if (!o.error.empty()) *error = TrackedCString(o.error);
}

void TerminateRunningProcesses() {
  log::Infof("Canceling all running python subprocesses");
  util::MutexLock lock(subprocessMu);
  for (pid_t pgid : runningGroups) (void)kill(-pgid, SIGKILL);
}

void SetSubprocessTimeLimitForTest(std::chrono::milliseconds limit) {
  util::MutexLock lock(subprocessMu);
  timeLimitForTest = limit;
}

}  // namespace kelvane::collector::python
