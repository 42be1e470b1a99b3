#include "platform/service/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "pkg/util/child_fds.h"
#include "pkg/util/poll.h"
#include "pkg/util/process_alive.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::platform::service {
namespace {

namespace fs = std::filesystem;

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 256 || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\0' || c == '\n') return false;
  }
  return true;
}

using util::ProcessAlive;

// Writes all of `len` bytes with raw system calls (safe after fork).
void WriteAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

bool ReadAll(int fd, void* data, size_t len) {
  char* p = static_cast<char*>(data);
  while (len > 0) {
    const ssize_t n = ::read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// The supervisor holds a lock on its service's "lock" file from before the
// program starts until after it has reaped it and removed its pid file: a
// lock on the open file (shared by the processes that inherit it, let go
// when the last of them closes it), so that it ends with the supervisor
// however that ends.
int TakeSupervisorLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lk) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Whether a supervisor holds the lock, asked without taking it.
bool SupervisorRuns(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_OFD_GETLK, &lk) == 0 && lk.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

}  // namespace

// ---- Signals -----------------------------------------------------------------

void BlockStopSignals() {
  sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

SignalNotifier::SignalNotifier(util::Chan<int>& out) : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = util::StartThread("signal-watch", [this, &out] {
    const sigset_t set = StopSignals();
    const int sfd = wake_ >= 0 ? ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK) : -1;
    if (sfd < 0) {
      // No descriptors to wait on: a short wait keeps Stop prompt.
      while (!stop_.load(std::memory_order_acquire)) {
        timespec ts{0, 100 * 1000 * 1000};
        const int sig = ::sigtimedwait(&set, nullptr, &ts);
        if (sig > 0) out.TrySend(sig);
      }
      return;
    }
    pollfd fds[2] = {{sfd, POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!stop_.load(std::memory_order_acquire)) {
      if (::poll(fds, 2, -1) < 0) continue;  // interrupted
      signalfd_siginfo info{};
      while (::read(sfd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        out.TrySend(static_cast<int>(info.ssi_signo));
      }
    }
    ::close(sfd);
  });
}

SignalNotifier::~SignalNotifier() {
  Stop();
  if (wake_ >= 0) ::close(wake_);
}

void SignalNotifier::Stop() {
  stop_.store(true, std::memory_order_release);
  if (wake_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof(one));
  }
  if (thread_.joinable()) thread_.join();
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return ::strsignal(sig);
  }
}

// ---- Notifications -----------------------------------------------------------

util::Error NotifySocket(std::string_view socket_path, std::string_view state) {
  if (socket_path.empty()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(addr.sun_path)) return util::Error("notify socket path too long");
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size());
  if (addr.sun_path[0] == '@') {
    addr.sun_path[0] = '\0';  // abstract name
  } else {
    ++len;  // with its terminating zero
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::Errorf("notify: %s", std::strerror(errno));
  const ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  const int e = errno;
  ::close(fd);
  if (n < 0) return util::Errorf("notify: %s", std::strerror(e));
  return {};
}

util::Error Notify(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr) return {};
  return NotifySocket(path, state);
}

namespace {

// What Service::Start tells the program it starts, read once.
struct StartMark {
  std::string name;
  std::string stopFile;
};

const StartMark& Mark() {
  static const StartMark mark = [] {
    StartMark m;
    if (const char* v = std::getenv(kServiceStartVar)) m.name = v;
    if (const char* v = std::getenv(kServiceStopFileVar)) m.stopFile = v;
    ::unsetenv(kServiceStartVar);
    ::unsetenv(kServiceStopFileVar);
    return m;
  }();
  return mark;
}

// Reads the decimal process ID a small file holds: nullopt without the
// file, 0 for one that holds no process ID. Raw system calls (the
// supervisor uses it after fork).
std::optional<long> ReadPidFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[32];
  size_t n = 0;
  while (n < sizeof text) {
    const ssize_t r = ::read(fd, text + n, sizeof text - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  ::close(fd);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ')) --n;
  if (n == 0 || n >= 20) return 0;
  long value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

const std::string& ServiceStartMark() { return Mark().name; }

void ReportStopTaken() {
  const StartMark& mark = Mark();
  if (mark.name.empty() || mark.stopFile.empty()) return;
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return;
  // Whole or not at all: written aside, then renamed.
  const std::string tmp = mark.stopFile + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = std::to_string(::getpid());
  WriteAll(fd, text.data(), text.size());
  ::close(fd);
  ::rename(tmp.c_str(), mark.stopFile.c_str());
}

bool IsInteractive() {
  // Started by Service::Start: the service, whatever its standard streams.
  if (!ServiceStartMark().empty()) return false;
  // A service manager starts its services without a terminal and marks
  // them in the environment; a terminal means a user, whatever else is set.
  if (::isatty(STDIN_FILENO) || ::isatty(STDOUT_FILENO)) return true;
  return std::getenv("INVOCATION_ID") == nullptr && std::getenv("NOTIFY_SOCKET") == nullptr;
}

// ---- Service host --------------------------------------------------------------

util::Error RunWith(std::string_view name, Handler& handler, util::Chan<int>& signals,
                    const std::function<void(std::string_view)>& notify, const std::vector<std::string>& args) {
  util::Chan<ChangeRequest> requests(8);
  util::Chan<Status> changes(8);
  std::atomic<bool> done{false};
  Status current;
  current.state = State::StartPending;
  std::thread exec = util::StartThread("service-exec", [&] {
    std::vector<std::string> exec_args{std::string(name)};
    exec_args.insert(exec_args.end(), args.begin(), args.end());
    handler.Execute(exec_args, requests, changes);
    done.store(true, std::memory_order_release);
    changes.Close();
  });
  bool stopped = false;
  while (!stopped) {
    util::Select()
        .Recv(changes,
              [&](std::optional<Status> s) {
                if (!s) {
                  stopped = true;
                  return;
                }
                current = *s;
                switch (s->state) {
                  case State::Running:
                    notify("READY=1\nSTATUS=running");
                    break;
                  case State::StopPending:
                    ReportStopTaken();
                    notify("STOPPING=1");
                    break;
                  case State::Stopped:
                    notify("STATUS=stopped");
                    break;
                  default:
                    break;
                }
              })
        .Recv(signals,
              [&](std::optional<int> sig) {
                if (!sig) return;
                // SIGTERM is the service manager's stop; an interrupt on a
                // console counts the same. The handler stops on it, so the
                // service is stopping from here on.
                ReportStopTaken();
                requests.TrySend(ChangeRequest{kControlStop, current});
              })
        .Wait();
  }
  exec.join();
  return {};
}

util::Error Run(std::string_view name, Handler& handler, const std::vector<std::string>& args) {
  BlockStopSignals();
  util::Chan<int> signals(1);
  SignalNotifier notifier(signals);
  // Best effort, as the notes are: this layer has no log to report a failed
  // one to, and a service manager that misses READY says so itself.
  util::Error err = RunWith(
      name, handler, signals, [](std::string_view state) { (void)Notify(state); }, args);
  notifier.Stop();
  return err;
}

// ---- Service control -------------------------------------------------------------

std::string DefaultRoot() {
  // The service table belongs to the platform layer, like the registry.
  if (const char* root = std::getenv("KELVANE_SERVICE_ROOT"); root != nullptr && *root != '\0') return root;
  return "/var/lib/kelvane/services";
}

std::expected<Manager, util::Error> Manager::Connect(std::string root) {
  if (root.empty()) root = DefaultRoot();
  // The table folder is made by the first installation, not by a lookup.
  return Manager(std::move(root));
}

namespace {
util::Error NotInstalled(std::string_view name, const fs::path& conf) {
  return util::Errorf("the service \"%s\" %s (no %s)", name, kErrServiceNotInstalled, conf.string());
}

// Whether the file is there; a table this process may not read counts as
// no file (the operations' callers get an error, never an exception).
bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}
}  // namespace

std::expected<Service, util::Error> Manager::OpenService(std::string_view name) const {
  if (!ValidName(name)) return std::unexpected(util::Error("The specified service name is invalid."));
  const fs::path conf = fs::path(root_) / std::string(name) / "service.conf";
  std::error_code ec;
  if (!fs::exists(conf, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(util::Errorf("open service %s: %s: %s", name, conf.string(), ec.message()));
    }
    return std::unexpected(NotInstalled(name, conf));
  }
  return Service(root_, std::string(name));
}

std::expected<Service, util::Error> Manager::CreateService(std::string_view name, const ServiceConfig& cfg) {
  if (!ValidName(name)) return std::unexpected(util::Error("The specified service name is invalid."));
  const fs::path dir = fs::path(root_) / std::string(name);
  if (Exists(dir / "service.conf")) return std::unexpected(util::Error(std::string(kErrServiceExists)));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(util::Errorf("create service %s: %s", name, ec.message()));
  const fs::path tmp = dir / "service.conf.tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    std::string deps;
    for (const auto& d : cfg.Dependencies) deps += (deps.empty() ? "" : ",") + d;
    out << "display=" << cfg.DisplayName << "\n"
        << "binary=" << cfg.BinaryPathName << "\n"
        << "depends=" << deps << "\n"
        << "start=" << cfg.StartType << "\n";
    if (!out) return std::unexpected(util::Errorf("create service %s: write failed", name));
  }
  fs::rename(tmp, dir / "service.conf", ec);
  if (ec) return std::unexpected(util::Errorf("create service %s: %s", name, ec.message()));
  return Service(root_, std::string(name));
}

std::vector<std::string> Manager::ListServices() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root_, ec)) {
    if (Exists(e.path() / "service.conf")) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Service::Dir() const { return (fs::path(root_) / name_).string(); }

std::expected<ServiceConfig, util::Error> Service::Config() const {
  std::ifstream in(Dir() + "/service.conf");
  if (!in) return std::unexpected(NotInstalled(name_, Dir() + "/service.conf"));
  ServiceConfig cfg;
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "display") {
      cfg.DisplayName = value;
    } else if (key == "binary") {
      cfg.BinaryPathName = value;
    } else if (key == "start") {
      cfg.StartType = value;
    } else if (key == "depends") {
      std::stringstream ss(value);
      std::string d;
      while (std::getline(ss, d, ',')) {
        if (!d.empty()) cfg.Dependencies.push_back(d);
      }
    }
  }
  return cfg;
}

long Service::RunningPid() const {
  const std::optional<long> pid = ReadPidFile((Dir() + "/pid").c_str());
  return pid && ProcessAlive(*pid) ? *pid : 0;
}

std::expected<ServiceStatus, util::Error> Service::QueryPid(long* running) const {
  if (!Exists(Dir() + "/service.conf")) return std::unexpected(NotInstalled(name_, Dir() + "/service.conf"));
  ServiceStatus st;
  // One read of the pid file decides: read twice, a start writing it in
  // between would be taken for a stop under way.
  const std::optional<long> pid = ReadPidFile((Dir() + "/pid").c_str());
  if (pid && ProcessAlive(*pid)) {
    if (ReadPidFile((Dir() + "/stopping").c_str()) == *pid) {
      // The program has taken a stop and is ending (ReportStopTaken).
      st.DwCurrentState = static_cast<uint32_t>(State::StopPending);
    } else {
      st.DwCurrentState = static_cast<uint32_t>(State::Running);
      st.DwControlsAccepted = kAcceptStop | kAcceptShutdown;
      if (running != nullptr) *running = *pid;
    }
  } else if (SupervisorRuns(Dir() + "/lock")) {
    // With its pid file: the program has ended (or is ending: a process
    // whose threads are still being torn down) and its supervisor has not
    // yet reaped it and removed the file. Only then is it stopped, so that
    // a start that follows never overlaps it. Without one: a start under
    // way, whose supervisor has not yet written it.
    st.DwCurrentState = static_cast<uint32_t>(pid ? State::StopPending : State::StartPending);
  } else {
    st.DwCurrentState = static_cast<uint32_t>(State::Stopped);
  }
  return st;
}

std::expected<ServiceStatus, util::Error> Service::Query() const { return QueryPid(nullptr); }

namespace {

// Everything the forked processes use, prepared before the first fork: after
// it only raw system calls run.
struct Launch {
  std::string binary;
  std::vector<std::string> argvText;
  std::vector<std::string> envText;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string pidPath;
  std::string pidTmp;
  std::string outPath;
  std::string lockPath;
  std::string stopPath;
};

// The program's arguments, and the caller's environment with the mark that
// tells the program it runs as this service (ServiceStartMark).
void PrepareLaunch(Launch& l, const std::string& binary, const std::vector<std::string>& args, const std::string& name,
                   const std::string& dir) {
  l.binary = binary;
  l.argvText.push_back(binary);
  l.argvText.insert(l.argvText.end(), args.begin(), args.end());
  for (auto& a : l.argvText) l.argv.push_back(a.data());
  l.argv.push_back(nullptr);
  const std::string mark = std::string(kServiceStartVar) + "=";
  const std::string stopVar = std::string(kServiceStopFileVar) + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with(mark) || std::string_view(*e).starts_with(stopVar)) continue;
    l.envText.emplace_back(*e);
  }
  l.stopPath = dir + "/stopping";
  l.envText.push_back(mark + name);
  l.envText.push_back(stopVar + l.stopPath);
  for (auto& e : l.envText) l.envp.push_back(e.data());
  l.envp.push_back(nullptr);
  l.pidPath = dir + "/pid";
  l.pidTmp = dir + "/pid.tmp";
  l.outPath = dir + "/output.log";
  l.lockPath = dir + "/lock";
}

// The service program: default signals, standard streams to its output
// file, nothing else inherited. Reports a failed exec on `report`.
[[noreturn]] void ExecService(const Launch& l, int report) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open(l.outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
  if (in >= 0) ::dup2(in, 0);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  util::CloseFrom(3, {report});
  ::execve(l.binary.c_str(), l.argv.data(), l.envp.data());
  const int e = errno;
  WriteAll(report, &e, sizeof e);
  ::_exit(127);
}

// The pid file appears whole: written aside, then renamed. Decimal digits by
// hand, as nothing that may allocate runs after fork.
void WritePidFile(const Launch& l, int32_t pid) {
  char text[16];
  char rev[16];
  int n = 0;
  int32_t v = pid;
  do {
    rev[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && n < 15);
  for (int i = 0; i < n; ++i) text[i] = rev[n - 1 - i];
  const int fd = ::open(l.pidTmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  WriteAll(fd, text, static_cast<size_t>(n));
  ::close(fd);
  ::rename(l.pidTmp.c_str(), l.pidPath.c_str());
}

// Removes the pid file (or the program's stop report) only while it names
// `pid`: a file that names another process is not this supervisor's to
// remove. Raw system calls, as after fork.
void RemoveFileNaming(const std::string& path, int32_t pid) {
  if (ReadPidFile(path.c_str()) == pid) ::unlink(path.c_str());
}

// Standard streams to /dev/null: a caller reading its own output to the end
// would otherwise wait as long as the service runs.
void DetachStandardStreams(int keepA, int keepB) {
  const int nullFd = ::open("/dev/null", O_RDWR);
  if (nullFd < 0) return;
  for (int fd = 0; fd < 3; ++fd) {
    if (fd != keepA && fd != keepB) ::dup2(nullFd, fd);
  }
  if (nullFd > 2) ::close(nullFd);
}

// The supervisor: starts the program, tells the caller its pid, and waits
// for it to end. A failed exec is answered to the caller only once the pid
// file is gone again: a failed start never leaves the service looking like
// it runs. It holds the service's lock (`lockFd`, taken by Start) until the
// pid file is gone.
[[noreturn]] void Supervise(const Launch& l, int pidOut, int execOut, int lockFd) {
  DetachStandardStreams(pidOut, execOut);
  int inner[2];
  if (::pipe2(inner, O_CLOEXEC) != 0) {
    const int e = errno;
    WriteAll(execOut, &e, sizeof e);
    ::_exit(1);
  }
  const pid_t svc = ::fork();
  if (svc == 0) ExecService(l, inner[1]);
  ::close(inner[1]);
  const int32_t svcPid = static_cast<int32_t>(svc);
  if (svc > 0) WritePidFile(l, svcPid);
  WriteAll(pidOut, &svcPid, sizeof svcPid);
  ::close(pidOut);
  if (svc <= 0) ::_exit(1);
  // End of file: the program was executed. A number: exec failed.
  int execErrno = 0;
  const bool failed = ReadAll(inner[0], &execErrno, sizeof execErrno);
  ::close(inner[0]);
  if (!failed) ::close(execOut);
  int status = 0;
  while (::waitpid(svc, &status, 0) < 0 && errno == EINTR) {}
  RemoveFileNaming(l.stopPath, svcPid);
  RemoveFileNaming(l.pidPath, svcPid);
  ::close(lockFd);
  if (failed) WriteAll(execOut, &execErrno, sizeof execErrno);
  ::_exit(0);
}

}  // namespace

util::Error Service::Start(const std::vector<std::string>& args) {
  auto cfg = Config();
  if (!cfg) return cfg.error();
  if (RunningPid() != 0) return util::Error(std::string(kErrAlreadyRunning));
  if (cfg->BinaryPathName.empty()) return util::Error("The system cannot find the file specified.");

  Launch launch;
  PrepareLaunch(launch, cfg->BinaryPathName, args, name_, Dir());
  // A supervisor that still runs (its program is ending) holds the lock:
  // the service is not started over it.
  const int lockFd = TakeSupervisorLock(launch.lockPath);
  if (lockFd < 0) {
    if (errno == EAGAIN || errno == EACCES) return util::Error(std::string(kErrAlreadyRunning));
    return util::Errorf("lock %s: %s", launch.lockPath, std::strerror(errno));
  }
  ::unlink(launch.pidPath.c_str());
  ::unlink(launch.stopPath.c_str());

  int pidPipe[2];
  int execPipe[2];
  if (::pipe2(pidPipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(lockFd);
    return util::Errorf("pipe: %s", std::strerror(e));
  }
  if (::pipe2(execPipe, O_CLOEXEC) != 0) {
    const int e = errno;
    for (int fd : {pidPipe[0], pidPipe[1], lockFd}) ::close(fd);
    return util::Errorf("pipe: %s", std::strerror(e));
  }
  const pid_t first = ::fork();
  if (first < 0) {
    const int e = errno;
    for (int fd : {pidPipe[0], pidPipe[1], execPipe[0], execPipe[1], lockFd}) ::close(fd);
    return util::Errorf("fork: %s", std::strerror(e));
  }
  if (first == 0) {
    // First child: a new session, then the supervisor, then leave so the
    // supervisor is no child of the caller. The supervisor keeps only its
    // two pipes and the lock.
    ::setsid();
    const pid_t sup = ::fork();
    if (sup != 0) ::_exit(sup < 0 ? 1 : 0);
    util::CloseFrom(3, {pidPipe[1], execPipe[1], lockFd});
    ::close(pidPipe[0]);
    ::close(execPipe[0]);
    Supervise(launch, pidPipe[1], execPipe[1], lockFd);
  }
  // The lock is the supervisor's from here on.
  ::close(lockFd);
  ::close(pidPipe[1]);
  ::close(execPipe[1]);
  int status = 0;
  (void)util::WaitPid(first, &status, 0);
  int32_t svcPid = -1;
  const bool gotPid = ReadAll(pidPipe[0], &svcPid, sizeof svcPid);
  ::close(pidPipe[0]);
  int execErrno = 0;
  const bool execFailed = ReadAll(execPipe[0], &execErrno, sizeof execErrno);
  ::close(execPipe[0]);
  if (!gotPid || svcPid <= 0) return util::Error("The service did not respond to the start or control request.");
  if (execFailed) return util::Errorf("fork/exec %s: %s", launch.binary, std::strerror(execErrno));
  return {};
}

std::expected<ServiceStatus, util::Error> Service::Control(uint32_t cmd) {
  long pid = 0;
  auto st = QueryPid(&pid);
  if (!st) return st;
  if (cmd == kControlInterrogate) return st;
  if (cmd != kControlStop) return std::unexpected(util::Error("The requested control is not valid for this service."));
  if (st->DwCurrentState == static_cast<uint32_t>(State::StopPending)) return st;  // already stopping
  if (st->DwCurrentState == static_cast<uint32_t>(State::StartPending)) {
    // Refused rather than taken for done: the caller asks again once it runs.
    return std::unexpected(util::Error(std::string(kErrCannotAcceptControl)));
  }
  if (pid == 0) return std::unexpected(util::Error(std::string(kErrNotActive)));
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return std::unexpected(util::Errorf("kill: %s", std::strerror(errno)));
  st->DwCurrentState = static_cast<uint32_t>(State::StopPending);
  st->DwControlsAccepted = 0;
  return st;
}

std::expected<std::vector<EnumServiceStatus>, util::Error> Service::ListDependentServices(uint32_t state_filter) const {
  auto mgr = Manager(root_);
  std::vector<EnumServiceStatus> out;
  for (const auto& name : mgr.ListServices()) {
    auto svc = mgr.OpenService(name);
    if (!svc) continue;
    auto cfg = svc->Config();
    if (!cfg) continue;
    if (std::find(cfg->Dependencies.begin(), cfg->Dependencies.end(), name_) == cfg->Dependencies.end()) continue;
    auto st = svc->Query();
    if (!st) continue;
    const bool active = st->DwCurrentState != static_cast<uint32_t>(State::Stopped);
    if ((active && (state_filter & 1)) || (!active && (state_filter & 2))) {
      out.push_back(EnumServiceStatus{name, cfg->DisplayName, *st});
    }
  }
  return out;
}

util::Error Service::Delete() {
  const fs::path dir = Dir();
  if (!Exists(dir / "service.conf")) return NotInstalled(name_, dir / "service.conf");
  std::error_code ec;
  fs::remove(dir / "service.conf", ec);
  if (ec) return util::Errorf("delete service %s: %s", name_, ec.message());
  return {};
}

util::Error RemoveService(std::string_view name) {
  auto m = Manager::Connect();
  if (!m) return m.error();
  auto s = m->OpenService(name);
  if (!s) return util::Errorf("service %s is not installed", name);
  return s->Delete();
}

util::Error StartService(std::string_view name) {
  auto m = Manager::Connect();
  if (!m) return m.error();
  auto s = m->OpenService(name);
  if (!s) return util::Errorf("could not access service: %v", s.error());
  if (auto err = s->Start({"is", "manual-started"})) return util::Errorf("could not start service: %v", err);
  return {};
}

util::Error ControlService(std::string_view name, uint32_t cmd, State target) {
  auto m = Manager::Connect();
  if (!m) return m.error();
  auto s = m->OpenService(name);
  if (!s) return util::Errorf("could not access service: %v", s.error());
  auto st = s->Control(cmd);
  if (!st) return util::Errorf("could not send control=%d: %v", cmd, st.error());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (st->DwCurrentState != static_cast<uint32_t>(target)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return util::Errorf("timeout waiting for service to go to state=%d", static_cast<uint32_t>(target));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the service manager's polling step
    st = s->Query();
    if (!st) return util::Errorf("could not retrieve service status: %v", st.error());
  }
  return {};
}

}  // namespace kelvane::platform::service
