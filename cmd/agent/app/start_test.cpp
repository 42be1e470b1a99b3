#include "cmd/agent/app/start.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/agent/app/app_testutil.h"
#include "cmd/agent/app/container_runtimes.h"
#include "cmd/agent/app/metadata_setup.h"
#include "cmd/agent/app/services.h"
#include "cmd/agent/app/start_impl.h"
#include "cmd/agent/common/common.h"
#include "pkg/aggregator/aggregator.h"
#include "pkg/aggregator/aggregator_impl.h"
#include "pkg/collector/metadata/agentchecks/agentchecks.h"
#include "pkg/config/keys.h"
#include "pkg/metadata/host/host.h"
#include "pkg/setup/setup.h"
#include "pkg/util/eventually.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"

namespace kelvane::agent::app {
namespace {

namespace fs = std::filesystem;
namespace svc = platform::service;

// A configuration folder of its own for each test; the agent sends nowhere.
class AgentStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvane-start-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "conf");
    std::ofstream(dir_ / "conf" / "kelvane.yaml") << "hostname: unit-host\n"
                                                  << "api_key: 0123456789abcdef0123456789abcdef\n"
                                                  << "kel_url: http://127.0.0.1:9\n"
                                                  << "log_file: " << (dir_ / "agent.log").string() << "\n"
                                                  << "run_path: " << dir_.string() << "\n"
                                                  << "expvar_port: \"0\"\n"
                                                  << "cmd_port: 0\n"
                                                  << "use_zepstatsd: false\n"
                                                  << "apm_config:\n  enabled: false\n";
    ::setenv("KELVANE_SERVICE_ROOT", (dir_ / "services").c_str(), 1);
    // Each test starts from a fresh process-wide configuration, as a new
    // process would.
    auto cfg = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
    config::InitConfig(*cfg);
    config::ReplaceGlobal(cfg);
    Globals() = GlobalParams{};
    Globals().confFilePath = (dir_ / "conf").string();
    pidfile_ = dir_ / "run" / "agent.pid";
  }
  void TearDown() override {
    ShutdownProcessTasks();
    aggregator::ResetAggregatorForTest();
    std::error_code ignored;  // a stopped component may still be removing its files
    fs::remove_all(dir_, ignored);
  }

  // runWith on a task of its own; the result arrives on `result`.
  void StartRun() {
    task_ = std::thread([this] { result_.Send(runWith(signals_)); });
  }
  util::Error Finish() {
    auto r = result_.Recv();
    task_.join();
    return r.value_or(util::Error("no result"));
  }

  fs::path dir_;
  fs::path pidfile_;
  util::Chan<int> signals_{1};
  util::Chan<util::Error> result_{1};
  std::thread task_;
};

TEST_F(AgentStartTest, SignalStopsTheAgentAndRemovesThePidFile) {
  Globals().pidfilePath = pidfile_.string();
  StartRun();
  ASSERT_TRUE(PollUntil([&] { return ReadFile(pidfile_) == std::to_string(::getpid()); }));
  signals_.Send(SIGINT);
  EXPECT_FALSE(Finish());
  EXPECT_FALSE(fs::exists(pidfile_));
}

// A first start makes the run folder, for the agent's user only, and writes
// its version history there.
TEST_F(AgentStartTest, FirstStartMakesTheRunFolder) {
  const fs::path run = dir_ / "state" / "run";
  ::setenv("KEL_RUN_PATH", run.c_str(), 1);
  StartRun();
  ASSERT_TRUE(PollUntil([&] { return fs::exists(run / "version-history.json"); }));
  common::StopQueue().Send(true);
  EXPECT_FALSE(Finish());
  ::unsetenv("KEL_RUN_PATH");
  EXPECT_EQ(fs::status(run).permissions() & fs::perms::all, fs::perms::owner_all);
}

// A source nothing installed is named; a started agent has installed every
// one (the container runtimes are registered by the program's entry,
// before any command).
TEST_F(AgentStartTest, TheStartInstallsEverySourceAndTheCheckNamesMissingOnes) {
  metadata::host::Sources host = metadata::host::SetSources({});
  collector::agentchecks::Sources checks = collector::agentchecks::SetSources({});
  const std::vector<std::string> unset = SourcesLeftUnset();
  metadata::host::SetSources(std::move(host));
  collector::agentchecks::SetSources(std::move(checks));
  for (const char* name : {"host.clusterName", "host.metaClusterName", "host.dockerTags", "agent_checks.configErrors",
                           "agent_checks.jmxStartupError"}) {
    EXPECT_NE(std::find(unset.begin(), unset.end(), name), unset.end()) << name;
  }

  // What the program's entry installs first.
  setup::Install<setup::Program::kAgent>();
  RegisterContainerRuntimes();
  StartRun();
  const fs::path log = dir_ / "agent.log";
  EXPECT_TRUE(PollUntil([&] {
    return ReadFile(log).find("Every source of the status record and the metadata payloads is installed") !=
           std::string::npos;
  })) << ReadFile(log);
  EXPECT_EQ(SourcesLeftUnset(), std::vector<std::string>{});
  common::StopQueue().Send(true);
  EXPECT_FALSE(Finish());
}

TEST_F(AgentStartTest, ErrorStopQueueEndsRunWithAnError) {
  StartRun();
  common::ErrorStopQueue().Send(true);  // waits until the watcher takes it
  util::Error err = Finish();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "shutting down because of an error");
}

TEST_F(AgentStartTest, StopQueueEndsRunWithoutError) {
  StartRun();
  common::StopQueue().Send(true);
  EXPECT_FALSE(Finish());
}

TEST_F(AgentStartTest, PidFileOfARunningAgentEndsTheStartAndStaysInPlace) {
  fs::create_directories(pidfile_.parent_path());
  const std::string held = std::to_string(::getpid());
  std::ofstream(pidfile_) << held;
  Globals().pidfilePath = pidfile_.string();
  util::Error err = runWith(signals_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("Error while writing PID file, exiting: Pidfile already exists, please check "))
      << err.message();
  EXPECT_EQ(ReadFile(pidfile_), held) << "the stop removes only a pid file this process wrote";
}

TEST_F(AgentStartTest, MissingConfigurationEndsTheStart) {
  Globals().confFilePath = (dir_ / "nowhere").string();
  ::setenv("KEL_DISABLE_FILE_LOGGING", "true", 1);
  util::Error err = runWith(signals_);
  ::unsetenv("KEL_DISABLE_FILE_LOGGING");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with(
      "unable to set up global agent configuration: unable to load Kelvane config file: "))
      << err.message();
}

// The service handler driven as the service host drives it.
struct ServiceDriver {
  util::Chan<svc::ChangeRequest> requests{8};
  util::Chan<svc::Status> changes{64};
  std::pair<bool, uint32_t> code{true, 99};
  std::thread task;

  void Start() {
    task = std::thread([this] {
      agentWindowsService h;
      code = h.Execute({"KelvaneAgent"}, requests, changes);
      changes.Close();
    });
  }
  svc::Status Next() {
    auto s = changes.Recv();
    return s.value_or(svc::Status{svc::State::Stopped, 0xdead});
  }
  void Join() { task.join(); }
};

TEST_F(AgentStartTest, ServiceRunsAnswersInterrogateAndStops) {
  ServiceDriver d;
  d.Start();
  EXPECT_EQ(d.Next().state, svc::State::StartPending);
  const svc::Status running = d.Next();
  EXPECT_EQ(running.state, svc::State::Running);
  EXPECT_EQ(running.accepts, 0x105u);

  const svc::Status current{svc::State::Running, 0x105, 7, 0};
  d.requests.Send(svc::ChangeRequest{svc::kControlInterrogate, current});
  EXPECT_EQ(d.Next(), current);
  EXPECT_EQ(d.Next(), current) << "interrogate is answered twice";
  d.requests.Send(svc::ChangeRequest{200, current});  // unknown: the service keeps running
  d.requests.Send(svc::ChangeRequest{svc::kControlPreShutdown, current});
  EXPECT_EQ(d.Next().state, svc::State::StopPending);
  EXPECT_EQ(d.Next().state, svc::State::Stopped);
  d.Join();
  EXPECT_EQ(d.code, (std::pair<bool, uint32_t>{false, 0}));
}

TEST_F(AgentStartTest, ServiceStopsOnTheStopQueue) {
  ServiceDriver d;
  d.Start();
  EXPECT_EQ(d.Next().state, svc::State::StartPending);
  EXPECT_EQ(d.Next().state, svc::State::Running);
  common::StopQueue().Send(true);
  EXPECT_EQ(d.Next().state, svc::State::StopPending);
  EXPECT_EQ(d.Next().state, svc::State::Stopped);
  d.Join();
  EXPECT_EQ(d.code.second, 0u);
}

// A failed start stops what it had started, as `agent run`'s does: the
// stop's steps run before the service is reported stopped.
TEST_F(AgentStartTest, ServiceWithAFailedStartStopsWhatItStartedAndEndsWithExitCodeOne) {
  Globals().confFilePath = (dir_ / "nowhere").string();
  ::setenv("KEL_DISABLE_FILE_LOGGING", "true", 1);
  std::atomic<int> steps{0};
  SetStopStepHookForTest([&](std::string_view) { ++steps; });
  ServiceDriver d;
  d.Start();
  EXPECT_EQ(d.Next().state, svc::State::StartPending);
  EXPECT_EQ(d.Next().state, svc::State::StopPending);
  EXPECT_EQ(d.Next().state, svc::State::Stopped);
  const int stepsWhenStopped = steps.load();
  d.Join();
  SetStopStepHookForTest(nullptr);
  ::unsetenv("KEL_DISABLE_FILE_LOGGING");
  EXPECT_GT(stepsWhenStopped, 0) << "the stop ran before the service was reported stopped";
  EXPECT_EQ(d.code, (std::pair<bool, uint32_t>{false, 1}));
}

// What the process logs, on its standard error (a death test's child).
class StderrLog : public log::Backend {
 public:
  void Write(const log::Line& line) override {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.message.size()), line.message.data());
  }
};

// In a process of its own: a step that never returns from its stop holds
// the stop past its bound, which ends the process with a failure and a line
// that names the step.
TEST(StopBound, AStopHeldPastItsBoundExitsWithAFailureNamingTheStep) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log::SetupLogger(std::make_shared<StderrLog>(), "info");
        SetStopDeadlineForTest(std::chrono::seconds(3));
        SetStopStepHookForTest([](std::string_view step) {
          if (step == "the forwarder") util::Chan<int>(0).Recv();  // never returns
        });
        StopAgent();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(kStopCutStatus),
      "The stop did not end within 3s: the forwarder had not stopped, ending the process");
}

// The stop's steps in their order:
// the local API closes before the components its answers read, the tagger
// goes last.
const std::vector<std::string> kStopSteps{"the health catalog",
                                          "the auto-exit watcher",
                                          "the cloud provider detection",
                                          "zepstatsd",
                                          "the local API",
                                          "remote configuration",
                                          "the leader election",
                                          "the OTLP pipeline",
                                          "autodiscovery and the checks",
                                          "the metadata scheduler",
                                          "the check handling",
                                          "the SNMP traps server",
                                          "the Java fetcher",
                                          "the aggregator",
                                          "the forwarder",
                                          "the event-platform forwarder",
                                          "logs-agent",
                                          "the tagger",
                                          "the internal profiler",
                                          "the pid file",
                                          "the dependent services' start and the leader election"};

// Runs the stop and ends the process: 0 when its steps were kStopSteps.
[[noreturn]] void StopAndCompareSteps() {
  std::vector<std::string> steps;
  SetStopStepHookForTest([&](std::string_view step) { steps.emplace_back(step); });
  StopAgent();
  if (steps != kStopSteps) {
    for (const auto& s : steps) std::fprintf(stderr, "step: %s\n", s.c_str());
    std::_Exit(1);
  }
  std::fputs("in order\n", stderr);
  std::_Exit(0);
}

// In a process of its own.
TEST(StopOrder, TheStepsRunInTheirOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StopAndCompareSteps(), ::testing::ExitedWithCode(0), "in order");
}

TEST(StopBound, AStopRequestDuringTheStartWaitsForItAndPassesOn) {
  util::Chan<int> in(1);
  util::Chan<int> out(1);
  StopsDuringStart<int> watch(
      in, out, [](const int& v) { return v == 1 ? std::string("stop") : std::string(); }, std::chrono::seconds(30));
  in.Send(1);
  watch.StartEnded();
  EXPECT_EQ(out.RecvFor(std::chrono::seconds(10)), 1);
  in.Send(2);
  EXPECT_EQ(out.RecvFor(std::chrono::seconds(10)), 2) << "requests pass on after the start";
  in.Close();
  EXPECT_TRUE(util::Eventually([&] { return out.Closed(); }, std::chrono::seconds(10)));
}

// In a process of its own: the service's stop command during a start that
// never ends ends the process past the bound, as `agent run`'s signal does.
TEST(StopBound, AStopRequestDuringAHeldStartEndsTheProcessPastTheBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log::SetupLogger(std::make_shared<StderrLog>(), "info");
        SetStartStep("loading the check configurations");
        util::Chan<svc::ChangeRequest> requests(8);
        util::Chan<svc::ChangeRequest> taken(8);
        StopsDuringStart<svc::ChangeRequest> watch(
            requests, taken, [](const svc::ChangeRequest& r) { return r.cmd == svc::kControlStop ? "stop" : ""; },
            std::chrono::milliseconds(300));
        requests.Send(svc::ChangeRequest{svc::kControlInterrogate, {}});
        requests.Send(svc::ChangeRequest{svc::kControlStop, {}});
        util::Chan<int>(0).Recv();  // the start never ends
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(kStopCutStatus),
      "The start did not end within 300ms of the stop request \\(stop\\): still loading the check configurations");
}

}  // namespace
}  // namespace kelvane::agent::app
