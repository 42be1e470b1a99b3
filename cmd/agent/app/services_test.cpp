/*
 * Runs the service control, the dependent-service table, and install, remove and path lookup
 * against a service manager rooted in a temporary folder. The fixture gives a test its own root,
 * shell scripts as service programs and a fixed stop timing. A script writes its arguments to a
 * file once it is set up, so a test starts a service, waits for that file and only then stops it;
 * a signal sent earlier could reach a shell that has not set its trap yet. States are compared as
 * numbers, where 1 is stopped and 4 is running.
 */
#include "cmd/agent/app/services.h"
#include "cmd/agent/app/app_testutil.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/util/eventually.h"
#include "pkg/util/exec_tempdir_testutil.h"

namespace kelvane::agent::app {
namespace {

namespace fs = std::filesystem;
namespace svc = platform::service;

class ServicesTest : public ::testing::Test {
 protected:
  // The stop timing outlives a single test, so TearDown puts the default back.
  void SetUp() override {
    dir_ = testutil::MakeExecTempDir("kelvane-agentsvc");
    ASSERT_FALSE(dir_.empty());
    root_ = (dir_ / "services").string();
    // Long enough for a program to end after SIGTERM on a busy machine; a
    // program that ignores SIGTERM makes a test wait this long.
    SetStopTimingForTest(StopTiming{std::chrono::seconds(5), std::chrono::milliseconds(20)});
  }
  // Whatever a test left running is ended here, before the folder with its scripts and pid files
  // is removed.
  void TearDown() override {
    auto mgr = svc::Manager::Connect(root_);
    for (const auto& name : mgr->ListServices()) {
      auto s = mgr->OpenService(name);
      // SIGKILL also ends the scripts that ignore SIGTERM. Empty text means there is no pid to
      // signal, and std::stoi would throw on it.
      if (auto pid = ReadFile(fs::path(root_) / name / "pid"); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
      // The kill returns before the supervisor has reaped the program, so the state is polled
      // until it reads stopped.
      PollUntil([&] { return s->Query()->DwCurrentState == 1; });
    }
    SetStopTimingForTest(StopTiming{});
    // A stopped service's pid file is removed by its supervisor, which may
    // still be at it: removal is retried until the folder is gone.
    EXPECT_TRUE(PollUntil([&] {
      std::error_code ec;
      fs::remove_all(dir_, ec);
      return !fs::exists(dir_);
    }));
  }

  // A program that records its arguments in <dir>/<name>.args, then waits;
  // with `stubborn` it ignores SIGTERM.
  void Install(const std::string& name, std::vector<std::string> deps = {}, bool stubborn = false) {
    const fs::path script = dir_ / (name + ".sh");
    // The trap comes before the echo, so a filled .args file proves that SIGTERM is already
    // ignored. The ignored signal is inherited through exec, which also keeps the pid, so the
    // sleep is as stubborn as the shell was.
    std::ofstream(script) << "#!/bin/sh\n"
                          << (stubborn ? "trap '' TERM\n" : "") << "echo \"$@\" > \"" << (dir_ / (name + ".args")).string()
                          << "\"\nexec sleep 60\n";
    fs::permissions(script, fs::perms::owner_all);
    auto mgr = svc::Manager::Connect(root_);
    ASSERT_TRUE(mgr->CreateService(name, svc::ServiceConfig{name, script.string(), std::move(deps)}).has_value());
  }
  // A program that has not run has no file, which reads as empty text; the tests take that as "not
  // started yet".
  std::string Args(const std::string& name) {
    std::string file = name;
    file.append(".args");  // appended: g++ 12 warns falsely on name + ".args"
    return ReadFile(dir_ / file);
  }
  // The name must be installed, because the results are dereferenced without a check.
  uint32_t State(const std::string& name) {
    return svc::Manager::Connect(root_)->OpenService(name)->Query()->DwCurrentState;
  }

  // Scripts and .args files lie in dir_ itself, beside the services folder root_, so the manager
  // does not list them as services.
  fs::path dir_;
  std::string root_;
};

// The five keys default to false, so a case names just the keys it turns on.
std::shared_ptr<config::Config> ServiceKeys(std::map<std::string, bool> values) {
  auto cfg = config::NewConfig("test", "TEST", std::nullopt);
  for (const auto& key : {"apm_config.enabled", "process_config.enabled", "process_config.process_discovery.enabled",
                          "network_config.enabled", "deepsense_config.enabled"}) {
    cfg->SetDefault(key, false);
  }
  for (const auto& [k, v] : values) cfg->Set(k, v);
  return cfg;
}

TEST(Servicedef, EnablingKeys) {
  struct Case {
    std::map<std::string, bool> keys;
    std::vector<bool> want;  // apm, process, deepsense
  };
  // The deepsense key and the network key each enable both process and deepsense, even with
  // process_config.enabled set to false. Process discovery alone enables process and leaves
  // deepsense off.
  const Case cases[] = {
      {{}, {false, false, false}},
      {{{"apm_config.enabled", true}}, {true, false, false}},
      {{{"deepsense_config.enabled", true}}, {false, true, true}},
      {{{"network_config.enabled", true}, {"process_config.enabled", false}}, {false, true, true}},
      {{{"process_config.process_discovery.enabled", true}}, {false, true, false}},
  };
  for (const auto& c : cases) {
    auto cfg = ServiceKeys(c.keys);
    std::vector<bool> got;
    for (const auto& def : DependentServices()) got.push_back(def.IsEnabled(*cfg));
    EXPECT_EQ(got, c.want);
  }
  // The wanted vectors above depend on the table order, which is pinned here; the size is asserted
  // first so that the indexing stays in range.
  ASSERT_EQ(DependentServices().size(), 3u);
  EXPECT_EQ(DependentServices()[0].serviceName, "kelvane-spanhub");
  EXPECT_EQ(DependentServices()[1].serviceName, "kelvane-taskwatch");
  EXPECT_EQ(DependentServices()[2].serviceName, "kelvane-deepsense");
}

TEST_F(ServicesTest, EnabledDependentsAreStartedWithTheServiceArguments) {
  Install("kelvane-spanhub");
  Install("kelvane-taskwatch");
  // "kelvane-deepsense" is not installed: only a warning.
  auto cfg = ServiceKeys({{"deepsense_config.enabled", true}});
  startDependentServices(*cfg, root_);
  // The shell's echo joins the two arguments with a space and adds the newline.
  ASSERT_TRUE(PollUntil([&] { return Args("kelvane-taskwatch") == "is manual-started\n"; }));
  // The apm entry comes before process in the table, so a wrong start of it would have been
  // requested before the one just seen.
  EXPECT_EQ(State("kelvane-spanhub"), 1u) << "apm is disabled";
  EXPECT_EQ(Args("kelvane-spanhub"), "");
}

TEST_F(ServicesTest, StopStopsRunningDependentsFirstAndSkipsStubbornOnes) {
  Install("KelvaneAgent");
  Install("kelvane-spanhub", {"KelvaneAgent"});
  Install("kelvane-taskwatch", {"KelvaneAgent"}, /*stubborn=*/true);
  for (const auto& name : {"KelvaneAgent", "kelvane-spanhub", "kelvane-taskwatch"}) {
    ASSERT_FALSE(StartServiceByName(name, root_)) << name;
    ASSERT_TRUE(PollUntil([&] { return !Args(name).empty(); })) << name;
  }
  // The stubborn dependent uses up the five-second deadline; the stop then goes on to the agent
  // and still reports no error.
  EXPECT_FALSE(StopService("KelvaneAgent", true, root_));
  EXPECT_EQ(State("KelvaneAgent"), 1u);
  EXPECT_EQ(State("kelvane-spanhub"), 1u);
  EXPECT_EQ(State("kelvane-taskwatch"), 4u) << "a dependent that refuses to stop is skipped";
}

TEST_F(ServicesTest, ControlErrors) {
  Install("KelvaneAgent", {}, /*stubborn=*/true);
  util::Error err = StopService("KelvaneAgent", true, root_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "could not send control=1: The service has not been started.");

  ASSERT_FALSE(StartServiceByName("KelvaneAgent", root_));
  ASSERT_TRUE(PollUntil([&] { return !Args("KelvaneAgent").empty(); })) << "it ignores SIGTERM from here on";
  err = StartServiceByName("KelvaneAgent", root_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "could not start service: An instance of the service is already running.");

  // The running program ignores SIGTERM, so the wait for state 1 runs into the deadline. It is
  // left alive for TearDown to kill.
  err = StopService("KelvaneAgent", false, root_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "timeout waiting for service to go to state=1");

  err = StartServiceByName("missing", root_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "could not access service: the service \"missing\" is not installed (no " +
                               (fs::path(root_) / "missing/service.conf").string() + ")");
}

// A program that takes the stop (reports it, as the service host does) and
// ends after the deadline, as the agent does while its logs agent has its
// grace: the stop waits for it.
TEST_F(ServicesTest, StopWaitsPastTheDeadlineForAProgramThatTookTheStop) {
  // The deadline of one second is shorter than the three seconds the script needs to end, so a
  // stop that gave up at the deadline would fail here.
  SetStopTimingForTest(StopTiming{std::chrono::seconds(1), std::chrono::milliseconds(20)});
  const fs::path script = dir_ / "slow.sh";
  // On SIGTERM the script writes its pid to the file named by the stop-file variable, which
  // reports the stop as taken, and exits three seconds later. The sleep in the main loop runs in
  // the background because a shell delays a trap until a foreground command ends, while wait is
  // interrupted at once.
  std::ofstream(script) << "#!/bin/sh\n"
                        << "trap 'echo $$ > \"$" << svc::kServiceStopFileVar << "\"; sleep 3; exit 0' TERM\n"
                        << "echo \"$@\" > \"" << (dir_ / "KelvaneAgent.args").string() << "\"\n"
                        << "while :; do sleep 1 & wait $!; done\n";
  fs::permissions(script, fs::perms::owner_all);
  ASSERT_TRUE(svc::Manager::Connect(root_)
                  ->CreateService("KelvaneAgent", svc::ServiceConfig{"KelvaneAgent", script.string()})
                  .has_value());
  ASSERT_FALSE(StartServiceByName("KelvaneAgent", root_));
  ASSERT_TRUE(PollUntil([&] { return !Args("KelvaneAgent").empty(); }));
  const auto start = std::chrono::steady_clock::now();
  util::Error err = StopService("KelvaneAgent", true, root_);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(State("KelvaneAgent"), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "it waited for the end";
}

// A stop sent while a start is under way (the supervisor runs, the pid file
// is not written yet) is refused; the stop asks again and stops the program
// once it runs. The test is the supervisor: it holds the lock, starts the
// program, writes the pid file, and reaps it.
TEST_F(ServicesTest, AStopDuringAStartIsSentOnceTheProgramRuns) {
  Install("KelvaneAgent");
  const fs::path folder = fs::path(root_) / "KelvaneAgent";
  // The lock belongs to the open file description, which a forked child shares. Close-on-exec
  // keeps the sleep program from holding it after the supervisor thread has closed its own
  // descriptor.
  const int lock = ::open((folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // Zeroed fields matter: length 0 covers the whole file, and F_OFD_SETLK requires l_pid to be 0.
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(lock, F_OFD_SETLK, &lk), 0);
  // A held lock without a pid file reads as a start under way.
  ASSERT_EQ(State("KelvaneAgent"), static_cast<uint32_t>(svc::State::StartPending));

  std::atomic<bool> stopping{false};
  std::atomic<pid_t> program{0};
  std::thread supervisor([&] {
    while (!stopping.load()) std::this_thread::yield();
    // The test process has several threads, so the child does nothing but exec; _exit skips the
    // exit handlers inherited from the test program.
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    program.store(child);
    // Written aside and renamed, so a reader finds either no pid file or a complete one.
    std::ofstream(folder / "pid.tmp") << child;
    fs::rename(folder / "pid.tmp", folder / "pid");
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    // The pid file goes before the lock is released, so a pid is not left visible without a
    // supervisor.
    fs::remove(folder / "pid");
    ::close(lock);
  });
  // From here the fork and the stop race; the stop must succeed in either order.
  stopping.store(true);
  util::Error err = StopService("KelvaneAgent", false, root_);
  EXPECT_FALSE(err) << err.message();
  // Without the kill, join would wait out the 60-second sleep. The pid must be non-zero first,
  // since kill with pid 0 signals the test's own process group.
  if (err) {
    PollUntil([&] { return program.load() != 0; });
    ::kill(program.load(), SIGKILL);
  }
  supervisor.join();
  EXPECT_EQ(State("KelvaneAgent"), 1u);
}

TEST_F(ServicesTest, InstallAndRemove) {
  const fs::path prog = dir_ / "agent.exe";
  std::ofstream(prog) << "";
  testing::internal::CaptureStdout();
  util::Error err = installService((dir_ / "agent").string(), root_);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out, "exepath: " + prog.string() + "\n") << "a bare name gets the .exe the file carries";
  auto svc = svc::Manager::Connect(root_)->OpenService("KelvaneAgent");
  ASSERT_TRUE(svc.has_value());
  EXPECT_EQ(svc->Config()->BinaryPathName, prog.string());
  EXPECT_EQ(svc->Config()->DisplayName, "Kelvane Agent Service");

  testing::internal::CaptureStdout();
  // The second install names the file in full, yet it is refused because the service name is
  // taken.
  err = installService(prog.string(), root_);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "service KelvaneAgent already exists");

  EXPECT_FALSE(removeService(root_));
  err = removeService(root_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "service KelvaneAgent is not installed");
}

TEST_F(ServicesTest, ExePathForms) {
  std::ofstream(dir_ / "prog") << "";
  std::ofstream(dir_ / "other.exe") << "";
  fs::create_directories(dir_ / "folder");
  EXPECT_EQ(exePath((dir_ / "prog").string()).value(), (dir_ / "prog").string());
  EXPECT_EQ(exePath((dir_ / "other").string()).value(), (dir_ / "other.exe").string());
  auto folder = exePath((dir_ / "folder").string());
  ASSERT_FALSE(folder.has_value());
  // A folder without an extension is not accepted as the program, so .exe is tried and the error
  // names that second path.
  EXPECT_EQ(folder.error().message(), (dir_ / "folder.exe").string().insert(0, "stat ") + ": No such file or directory");
  auto ext = exePath((dir_ / "prog.bin").string());
  ASSERT_FALSE(ext.has_value());
  EXPECT_NE(ext.error().message().find("No such file"), std::string::npos) << "another extension is not tried with .exe";
  fs::create_directories(dir_ / "dir.d");
  auto dird = exePath((dir_ / "dir.d").string());
  ASSERT_FALSE(dird.has_value());
  // With an extension there is no second try, so the folder itself is reported.
  EXPECT_EQ(dird.error().message(), (dir_ / "dir.d").string() + " is directory");
}

}  // namespace
}  // namespace kelvane::agent::app
