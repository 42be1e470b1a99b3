#include "pkg/beanpoll/beanpoll.h"
#include "pkg/beanpoll/beanpoll_impl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "pkg/api/apiutil/apiutil.h"
#include "pkg/config/config.h"
#include "pkg/config/derived.h"
#include "pkg/config/keys.h"
#include "pkg/status/health/health.h"
#include "pkg/status/status.h"
#include "pkg/util/child_fds.h"
#include "pkg/util/log/log.h"
#include "pkg/util/poll.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "pkg/util/yaml.h"

extern char** environ;

namespace kelvane::beanpoll {
namespace {

struct Hooks {
  util::Mutex mu;
  std::function<std::string()> dist GUARDED_BY(mu);
  std::function<bool()> uds GUARDED_BY(mu);
};
Hooks& H() {
  static Hooks h;
  return h;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) j++;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string Join(const std::vector<std::string>& v, char sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

// The YAML decoding of the check settings: every key optional, a value of
// the wrong kind an error (as a typed decoder would refuse it).
struct JavaCfg {
  std::string javaBinPath, javaOptions, toolsJarPath, processNameRegex;
  std::optional<std::vector<std::string>> customJarPaths;
};

util::Error TextKey(const util::YamlNode& doc, std::string_view key, std::string& out) {
  const util::YamlNode* v = doc.Find(key);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsScalar()) return util::Errorf("yaml: unmarshal errors:\n  cannot unmarshal %s into string", key);
  out = v->scalar();
  return {};
}

std::expected<JavaCfg, util::Error> DecodeJavaCfg(const integration::Data& data, bool init) {
  JavaCfg c;
  auto doc = util::ParseYaml(data.str());
  if (!doc) return std::unexpected(doc.error());
  if (doc->IsNull()) return c;
  if (!doc->IsMap()) return std::unexpected(util::Error("yaml: unmarshal errors:\n  cannot unmarshal into a mapping"));
  if (util::Error e = TextKey(*doc, "java_bin_path", c.javaBinPath)) return std::unexpected(e);
  if (util::Error e = TextKey(*doc, "java_options", c.javaOptions)) return std::unexpected(e);
  if (util::Error e = TextKey(*doc, "tools_jar_path", c.toolsJarPath)) return std::unexpected(e);
  if (init) {
    if (const util::YamlNode* v = doc->Find("custom_jar_paths"); v != nullptr) {
      std::vector<std::string> list;
      if (v->IsSequence()) {
        for (const auto& item : v->items()) {
          if (!item.IsScalar()) {
            return std::unexpected(util::Error("yaml: unmarshal errors:\n  cannot unmarshal custom_jar_paths entry into string"));
          }
          list.push_back(item.scalar());
        }
      } else if (!v->IsNull()) {
        return std::unexpected(util::Error("yaml: unmarshal errors:\n  cannot unmarshal custom_jar_paths into []string"));
      }
      if (!v->IsNull()) c.customJarPaths = std::move(list);
    }
  } else if (util::Error e = TextKey(*doc, "process_name_regex", c.processNameRegex)) {
    return std::unexpected(e);
  }
  return c;
}

}  // namespace

std::string MapLogLevel(std::string_view level) {
  const std::string l = Lower(level);
  if (l == "trace") return "TRACE";
  if (l == "debug") return "DEBUG";
  if (l == "info") return "INFO";
  if (l == "warn" || l == "warning") return "WARN";
  if (l == "error" || l == "err") return "ERROR";
  if (l == "critical") return "FATAL";
  if (l == "off") return "OFF";
  return "INFO";
}

void SetDistPathFunc(std::function<std::string()> fn) {
  util::MutexLock lock(H().mu);
  H().dist = std::move(fn);
}

std::string DistPath() {
  std::function<std::string()> fn;
  {
    util::MutexLock lock(H().mu);
    fn = H().dist;
  }
  return fn ? fn() : std::string();
}

void SetStatsdUDSRunningFunc(std::function<bool()> fn) {
  util::MutexLock lock(H().mu);
  H().uds = std::move(fn);
}

namespace {
bool StatsdUDSRunning() {
  std::function<bool()> fn;
  {
    util::MutexLock lock(H().mu);
    fn = H().uds;
  }
  return fn && fn();
}
}  // namespace

void SplitLines(std::string& pending, std::string_view data, const OutputFn& emit) {
  while (!data.empty()) {
    const size_t nl = data.find('\n');
    const size_t take = nl == std::string_view::npos ? data.size() : nl;
    // A line that grows past the piece size goes on in pieces.
    size_t used = 0;
    while (pending.size() + (take - used) > kMaxLinePiece) {
      const size_t room = kMaxLinePiece - pending.size();
      pending.append(data.substr(used, room));
      used += room;
      emit(pending);
      pending.clear();
    }
    pending.append(data.substr(used, take - used));
    if (nl == std::string_view::npos) return;
    if (!pending.empty() && pending.back() == '\r') pending.pop_back();
    emit(pending);
    pending.clear();
    data.remove_prefix(nl + 1);
  }
}

void FlushLines(std::string& pending, const OutputFn& emit) {
  if (pending.empty()) return;
  if (pending.back() == '\r') pending.pop_back();
  emit(pending);
  pending.clear();
}

// ---- the child process --------------------------------------------------------------

// Reads one output stream of the child line by line until its end, or
// until `wake` is signalled: then it takes what the pipe holds at that
// moment (at most its capacity: all the ended child wrote) without waiting
// and ends. A writer that outlives the child (a grandchild in a session of
// its own keeping the pipe open) so never holds the reader up.
void ReadStream(int fd, int wake, const OutputFn& emit) {
  std::string pending;
  std::string buf(kMaxLinePiece, '\0');
  // One read: the bytes read, 0 when the pipe holds nothing now, nothing
  // at the end of the stream or on an error.
  auto readOnce = [&](size_t want) {
    while (true) {
      ssize_t n = ::read(fd, buf.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? std::optional<size_t>(0) : std::nullopt;
      SplitLines(pending, std::string_view(buf.data(), static_cast<size_t>(n)), emit);
      return std::optional<size_t>(static_cast<size_t>(n));
    }
  };
  struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      const int cap = ::fcntl(fd, F_GETPIPE_SZ);
      size_t left = cap > 0 ? static_cast<size_t>(cap) : kMaxLinePiece;
      while (left > 0) {
        auto n = readOnce(std::min(left, buf.size()));
        if (!n || *n == 0) break;
        left -= std::min(left, *n);
      }
      break;
    }
    if (fds[0].revents != 0 && !readOnce(buf.size())) break;
  }
  FlushLines(pending, emit);
  ::close(fd);
}

namespace detail {

bool EndsWithin(int pidfd, std::chrono::milliseconds d) {
  if (pidfd < 0) return false;
  pollfd pfd{pidfd, POLLIN, 0};
  return util::PollFor(&pfd, 1, d) > 0;
}

}  // namespace detail

// One started child in a process group of its own. Its end is observed
// without reaping first (so the group's number stays ours), then the rest of
// the group is killed and the child reaped under the lock; signals go
// through the pidfd, the group only while the child is unreaped.
class Process {
 public:
  ~Process() {
    JoinReaders();
    if (pidfd_ >= 0) ::close(pidfd_);
    if (wake_ >= 0) ::close(wake_);
  }

  // `readers` counts the output readers started and not yet joined.
  static std::expected<std::shared_ptr<Process>, util::Error> Spawn(const std::string& bin,
                                                                    const std::vector<std::string>& args,
                                                                    const std::vector<std::string>& env,
                                                                    OutputFn out, OutputFn err,
                                                                    std::shared_ptr<std::atomic<int>> readers) {
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return std::unexpected(util::Errorf("eventfd: %s", std::strerror(errno)));
    int outp[2], errp[2];
    if (::pipe2(outp, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(wake);
      return std::unexpected(util::Errorf("pipe: %s", std::strerror(e)));
    }
    if (::pipe2(errp, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(wake);
      ::close(outp[0]);
      ::close(outp[1]);
      return std::unexpected(util::Errorf("pipe: %s", std::strerror(e)));
    }
    // Our ends only: the child's ends stay blocking.
    (void)::fcntl(outp[0], F_SETFL, O_NONBLOCK);
    (void)::fcntl(errp[0], F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(bin.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = util::AddCloseFrom(fa, 3);
    if (rc == 0) rc = ::posix_spawnp(&pid, bin.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(outp[1]);
    ::close(errp[1]);
    if (rc != 0) {
      ::close(wake);
      ::close(outp[0]);
      ::close(errp[0]);
      return std::unexpected(util::Errorf("fork/exec %s: %s", bin, std::strerror(rc)));
    }
    auto p = std::shared_ptr<Process>(new Process());
    p->pid_ = pid;
    p->wake_ = wake;
    p->readers_ = std::move(readers);
    // The child is not reaped before this: the PID is still ours.
    p->pidfd_ = PidfdOpen(pid);
    util::MutexLock lock(p->joinMu_);
    *p->readers_ += 2;
    p->out_ = util::StartThread("beanpoll-out", [fd = outp[0], wake, emit = std::move(out)] { ReadStream(fd, wake, emit); });
    p->err_ = util::StartThread("beanpoll-err", [fd = errp[0], wake, emit = std::move(err)] { ReadStream(fd, wake, emit); });
    return p;
  }

  // Waits for the end (once; later calls return the same outcome).
  util::Error Wait() {
    {
      util::MutexLock lock(mu_);
      if (reaped_) return outcome_;
    }
    siginfo_t info{};
    while (true) {
      int rc = pidfd_ >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOWAIT)
                           : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
      if (rc == 0 || errno != EINTR) break;
    }
    util::MutexLock lock(mu_);
    if (reaped_) return outcome_;
    // The rest of its group (a wrapper's JVM) ends with it; the group's
    // number is still held by the unreaped child.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (WIFEXITED(status)) {
      exitCode_ = WEXITSTATUS(status);
      if (exitCode_ != 0) outcome_ = util::Errorf("exit status %d", exitCode_);
    } else if (WIFSIGNALED(status)) {
      exitCode_ = -1;
      outcome_ = util::Errorf("signal: %s", ::strsignal(WTERMSIG(status)));
    }
    return outcome_;
  }

  // Kills the child and its group; an error once it has ended.
  util::Error Kill() {
    util::MutexLock lock(mu_);
    if (reaped_) return util::Error("os: process already finished");
    ::kill(-pid_, SIGKILL);
    if (pidfd_ >= 0 && PidfdSendSignal(pidfd_, SIGKILL) != 0) {
      if (errno == ESRCH) return util::Error("os: process already finished");
      return util::Errorf("kill: %s", std::strerror(errno));
    }
    return {};
  }

  // Whether it ends within `d` (without reaping).
  bool WaitFor(std::chrono::milliseconds d) { return detail::EndsWithin(pidfd_, d); }

  // Once the child has ended (or been killed): wakes the output readers,
  // which take what the pipes hold and end, and joins them.
  void JoinReaders() {
    util::MutexLock lock(joinMu_);
    if (!out_.joinable() && !err_.joinable()) return;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    for (std::thread* t : {&out_, &err_}) {
      if (!t->joinable()) continue;
      t->join();
      (*readers_)--;
    }
  }

  int exitCode() {
    util::MutexLock lock(mu_);
    return exitCode_;
  }

 private:
  Process() = default;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int wake_ = -1;  // eventfd: signalled to end the readers
  std::shared_ptr<std::atomic<int>> readers_;
  util::Mutex joinMu_;
  std::thread out_ GUARDED_BY(joinMu_);
  std::thread err_ GUARDED_BY(joinMu_);
  util::Mutex mu_;
  bool reaped_ GUARDED_BY(mu_) = false;
  int exitCode_ GUARDED_BY(mu_) = 0;
  util::Error outcome_ GUARDED_BY(mu_);
};

// ---- restart budget -----------------------------------------------------------------

RestartLimiter::RestartLimiter(int maxRestarts, double interval) : maxRestarts_(maxRestarts), interval_(interval) {
  if (maxRestarts_ > 0) stopTimes_.assign(static_cast<size_t>(maxRestarts_), {});
}

bool RestartLimiter::canRestart(std::chrono::system_clock::time_point now) {
  if (maxRestarts_ < 1) return false;
  stopTimes_[idx_] = now;
  const auto oldest = stopTimes_[(idx_ + 1) % stopTimes_.size()];
  idx_ = (idx_ + 1) % stopTimes_.size();
  if (oldest == std::chrono::system_clock::time_point{}) return true;  // infinitely long ago
  const double since = std::chrono::duration<double>(now - oldest).count();
  return since > interval_;
}

// ---- Beanpoll -------------------------------------------------------------------------

Beanpoll::Beanpoll(config::Config& cfg) : cfg_(cfg) {}
Beanpoll::Beanpoll() : cfg_(config::Global()) {}

Beanpoll::~Beanpoll() {
  if (monitor_.joinable()) {
    std::shared_ptr<Process> p;
    {
      util::MutexLock life(lifeMu_);
      if (shutdown_) shutdown_->Close();
      p = current();
    }
    if (p) (void)p->Kill();
    monitor_.join();
  }
  ticker_.Stop();
}

std::shared_ptr<Process> Beanpoll::current() const {
  util::MutexLock lock(mu_);
  return cmd_;
}

util::Error Beanpoll::ConfigureFromInitConfig(const integration::Data& initConfig) {
  auto c = DecodeJavaCfg(initConfig, true);
  if (!c) return c.error();
  if (!JavaCustomJarPaths && c->customJarPaths) JavaCustomJarPaths = c->customJarPaths;
  if (JavaBinPath.empty() && !c->javaBinPath.empty()) JavaBinPath = c->javaBinPath;
  if (JavaOptions.empty() && !c->javaOptions.empty()) JavaOptions = c->javaOptions;
  if (JavaToolsJarPath.empty() && !c->toolsJarPath.empty()) JavaToolsJarPath = c->toolsJarPath;
  return {};
}

util::Error Beanpoll::ConfigureFromInstance(const integration::Data& instance) {
  auto c = DecodeJavaCfg(instance, false);
  if (!c) return c.error();
  if (JavaBinPath.empty() && !c->javaBinPath.empty()) JavaBinPath = c->javaBinPath;
  if (JavaOptions.empty() && !c->javaOptions.empty()) JavaOptions = c->javaOptions;
  if (JavaToolsJarPath.empty() && !c->toolsJarPath.empty()) JavaToolsJarPath = c->toolsJarPath;
  if (!c->processNameRegex.empty() && JavaToolsJarPath.empty()) {
    return util::Error(std::string("You must specify the path to tools.jar. See ") + kJavaIntegrationDocs +
                       " for more information");
  }
  return {};
}

void Beanpoll::applyDefaults() {
  if (JavaBinPath.empty()) JavaBinPath = "java";
  if (!JavaCustomJarPaths) JavaCustomJarPaths = std::vector<std::string>{};
  if (LogLevel.empty()) LogLevel = "info";
  if (Command.empty()) Command = "collect";
  if (!Output) Output = [](std::string_view line) { log::JMXInfo(line); };
}

std::expected<std::vector<std::string>, util::Error> Beanpoll::BuildArgs() {
  applyDefaults();
  std::string classpath = (std::string(DistPath()) + "/jmx/" + kJarName);
  if (!JavaToolsJarPath.empty()) classpath = JavaToolsJarPath + kClassPathSeparator + classpath;
  const std::vector<std::string> globalJars = cfg_.GetStringSlice("jmx_custom_jars");
  if (!globalJars.empty()) classpath = Join(globalJars, kClassPathSeparator) + kClassPathSeparator + classpath;
  if (!JavaCustomJarPaths->empty()) {
    classpath = Join(*JavaCustomJarPaths, kClassPathSeparator) + kClassPathSeparator + classpath;
  }

  std::string reporter;
  if (Reporter == "console" || Reporter == "json") {
    reporter = Reporter;
  } else if (StatsdUDSRunning()) {
    reporter = "statsd:unix://" + cfg_.GetString("zepstatsd_socket");
  } else {
    std::string host = config::GetBindHost(cfg_);
    if (host.empty() || host == "0.0.0.0") host = "localhost";
    reporter = "statsd:" + host + ":" + cfg_.GetString("zepstatsd_port");
  }

  std::string options = JavaOptions;
  const bool container = cfg_.GetBool("jmx_use_container_support");
  const bool cgroup = cfg_.GetBool("jmx_use_cgroup_memory_limit");
  auto has = [&](const char* s) { return options.find(s) != std::string::npos; };
  if (container && cgroup) {
    return std::unexpected(util::Errorf("incompatible options %q and %q", kJvmContainerSupport, kJvmCgroupMemoryAwareness));
  } else if (container) {
    options += kJvmContainerSupport;
  } else if (cgroup) {
    bool found = false;
    for (const char* o : {"Xmx", "XX:MaxHeapSize", "Xms", "XX:InitialHeapSize"}) {
      if (has(o)) {
        log::Warnf("Java option %q is incompatible with cgroup_memory_limit, disabling cgroup mode", o);
        found = true;
      }
    }
    if (!found) options += kJvmCgroupMemoryAwareness;
  } else {
    if (!has("Xmx") && !has("XX:MaxHeapSize")) options += kDefaultJvmMaxMemoryAllocation;
    if (!has("Xms") && !has("XX:InitialHeapSize")) options += kDefaultJvmInitialMemoryAllocation;
  }

  std::vector<std::string> args = SplitFields(options);
  args.reserve(args.size() + 24);
  args.push_back("-classpath");
  args.push_back(std::move(classpath));
  args.push_back(kMainClass);
  args.push_back("--ipc_host");
  args.push_back(IPCHost.empty() ? cfg_.GetString("cmd_host") : IPCHost);
  args.push_back("--ipc_port");
  args.push_back(std::to_string(IPCPort != 0 ? static_cast<int64_t>(IPCPort) : cfg_.GetInt("cmd_port")));
  for (const auto& [flag, key] : std::initializer_list<std::pair<const char*, const char*>>{
           {"--check_period", "jmx_check_period"},
           {"--thread_pool_size", "jmx_thread_pool_size"},
           {"--collection_timeout", "jmx_collection_timeout"},
           {"--reconnection_timeout", "jmx_reconnection_timeout"},
           {"--reconnection_thread_pool_size", "jmx_reconnection_thread_pool_size"}}) {
    args.push_back(flag);
    args.push_back(std::to_string(cfg_.GetInt(key)));
  }
  args.push_back("--log_level");
  args.push_back(MapLogLevel(LogLevel));
  args.push_back("--reporter");
  args.push_back(std::move(reporter));
  if (cfg_.GetBool("log_format_rfc3339")) args.push_back("--log_format_rfc3339");
  args.push_back(Command);
  return args;
}

util::Error Beanpoll::start(bool manage) {
  auto args = BuildArgs();
  if (!args) return args.error();
  // The agent's environment without an inherited token, then the token.
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    if (std::strncmp(*e, "SESSION_TOKEN=", 14) == 0) continue;
    env.emplace_back(*e);
  }
  env.push_back("SESSION_TOKEN=" + api::apiutil::CurrentAuthToken());
  log::Debugf("Args: %v", *args);
  OutputFn out = Output;
  auto p = Process::Spawn(
      JavaBinPath, *args, env, std::move(out), [](std::string_view line) { (void)log::JMXError(line); }, readers_);
  if (!p) return p.error();
  launches_++;
  std::shared_ptr<Process> previous;
  {
    util::MutexLock lock(mu_);
    previous = std::move(cmd_);
    cmd_ = *p;
  }
  // Replaced only once it has ended (a restart): its readers end at once,
  // whoever else still holds its pipes.
  if (previous) previous->JoinReaders();
  if (manage) {
    managed_ = true;
    shutdown_ = std::make_unique<util::Chan<bool>>();
    stopped_ = std::make_unique<util::Chan<bool>>();
    monitor_ = util::StartThread("beanpoll-mon", [this] { Monitor(); });
  }
  return {};
}

util::Error Beanpoll::Start(bool manage) {
  util::MutexLock life(lifeMu_);
  return start(manage);
}

util::Error Beanpoll::Wait() {
  auto p = current();
  if (!p) return util::Error("beanpoll: not started");
  util::Error err = p->Wait();
  p->JoinReaders();
  return err;
}

std::optional<Beanpoll::MonitorEnd> Beanpoll::restart(RestartLimiter& limiter, int64_t maxRestarts, double interval) {
  // A restart that fails to start counts as the next exit.
  while (true) {
    util::Error err;
    {
      // Serialised with Stop: once it has closed `shutdown` nothing starts,
      // and what started before is the process it kills.
      util::MutexLock life(lifeMu_);
      if (shutdown_->Closed()) return MonitorEnd::kStopped;
      err = start(false);
    }
    if (!err) return std::nullopt;
    (void)log::Errorf("%v", err);
    if (!limiter.canRestart(std::chrono::system_clock::now())) {
      giveUp(maxRestarts, interval);
      return MonitorEnd::kGaveUp;
    }
  }
}

void Beanpoll::giveUp(int64_t maxRestarts, double interval) {
  const std::string msg =
      util::Sprintf("Too many Beanpoll restarts (%v) in time interval (%vs) - giving up", maxRestarts, interval);
  (void)log::Errorf("%s", msg);
  status::SetJMXStartupError({msg, static_cast<int64_t>(std::time(nullptr))});
}

void Beanpoll::Monitor() {
  const int64_t maxRestarts = cfg_.GetInt("jmx_max_restarts");
  const double interval = cfg_.GetFloat64("jmx_restart_interval");
  RestartLimiter limiter(static_cast<int>(maxRestarts), interval);
  heartbeat();
  std::optional<MonitorEnd> end;
  while (!end) {
    auto p = current();
    util::Error err = p ? p->Wait() : util::Error("beanpoll: not started");
    // A stop's own kill is no failure to count, nor an end the stop
    // overtook.
    if (shutdown_->Closed()) {
      end = MonitorEnd::kStopped;
    } else if (!err) {
      log::Info("Beanpoll stopped and exited sanely.");
      (void)shutdown_->Recv();
      end = MonitorEnd::kCleanExit;
    } else if (!limiter.canRestart(std::chrono::system_clock::now())) {
      giveUp(maxRestarts, interval);
      end = MonitorEnd::kGaveUp;
    } else {
      log::Warn("Beanpoll process had to be restarted.");
      end = restart(limiter, maxRestarts, interval);
    }
  }
  monitorEnd_ = *end;
  ticker_.Stop();
  // The ticker may have stopped before a tick saw the shutdown: the
  // registration goes here then. A fetcher given up on stays registered,
  // unanswered, so the catalog reports it unhealthy.
  if (shutdown_->Closed() && health_ && *health_) {
    (void)health::Deregister(*health_);
    *health_ = health::Handle();
  }
  stopped_->Close();
}

void Beanpoll::heartbeat() {
  health_ = std::make_shared<health::Handle>(health::RegisterLiveness("beanpoll"));
  util::Chan<bool>* shutdown = shutdown_.get();
  // The ticker's calls and the monitor's end never overlap (Stop waits for
  // a call in progress), so the handle needs no lock.
  ticker_ = util::Timers().Every(util::RealClock(), std::chrono::milliseconds(500), [h = health_, shutdown] {
    if (!*h) return;
    if (shutdown->Closed()) {
      (void)health::Deregister(*h);
      *h = health::Handle();
      return;
    }
    (void)h->C()->TryRecv();
  });
}

util::Error Beanpoll::Stop() {
  const bool managed = managed_.load();
  std::shared_ptr<Process> p;
  {
    util::MutexLock life(lifeMu_);
    // First, so that the monitor does not restart what is being stopped;
    // a restart in progress has finished, and `cmd_` is its process.
    if (managed && shutdown_) shutdown_->Close();
    p = current();
  }
  if (!p) return util::Error("beanpoll: not started");
  util::Error killErr = p->Kill();
  bool ended;
  if (managed) {
    (void)stopped_->RecvFor(std::chrono::seconds(1));
    ended = stopped_->Closed();
  } else {
    ended = killErr || p->WaitFor(std::chrono::seconds(1));
  }
  if (!ended) log::Warn("Beanpoll was still running 1 second after trying to kill it");
  if (ended) {
    if (monitor_.joinable()) monitor_.join();
    if (!managed) (void)p->Wait();
    // A process that had ended before the stop, with the monitor yet to
    // restart it: the stop took the restart's place, nothing was left to kill.
    if (killErr && managed && monitorEnd_.load() == MonitorEnd::kStopped) killErr = {};
  } else if (monitor_.joinable()) {
    util::LetGo(monitor_);
  }
  // Nothing starts any more: the readers of the last process end at once.
  if (auto last = current()) last->JoinReaders();
  return killErr;
}

}  // namespace kelvane::beanpoll
