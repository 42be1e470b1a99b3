#include "cmd/manager/autoexit.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "pkg/util/eventually.h"

namespace kelvane::manager {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

template <class F>
bool PollUntil(F f) {
  return util::Eventually(std::move(f), seconds(10));
}

Processes Table(std::initializer_list<std::pair<int32_t, std::string>> rows) {
  Processes p;
  for (const auto& [pid, name] : rows) p.emplace(pid, Process{pid, name});
  return p;
}

TEST(NoProcessExit, PatternsMatchWholeNames) {
  struct Case {
    const char* what;
    Processes procs;
    std::vector<std::string> extra;
    bool want;
  };
  const Case cases[] = {
      {"only agent programs", Table({{1, "pause"}, {7, "agent"}, {8, "taskwatch"}, {9, "spanhub"}}), {}, true},
      {"ssh-agent is not an agent", Table({{1, "agent"}, {2, "ssh-agent"}}), {}, false},
      {"agent as a suffix of a longer name", Table({{1, "agent"}, {2, "gpg-agent"}}), {}, false},
      {"an unrelated process", Table({{1, "agent"}, {2, "bash"}}), {}, false},
      {"an extra pattern excludes it", Table({{1, "agent"}, {2, "bash"}}), {"ba.h"}, true},
      {"extra patterns are anchored too", Table({{1, "agent"}, {2, "bash"}}), {"as"}, false},
      {"s6 supervisors", Table({{1, "s6-svscan"}, {2, "s6-supervise"}, {3, "deepsense"}}), {}, true},
  };
  for (const auto& c : cases) {
    Processes procs = c.procs;
    auto d = DefaultNoProcessExit(c.extra, [procs] { return std::expected<Processes, util::Error>(procs); });
    ASSERT_TRUE(d.has_value()) << c.what;
    EXPECT_EQ((*d)->check(), c.want) << c.what;
  }
}

TEST(NoProcessExit, ListFailureDoesNotHold) {
  auto d = DefaultNoProcessExit({}, [] { return std::expected<Processes, util::Error>(std::unexpected(util::Error("boom"))); });
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE((*d)->check());
}

TEST(NoProcessExit, PatternThatDoesNotCompileIsAnError) {
  auto d = DefaultNoProcessExit({"ok", "["});
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().message().find("["), std::string::npos);
}

TEST(AllProcesses, NamesFromExeCommandLineOrComm) {
  char tmpl[] = "/tmp/kelvane-proc-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  fs::create_directories(root / "10");
  fs::create_symlink("/opt/kelvane/bin/agent (deleted)", root / "10" / "exe");
  fs::create_directories(root / "11");
  {
    std::ofstream(root / "11" / "cmdline", std::ios::binary) << std::string("/usr/bin/ssh-agent\0-D\0", 22);
  }
  fs::create_directories(root / "12");
  { std::ofstream(root / "12" / "comm") << "kworker/0:1\n"; }
  fs::create_directories(root / "self");
  fs::create_directories(root / "sys");
  for (const char* pid : {"10", "11", "12"}) {
    std::ofstream(root / pid / "stat") << pid << " (x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 0 1 1 0\n";
  }
  auto procs = AllProcesses(root.string());
  fs::remove_all(root);
  ASSERT_TRUE(procs.has_value());
  ASSERT_EQ(procs->size(), 3u);
  EXPECT_EQ(procs->at(10).name, "agent");
  EXPECT_EQ(procs->at(11).name, "ssh-agent");
  EXPECT_EQ(procs->at(12).name, "kworker/0:1");
  EXPECT_FALSE(AllProcesses("/nonexistent-proc").has_value());
}

// A detector whose answers the test scripts, counting its calls.
class ScriptedDetector : public ExitDetector {
 public:
  explicit ScriptedDetector(std::vector<bool> answers) : answers_(std::move(answers)) {}
  bool check() override {
    std::lock_guard lock(mu_);
    const bool v = calls_ < answers_.size() ? answers_[calls_] : answers_.back();
    ++calls_;
    return v;
  }
  size_t calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<bool> answers_;
  size_t calls_ = 0;
};

struct WatcherFixture {
  util::FakeClock clock;
  std::atomic<int> raised{0};
  std::atomic<int> exitCode{-1};
  ScriptedDetector* detector = nullptr;
  std::unique_ptr<AutoExitWatcher> watcher;
  util::CancelFunc cancel;

  void Start(std::vector<bool> answers, util::Duration validation, bool raise_fails = false) {
    auto d = std::make_unique<ScriptedDetector>(std::move(answers));
    detector = d.get();
    auto [ctx, c] = util::WithCancel(util::Background());
    cancel = c;
    AutoExitWatcher::Options o;
    o.clock = &clock;
    o.raiseInterrupt = [this, raise_fails]() -> util::Error {
      ++raised;
      return raise_fails ? util::Error("operation not permitted") : util::Error{};
    };
    o.exitProcess = [this](int code) { exitCode = code; };
    watcher = std::make_unique<AutoExitWatcher>(ctx, std::move(d), validation, o);
  }
  // One check period, waiting until the watcher has run its check.
  void Tick(size_t n) {
    clock.Add(kAutoExitCheckPeriod);
    ASSERT_TRUE(PollUntil([&] { return detector->calls() >= n; }));
  }
};

TEST(AutoExitWatcher, LeavesAtTheThirdConsecutiveTickWithSixtySeconds) {
  WatcherFixture f;
  f.Start({true}, seconds(60));
  f.Tick(1);
  f.Tick(2);
  EXPECT_EQ(f.raised.load(), 0) << "60s after the start is not more than the period";
  f.Tick(3);
  f.watcher->Join();
  EXPECT_EQ(f.raised.load(), 1);
  EXPECT_EQ(f.exitCode.load(), -1);
}

TEST(AutoExitWatcher, AProcessAtOneTickResetsThePeriod) {
  WatcherFixture f;
  f.Start({true, true, false, true, true, true}, seconds(60));
  for (size_t i = 1; i <= 5; ++i) f.Tick(i);
  EXPECT_EQ(f.raised.load(), 0);
  f.Tick(6);
  f.watcher->Join();
  EXPECT_EQ(f.raised.load(), 1);
}

TEST(AutoExitWatcher, SignalFailureEndsTheProcessWithStatusOne) {
  WatcherFixture f;
  f.Start({true}, seconds(0), /*raise_fails=*/true);
  f.Tick(1);
  f.watcher->Join();
  EXPECT_EQ(f.raised.load(), 1);
  EXPECT_EQ(f.exitCode.load(), 1);
}

TEST(AutoExitWatcher, CancelledContextEndsTheTaskWithoutStop) {
  WatcherFixture f;
  f.Start({true}, seconds(60));
  f.Tick(1);
  f.cancel();
  f.watcher->Join();
  EXPECT_EQ(f.raised.load(), 0);
}

TEST(ConfigureAutoExit, DisabledStartsNothingAndBadPatternFails) {
  auto cfg = config::NewConfig("test", "TEST", std::nullopt);
  cfg->SetDefault("auto_exit.noprocess.enabled", false);
  cfg->SetDefault("auto_exit.noprocess.excluded_processes", config::StringList{});
  cfg->SetDefault("auto_exit.validation_period", int64_t{60});
  EXPECT_FALSE(ConfigureAutoExit(util::Background(), *cfg));
  cfg->Set("auto_exit.noprocess.enabled", true);
  cfg->Set("auto_exit.noprocess.excluded_processes", config::StringList{"["});
  EXPECT_TRUE(ConfigureAutoExit(util::Background(), *cfg));
  WaitAutoExit();
}

}  // namespace
}  // namespace kelvane::manager
