#include "platform/service/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/util/eventually.h"
#include "pkg/util/exec_tempdir_testutil.h"

namespace kelvane::platform::service {
namespace {

namespace fs = std::filesystem;

constexpr char kSlowEndingArg[] = "--slow-ending-service";

// This test program run as a service whose end is slow, as a large
// program's is while the kernel tears it down: on SIGTERM its main thread
// ends at once (the process then looks ended) while another thread keeps
// the process, unreaped, until the test closes its end of the FIFO
// `release`. It creates `ready` once SIGTERM is handled and the FIFO open.
int termPipe[2] = {-1, -1};

void OnTerm(int) {
  const char one = 1;
  (void)!::write(termPipe[1], &one, 1);
}

[[noreturn]] void SlowEndingService(const std::string& release, const std::string& ready) {
  // A handler, not a blocked signal: threads that started before this one
  // (other packages' start-up) would take a signal they do not block.
  if (::pipe2(termPipe, O_CLOEXEC) != 0) ::_exit(2);
  struct sigaction sa {};
  sa.sa_handler = OnTerm;
  ::sigaction(SIGTERM, &sa, nullptr);
  std::thread([release, ready] {
    // The test holds the FIFO's other end open, and closes it to release.
    const int fd = ::open(release.c_str(), O_RDONLY | O_CLOEXEC);
    ::close(::open(ready.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    char c;
    for (;;) {
      const ssize_t n = fd >= 0 ? ::read(fd, &c, 1) : 0;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    ::_exit(0);
  }).detach();
  char c;
  while (::read(termPipe[0], &c, 1) < 0 && errno == EINTR) {}
  // The main thread alone ends, with nothing unwound (this runs before
  // main): the process lives on in the other thread.
  ::syscall(SYS_exit, 0);
  ::_exit(3);
}

constexpr char kStopTakingArg[] = "--stop-taking-service";

// This test program run as a service that takes its stop and takes long to
// end, as the agent does while its logs agent has its grace: on SIGTERM it
// reports the stop taken, creates `taken`, and ends once the test closes
// its end of the FIFO `release`. It creates `ready` once it waits for the
// signal.
[[noreturn]] void StopTakingService(const std::string& release, const std::string& ready, const std::string& taken) {
  if (::pipe2(termPipe, O_CLOEXEC) != 0) ::_exit(2);
  struct sigaction sa {};
  sa.sa_handler = OnTerm;
  ::sigaction(SIGTERM, &sa, nullptr);
  const int fd = ::open(release.c_str(), O_RDONLY | O_CLOEXEC);
  ::close(::open(ready.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  char c;
  while (::read(termPipe[0], &c, 1) < 0 && errno == EINTR) {}
  ReportStopTaken();
  ::close(::open(taken.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  for (;;) {
    const ssize_t n = fd >= 0 ? ::read(fd, &c, 1) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::_exit(0);
}

// Before the tests: run as one of those programs when started with its
// argument.
const bool kRunAsService = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  for (std::string a; std::getline(in, a, '\0');) argv.push_back(a);
  if (argv.size() == 4 && argv[1] == kSlowEndingArg) SlowEndingService(argv[2], argv[3]);
  if (argv.size() == 5 && argv[1] == kStopTakingArg) StopTakingService(argv[2], argv[3], argv[4]);
  return false;
}();

// The process state letter of /proc/<pid>/stat ('Z' for an ended leader),
// or 0 once the process is gone.
char ProcessState(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

long ParentOf(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end + 2));
  char state = 0;
  long ppid = 0;
  fields >> state >> ppid;
  return ppid;
}

template <class F>
bool PollUntil(F f, std::chrono::seconds limit = std::chrono::seconds(10)) {
  return util::Eventually(std::move(f), limit);
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testutil::MakeExecTempDir("kelvane-svc");
    ASSERT_FALSE(dir_.empty());
    // A program that records its arguments, then waits to be stopped.
    script_ = dir_ / "prog.sh";
    // A program that records its arguments and the start mark of its
    // environment, then waits to be stopped.
    std::ofstream(script_) << "#!/bin/sh\necho \"$KELVANE_SERVICE_START\" > \"" << (dir_ / "mark").string()
                           << "\"\necho \"$@\" > \"" << (dir_ / "args").string() << "\"\nexec sleep 60\n";
    fs::permissions(script_, fs::perms::owner_all);
    auto mgr = Manager::Connect((dir_ / "services").string());
    ASSERT_TRUE(mgr.has_value());
    mgr_.emplace(*mgr);
  }
  void TearDown() override {
    for (const auto& name : mgr_->ListServices()) {
      if (auto s = mgr_->OpenService(name)) {
        (void)s->Control(kControlStop);  // best-effort clean-up; the poll below waits for the stop
        (void)PollUntil([&] { return s->Query()->DwCurrentState == 1; });
      }
    }
    // A stopped service's supervisor may still be removing its pid file:
    // removal is retried until the folder is gone.
    EXPECT_TRUE(PollUntil([&] {
      std::error_code ec;
      fs::remove_all(dir_, ec);
      return !fs::exists(dir_);
    }));
  }

  Service Create(const std::string& name, std::vector<std::string> deps = {}) {
    auto s = mgr_->CreateService(name, ServiceConfig{name + " display", script_.string(), std::move(deps)});
    EXPECT_TRUE(s.has_value());
    return *s;
  }

  fs::path dir_;
  fs::path script_;
  std::optional<Manager> mgr_;
};

TEST_F(ServiceControlTest, StartRunsTheProgramWithItsArgumentsAndStopEndsIt) {
  Service s = Create("kelvane-spanhub");
  EXPECT_EQ(s.Query()->DwCurrentState, 1u);
  ASSERT_FALSE(s.Start({"is", "manual-started"}));
  ASSERT_TRUE(PollUntil([&] { return ReadFile(dir_ / "args") == "is manual-started\n"; }));
  // The program knows it runs as that service (ServiceStartMark).
  EXPECT_EQ(ReadFile(dir_ / "mark"), "kelvane-spanhub\n");
  // The program may write its arguments before its supervisor records it.
  EXPECT_TRUE(PollUntil([&] { return s.Query()->DwCurrentState == 4u; }));

  util::Error again = s.Start({"is", "manual-started"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again.message(), kErrAlreadyRunning);

  auto st = s.Control(kControlStop);
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(PollUntil([&] { return s.Query()->DwCurrentState == 1; }));
  // Stopped once its supervisor has reaped it and removed the pid file.
  EXPECT_FALSE(fs::exists(dir_ / "services" / "kelvane-spanhub" / "pid"));

  auto stopped = s.Control(kControlStop);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), kErrNotActive);
}

// The program's main thread has ended, the process has not: the service
// stops only once its supervisor has reaped it and removed its pid file.
class SlowEndTest : public ServiceControlTest {
 protected:
  void SetUp() override {
    ServiceControlTest::SetUp();
    release_ = dir_ / "release";
    ASSERT_EQ(::mkfifo(release_.c_str(), 0600), 0);
    Hold();
    ASSERT_GE(hold_, 0);
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    auto s = mgr_->CreateService("KelvaneAgent", ServiceConfig{"slow", self});
    ASSERT_TRUE(s.has_value());
    svc_.emplace(*s);
    ASSERT_FALSE(svc_->Start(Args()));
    pidFile_ = dir_ / "services" / "KelvaneAgent" / "pid";
    ASSERT_TRUE(PollUntil([&] { return fs::exists(dir_ / "ready"); }));
    pid_ = std::stol(ReadFile(pidFile_));
  }
  void TearDown() override {
    Release();
    ServiceControlTest::TearDown();
  }

  std::vector<std::string> Args() const { return {kSlowEndingArg, release_.string(), (dir_ / "ready").string()}; }

  // Stops the program and waits until only its other thread holds it.
  void StopIntoTheSlowEnd() {
    ASSERT_TRUE(svc_->Control(kControlStop).has_value());
    ASSERT_TRUE(PollUntil([&] { return ProcessState(pid_) == 'Z'; }));
    ASSERT_EQ(::kill(static_cast<pid_t>(pid_), 0), 0) << "not reaped yet";
  }

  // Read and write: the open does not wait, and the programs' reads end
  // once this end is closed (Release). A program is ready once it has
  // opened the FIFO: the marker is made anew for each.
  void Hold() {
    fs::remove(dir_ / "ready");
    hold_ = ::open(release_.c_str(), O_RDWR | O_CLOEXEC);
  }

  // Lets the programs waiting on the FIFO end.
  void Release() {
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
  }

  fs::path release_;
  fs::path pidFile_;
  std::optional<Service> svc_;
  long pid_ = 0;
  int hold_ = -1;
};

TEST_F(SlowEndTest, AStopThatIsStillEndingIsNotStoppedAndRefusesAStart) {
  StopIntoTheSlowEnd();
  EXPECT_EQ(svc_->Query()->DwCurrentState, static_cast<uint32_t>(State::StopPending));
  util::Error again = svc_->Start(Args());
  ASSERT_TRUE(again) << "a start over a program that has not ended";
  EXPECT_EQ(again.message(), kErrAlreadyRunning);
  auto st = svc_->Control(kControlStop);
  ASSERT_TRUE(st.has_value()) << "a second stop while stopping";
  EXPECT_EQ(st->DwCurrentState, static_cast<uint32_t>(State::StopPending));

  Release();
  ASSERT_TRUE(PollUntil([&] { return svc_->Query()->DwCurrentState == static_cast<uint32_t>(State::Stopped); }));
  // Stopped means ended: reaped, its pid file gone; a start runs it anew.
  EXPECT_NE(::kill(static_cast<pid_t>(pid_), 0), 0);
  EXPECT_FALSE(fs::exists(pidFile_));
  Hold();
  ASSERT_FALSE(svc_->Start(Args()));
  EXPECT_NE(std::stol(ReadFile(pidFile_)), pid_);
  EXPECT_TRUE(PollUntil([&] { return fs::exists(dir_ / "ready"); }));
}

TEST_F(SlowEndTest, TheSupervisorLeavesAPidFileThatNamesAnotherProcess) {
  const long supervisor = ParentOf(pid_);
  ASSERT_GT(supervisor, 1);
  StopIntoTheSlowEnd();
  const std::string other = std::to_string(::getpid());
  std::ofstream(pidFile_, std::ios::trunc) << other;
  Release();
  ASSERT_TRUE(PollUntil([&] {
    const char st = ProcessState(supervisor);
    return st == 0 || st == 'Z';
  }));
  EXPECT_EQ(ReadFile(pidFile_), other);
  fs::remove(pidFile_);  // it names this test, which the clean-up's stop must not signal
}

TEST_F(SlowEndTest, AProgramThatTookTheStopIsStoppingWhileItStillRuns) {
  // The same service, now as the program that reports its stop taken.
  Release();
  ASSERT_TRUE(PollUntil([&] { return svc_->Query()->DwCurrentState == static_cast<uint32_t>(State::Stopped); }));
  Hold();
  const fs::path taken = dir_ / "taken";
  ASSERT_FALSE(svc_->Start({kStopTakingArg, release_.string(), (dir_ / "ready").string(), taken.string()}));
  ASSERT_TRUE(PollUntil([&] { return fs::exists(dir_ / "ready"); }));
  const long pid = std::stol(ReadFile(pidFile_));
  EXPECT_EQ(svc_->Query()->DwCurrentState, static_cast<uint32_t>(State::Running));

  ASSERT_TRUE(svc_->Control(kControlStop).has_value());
  ASSERT_TRUE(PollUntil([&] { return fs::exists(taken); }));
  EXPECT_EQ(svc_->Query()->DwCurrentState, static_cast<uint32_t>(State::StopPending));
  EXPECT_NE(ProcessState(pid), 'Z') << "it still runs";
  auto again = svc_->Control(kControlStop);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->DwCurrentState, static_cast<uint32_t>(State::StopPending));

  Release();
  ASSERT_TRUE(PollUntil([&] { return svc_->Query()->DwCurrentState == static_cast<uint32_t>(State::Stopped); }));
  EXPECT_FALSE(fs::exists(dir_ / "services" / "KelvaneAgent" / "stopping")) << "the supervisor removes the report";
}

// The service's files as a supervisor and its program leave them, set by
// the test: it holds the supervisor's lock itself.
class ServiceFilesTest : public ServiceControlTest {
 protected:
  void SetUp() override {
    ServiceControlTest::SetUp();
    svc_.emplace(Create("KelvaneAgent"));
    folder_ = dir_ / "services" / "KelvaneAgent";
    // A process ID that names no live process: a child that has ended and
    // been reaped.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ended_ = child;
  }
  void TearDown() override {
    Unlock();
    fs::remove(folder_ / "pid");  // it may name this test, which the clean-up's stop must not signal
    ServiceControlTest::TearDown();
  }
  void Lock() {
    lock_ = ::open((folder_ / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(lock_, F_OFD_SETLK, &lk), 0);
  }
  void Unlock() {
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
  }
  void Put(const std::string& file, long pid) {
    std::ofstream(folder_ / (file + ".tmp"), std::ios::trunc) << pid;
    fs::rename(folder_ / (file + ".tmp"), folder_ / file);
  }

  std::optional<Service> svc_;
  fs::path folder_;
  long ended_ = 0;
  int lock_ = -1;
};

TEST_F(ServiceFilesTest, StateFollowsTheFiles) {
  const long self = ::getpid();
  struct Case {
    const char* what;
    bool supervisor;
    long pid;       // 0: no pid file
    long stopping;  // 0: no stop report
    State want;
  };
  const Case cases[] = {
      {"a start under way", true, 0, 0, State::StartPending},
      {"running", true, self, 0, State::Running},
      {"the program took the stop", true, self, self, State::StopPending},
      {"a report of an earlier program", true, self, ended_, State::Running},
      {"ended, not yet reaped", true, ended_, 0, State::StopPending},
      {"a pid file left behind", false, ended_, 0, State::Stopped},
      {"nothing", false, 0, 0, State::Stopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.supervisor) Lock();
    if (c.pid != 0) Put("pid", c.pid);
    if (c.stopping != 0) Put("stopping", c.stopping);
    EXPECT_EQ(svc_->Query()->DwCurrentState, static_cast<uint32_t>(c.want));
    Unlock();
    fs::remove(folder_ / "pid");
    fs::remove(folder_ / "stopping");
  }
}

// A start writes its pid file while a stop asks: one read of the file
// decides, so the stop never finds the service "stopping" and sends
// nothing.
TEST_F(ServiceFilesTest, AStartWritingItsPidFileIsNeverTakenForAStop) {
  Lock();
  std::atomic<bool> done{false};
  std::thread start([&] {
    while (!done.load()) {
      Put("pid", ::getpid());
      fs::remove(folder_ / "pid");
    }
  });
  int stopping = 0;
  for (int i = 0; i < 20000; ++i) {
    if (svc_->Query()->DwCurrentState == static_cast<uint32_t>(State::StopPending)) ++stopping;
  }
  done.store(true);
  start.join();
  EXPECT_EQ(stopping, 0);
}

TEST_F(ServiceControlTest, MissingProgramFailsTheStart) {
  auto s = mgr_->CreateService("broken", ServiceConfig{"b", (dir_ / "missing").string()});
  ASSERT_TRUE(s.has_value());
  util::Error err = s->Start({});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("No such file"), std::string::npos) << err.message();
  EXPECT_EQ(s->Query()->DwCurrentState, 1u);
}

TEST_F(ServiceControlTest, TableOperations) {
  Create("KelvaneAgent");
  auto dup = mgr_->CreateService("KelvaneAgent", ServiceConfig{});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), kErrServiceExists);
  auto missing = mgr_->OpenService("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "the service \"nope\" is not installed (no " + (dir_ / "services/nope/service.conf").string() + ")");
  EXPECT_FALSE(mgr_->OpenService("../escape").has_value());
  EXPECT_FALSE(mgr_->CreateService("a/b", ServiceConfig{}).has_value());
  auto s = mgr_->OpenService("KelvaneAgent");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Config()->DisplayName, "KelvaneAgent display");
  ASSERT_FALSE(s->Delete());
  EXPECT_FALSE(mgr_->OpenService("KelvaneAgent").has_value());
}

TEST_F(ServiceControlTest, DependentsAreListedByState) {
  Service agent = Create("KelvaneAgent");
  Service trace = Create("kelvane-spanhub", {"KelvaneAgent"});
  Create("kelvane-taskwatch", {"KelvaneAgent"});
  Create("other");
  ASSERT_TRUE(agent.ListDependentServices(1)->empty()) << "no running dependents";
  ASSERT_FALSE(trace.Start({}));
  auto active = agent.ListDependentServices(1);
  ASSERT_TRUE(active.has_value());
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ(active->at(0).serviceName, "kelvane-spanhub");
  EXPECT_EQ(active->at(0).status.DwCurrentState, 4u);
  EXPECT_EQ(agent.ListDependentServices(3)->size(), 2u);
}

// A handler that records requests and stops on the first Stop.
class FakeHandler : public Handler {
 public:
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, util::Chan<ChangeRequest>& requests,
                                    util::Chan<Status>& changes) override {
    receivedArgs = args;
    changes.Send(Status{State::StartPending});
    changes.Send(Status{State::Running, kAcceptStop | kAcceptShutdown | kAcceptPreShutdown});
    auto r = requests.Recv();
    receivedCmd = r ? r->cmd : 0;
    changes.Send(Status{State::StopPending});
    changes.Send(Status{State::Stopped});
    return {false, 0};
  }
  std::vector<std::string> receivedArgs;
  uint32_t receivedCmd = 0;
};

// In a process of its own (the mark is read once per process): the mark
// names the service, leaves the environment, and makes the process
// non-interactive whatever its standard streams.
TEST(ServiceHost, StartMarkIsReadOnceAndRemoved) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv(kServiceStartVar, "KelvaneAgent", 1);
        const bool ok = ServiceStartMark() == "KelvaneAgent" && std::getenv(kServiceStartVar) == nullptr &&
                        !IsInteractive() && ServiceStartMark() == "KelvaneAgent";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ServiceHost, SignalBecomesStopAndStatesAreReported) {
  FakeHandler h;
  util::Chan<int> signals(1);
  std::mutex mu;
  std::vector<std::string> notes;
  util::Error runErr;
  std::thread run([&] {
    runErr = RunWith(
        "KelvaneAgent", h, signals,
        [&](std::string_view s) {
          std::lock_guard lock(mu);
          notes.emplace_back(s);
        },
        {"is", "manual-started"});
  });
  ASSERT_TRUE(PollUntil([&] {
    std::lock_guard lock(mu);
    return !notes.empty();
  }));
  signals.Send(SIGTERM);
  run.join();
  EXPECT_FALSE(runErr) << runErr.message();
  EXPECT_EQ(h.receivedCmd, kControlStop);
  // The service name, then the start arguments.
  EXPECT_EQ(h.receivedArgs, (std::vector<std::string>{"KelvaneAgent", "is", "manual-started"}));
  EXPECT_EQ(notes, (std::vector<std::string>{"READY=1\nSTATUS=running", "STOPPING=1", "STATUS=stopped"}));
}

// In a process of its own (the signal goes to the whole process): a stop
// signal reaches the channel, and Stop ends the task at once though it waits
// with no time-out.
TEST(ServiceHost, SignalNotifierOffersSignalsAndStopsPromptly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BlockStopSignals();
        util::Chan<int> signals(4);
        SignalNotifier notifier(signals);
        ::kill(::getpid(), SIGHUP);
        const std::optional<int> got = signals.RecvFor(std::chrono::seconds(10));
        const auto before = std::chrono::steady_clock::now();
        notifier.Stop();
        const bool prompt = std::chrono::steady_clock::now() - before < std::chrono::seconds(2);
        std::_Exit(got == SIGHUP && prompt ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ServiceHost, NotifySocketReceivesTheDatagram) {
  char tmpl[] = "/tmp/kelvane-notify-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/notify";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_FALSE(NotifySocket(path, "READY=1"));
  char buf[64] = {};
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "READY=1");
  ::close(fd);
  fs::remove_all(tmpl);
  EXPECT_TRUE(NotifySocket(path, "READY=1")) << "no listener";
  EXPECT_FALSE(NotifySocket("", "READY=1")) << "no socket: nothing to do";
}

}  // namespace
}  // namespace kelvane::platform::service
