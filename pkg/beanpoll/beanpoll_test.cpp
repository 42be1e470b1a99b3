#include "pkg/beanpoll/beanpoll.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "pkg/beanpoll/beanpoll_impl.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/status/health/health.h"
#include "pkg/status/status.h"
#include "pkg/util/eventually.h"
#include "pkg/util/poll.h"
#include "pkg/util/signal_testutil.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::beanpoll {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<config::Config> NewCfg() {
  auto cfg = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  config::InitConfig(*cfg);
  return cfg;
}

TEST(BeanpollArgs, DefaultsGiveTheFullCommandLine) {
  auto cfg = NewCfg();
  SetDistPathFunc([] { return std::string("/opt/k/bin/agent/dist"); });
  Beanpoll b(*cfg);
  auto args = b.BuildArgs();
  ASSERT_TRUE(args.has_value());
  const std::vector<std::string> want{"-Xmx200m", "-Xms50m", "-classpath", "/opt/k/bin/agent/dist/jmx/beanpoll.jar",
                                      "org.zephrel.beanpoll.Viz", "--ipc_host", "localhost", "--ipc_port", "5001",
                                      "--check_period", "40000", "--thread_pool_size", "3", "--collection_timeout",
                                      "60", "--reconnection_timeout", "60", "--reconnection_thread_pool_size", "3",
                                      "--log_level", "INFO", "--reporter", "statsd:localhost:8125", "collect"};
  EXPECT_EQ(*args, want);
  SetDistPathFunc(nullptr);
}

TEST(BeanpollArgs, OptionsReporterAndClassPath) {
  struct Case {
    const char* name;
    std::function<void(config::Config&, Beanpoll&)> set;
    std::vector<std::string> head;  // the arguments before "-classpath"
    std::string classpath;
    std::string reporter;
  };
  const std::vector<Case> cases = {
      {"heap set keeps the initial default", [](config::Config&, Beanpoll& b) { b.JavaOptions = "-Dx=1  -Xmx1g"; },
       {"-Dx=1", "-Xmx1g", "-Xms50m"}, "/jmx/beanpoll.jar", "statsd:localhost:8125"},
      {"MaxHeapSize and InitialHeapSize count",
       [](config::Config&, Beanpoll& b) { b.JavaOptions = "-XX:MaxHeapSize=1g -XX:InitialHeapSize=9m"; },
       {"-XX:MaxHeapSize=1g", "-XX:InitialHeapSize=9m"}, "/jmx/beanpoll.jar", "statsd:localhost:8125"},
      {"bind host 0.0.0.0 is localhost",
       [](config::Config& c, Beanpoll&) {
         c.Set("bind_host", "0.0.0.0");
         c.Set("zepstatsd_port", 9125);
       },
       {"-Xmx200m", "-Xms50m"}, "/jmx/beanpoll.jar", "statsd:localhost:9125"},
      {"another bind host stays", [](config::Config& c, Beanpoll&) { c.Set("bind_host", "127.0.0.2"); },
       {"-Xmx200m", "-Xms50m"}, "/jmx/beanpoll.jar", "statsd:127.0.0.2:8125"},
      {"class path order",
       [](config::Config& c, Beanpoll& b) {
         b.JavaCustomJarPaths = std::vector<std::string>{"a.jar", "b.jar"};
         c.Set("jmx_custom_jars", config::StringList{"c.jar"});
         b.JavaToolsJarPath = "t.jar";
       },
       {"-Xmx200m", "-Xms50m"}, "a.jar:b.jar:c.jar:t.jar:/jmx/beanpoll.jar", "statsd:localhost:8125"},
      {"container support", [](config::Config& c, Beanpoll&) { c.Set("jmx_use_container_support", true); },
       {"-XX:+UseContainerSupport"}, "/jmx/beanpoll.jar", "statsd:localhost:8125"},
      {"cgroup limit", [](config::Config& c, Beanpoll&) { c.Set("jmx_use_cgroup_memory_limit", true); },
       {"-XX:+UnlockExperimentalVMOptions", "-XX:+UseCGroupMemoryLimitForHeap"}, "/jmx/beanpoll.jar",
       "statsd:localhost:8125"},
      {"cgroup limit with a heap option adds nothing",
       [](config::Config& c, Beanpoll& b) {
         c.Set("jmx_use_cgroup_memory_limit", true);
         b.JavaOptions = "-Xms1m";
       },
       {"-Xms1m"}, "/jmx/beanpoll.jar", "statsd:localhost:8125"},
      {"json reporter", [](config::Config&, Beanpoll& b) { b.Reporter = "json"; }, {"-Xmx200m", "-Xms50m"},
       "/jmx/beanpoll.jar", "json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = NewCfg();
    Beanpoll b(*cfg);
    c.set(*cfg, b);
    auto args = b.BuildArgs();
    ASSERT_TRUE(args.has_value()) << args.error().message();
    auto cp = std::find(args->begin(), args->end(), "-classpath");
    ASSERT_NE(cp, args->end());
    EXPECT_EQ(std::vector<std::string>(args->begin(), cp), c.head);
    EXPECT_EQ(*(cp + 1), c.classpath);
    auto rep = std::find(args->begin(), args->end(), "--reporter");
    ASSERT_NE(rep, args->end());
    EXPECT_EQ(*(rep + 1), c.reporter);
  }
}

TEST(BeanpollArgs, UnixReporterOnlyWhileTheListenerRuns) {
  auto cfg = NewCfg();
  cfg->Set("zepstatsd_socket", "/run/k/statsd.sock");
  bool running = true;
  SetStatsdUDSRunningFunc([&running] { return running; });
  Beanpoll b(*cfg);
  auto args = b.BuildArgs();
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ((*args)[args->size() - 2], "statsd:unix:///run/k/statsd.sock");
  running = false;
  args = b.BuildArgs();
  EXPECT_EQ((*args)[args->size() - 2], "statsd:localhost:8125");
  SetStatsdUDSRunningFunc(nullptr);
}

TEST(BeanpollArgs, IncompatibleContainerOptionsStartNothing) {
  auto cfg = NewCfg();
  cfg->Set("jmx_use_container_support", true);
  cfg->Set("jmx_use_cgroup_memory_limit", true);
  Beanpoll b(*cfg);
  util::Error err = b.Start(false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "incompatible options \" -XX:+UseContainerSupport\" and \" -XX:+UnlockExperimentalVMOptions "
            "-XX:+UseCGroupMemoryLimitForHeap\"");
  EXPECT_EQ(b.Launches(), 0);
}

TEST(BeanpollArgs, IPCSettingsAndFlags) {
  auto cfg = NewCfg();
  cfg->Set("cmd_host", "0.0.0.0");
  cfg->Set("log_format_rfc3339", true);
  Beanpoll b(*cfg);
  b.IPCPort = 41000;
  b.Command = "list_everything";
  b.LogLevel = "Warning";
  auto args = b.BuildArgs();
  ASSERT_TRUE(args.has_value());
  const std::string line = [&] {
    std::string s;
    for (const auto& a : *args) s += a + " ";
    return s;
  }();
  EXPECT_NE(line.find("--ipc_host 0.0.0.0 --ipc_port 41000 "), std::string::npos) << line;
  EXPECT_NE(line.find("--log_level WARN --reporter statsd:localhost:8125 --log_format_rfc3339 list_everything "),
            std::string::npos)
      << line;
}

TEST(BeanpollLevels, Map) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"trace", "TRACE"}, {"DEBUG", "DEBUG"}, {"info", "INFO"},     {"warn", "WARN"},  {"Warning", "WARN"},
      {"error", "ERROR"}, {"err", "ERROR"},   {"critical", "FATAL"}, {"off", "OFF"},   {"verbose", "INFO"},
      {"", "INFO"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(MapLogLevel(in), out) << in;
}

TEST(BeanpollConfigure, FirstWinsAndToolsJar) {
  auto cfg = NewCfg();
  Beanpoll b(*cfg);
  EXPECT_FALSE(b.ConfigureFromInstance(integration::Data("java_bin_path: /j1\njava_options: -Da\n")));
  EXPECT_FALSE(b.ConfigureFromInitConfig(
      integration::Data("java_bin_path: /j2\njava_options: -Db\ntools_jar_path: /t.jar\ncustom_jar_paths: [x.jar]\n")));
  EXPECT_FALSE(b.ConfigureFromInitConfig(integration::Data("custom_jar_paths: [y.jar]\n")));
  EXPECT_EQ(b.JavaBinPath, "/j1");
  EXPECT_EQ(b.JavaOptions, "-Da");
  EXPECT_EQ(b.JavaToolsJarPath, "/t.jar");
  ASSERT_TRUE(b.JavaCustomJarPaths.has_value());
  EXPECT_EQ(*b.JavaCustomJarPaths, std::vector<std::string>{"x.jar"});

  // An explicit empty list counts as a list.
  Beanpoll e(*cfg);
  EXPECT_FALSE(e.ConfigureFromInitConfig(integration::Data("custom_jar_paths: []\n")));
  EXPECT_FALSE(e.ConfigureFromInitConfig(integration::Data("custom_jar_paths: [z.jar]\n")));
  EXPECT_EQ(e.JavaCustomJarPaths, std::vector<std::string>{});

  Beanpoll t(*cfg);
  util::Error err = t.ConfigureFromInstance(integration::Data("process_name_regex: .*tomcat.*\n"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("You must specify the path to tools.jar. See ", 0), 0u);
  EXPECT_TRUE(err.message().ends_with(" for more information"));
  EXPECT_FALSE(t.ConfigureFromInstance(integration::Data("process_name_regex: x\ntools_jar_path: /t.jar\n")));

  Beanpoll bad(*cfg);
  EXPECT_TRUE(bad.ConfigureFromInitConfig(integration::Data("custom_jar_paths: notalist\n")));
  EXPECT_TRUE(bad.ConfigureFromInstance(integration::Data("java_options: [a, b]\n")));
  EXPECT_TRUE(bad.ConfigureFromInstance(integration::Data("{ bad")));
  EXPECT_FALSE(bad.JavaCustomJarPaths.has_value());
}

TEST(BeanpollLines, LongLinesArePassedOnInPieces) {
  std::vector<std::string> got;
  OutputFn emit = [&](std::string_view l) { got.emplace_back(l); };
  std::string pending;
  std::string big(kMaxLinePiece * 2 + 10, 'x');
  big[0] = 'A';
  big[big.size() - 1] = 'Z';
  const std::string input = "one\r\n" + big + "\ntwo\nthr";
  // Fed in odd chunks.
  for (size_t i = 0; i < input.size(); i += 7777) {
    SplitLines(pending, std::string_view(input).substr(i, 7777), emit);
  }
  SplitLines(pending, "ee", emit);
  FlushLines(pending, emit);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], "one");
  EXPECT_EQ(got[1].size(), kMaxLinePiece);
  EXPECT_EQ(got[2].size(), kMaxLinePiece);
  EXPECT_EQ(got[3], "xxxxxxxxxZ");
  EXPECT_EQ(got[1] + got[2] + got[3], big);
  EXPECT_EQ(got[4], "two");
  EXPECT_EQ(got[5], "three");
}

TEST(BeanpollLimiter, Budget) {
  using namespace std::chrono;
  const auto t0 = system_clock::now();
  RestartLimiter none(0, 5);
  EXPECT_FALSE(none.canRestart(t0));
  RestartLimiter one(1, 5);
  EXPECT_FALSE(one.canRestart(t0));
  RestartLimiter three(3, 5);
  EXPECT_TRUE(three.canRestart(t0));
  EXPECT_TRUE(three.canRestart(t0 + seconds(1)));
  EXPECT_FALSE(three.canRestart(t0 + seconds(2)));
  RestartLimiter spaced(3, 5);
  for (int i = 0; i < 10; i++) EXPECT_TRUE(spaced.canRestart(t0 + seconds(6 * i))) << i;
}

// ---- real child processes -----------------------------------------------------

class BeanpollProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("beanpoll_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    cfg_ = NewCfg();
    cfg_->Set("jmx_restart_interval", 5);
    status::SetJMXStartupError({});
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A stand-in for java: `body` runs with the launch count in $N.
  std::string Script(const std::string& body) {
    const fs::path p = dir_ / "java";
    std::ofstream(p) << "#!/bin/sh\nD=" << dir_.string() << "\necho x >> $D/launches\n"
                     << "N=$(wc -l < $D/launches)\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  int Launches() {
    std::ifstream in(dir_ / "launches");
    int n = 0;
    std::string l;
    while (std::getline(in, l)) n++;
    return n;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::shared_ptr<config::Config> cfg_;
};

TEST_F(BeanpollProcess, UnmanagedRunOutputEnvironmentAndExitStatus) {
  ::setenv("SESSION_TOKEN", "stale", 1);
  Beanpoll b(*cfg_);
  b.JavaBinPath = Script("env | grep '^SESSION_TOKEN=' > $D/env\necho \"$@\" > $D/argv\n"
                         "echo out-line; echo err-line >&2; printf 'no-newline'; exit 3");
  std::mutex mu;
  std::vector<std::string> lines;
  b.Output = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  ASSERT_FALSE(b.Start(false));
  util::Error err = b.Wait();
  ::unsetenv("SESSION_TOKEN");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "exit status 3");
  EXPECT_EQ(lines, (std::vector<std::string>{"out-line", "no-newline"}));
  // One token, the agent's (none held in this test: empty), not the inherited one.
  EXPECT_EQ(Read("env"), "SESSION_TOKEN=\n");
  EXPECT_TRUE(Read("argv").ends_with("--reporter statsd:localhost:8125 collect\n")) << Read("argv");
}

TEST_F(BeanpollProcess, MissingJavaIsAStartError) {
  Beanpoll b(*cfg_);
  b.JavaBinPath = (dir_ / "nosuchjava").string();
  util::Error err = b.Start(true);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("nosuchjava"), std::string::npos);
}

TEST_F(BeanpollProcess, FailingExitsAreRestartedUntilTheBudgetIsSpent) {
  Beanpoll b(*cfg_);
  b.JavaBinPath = Script("exit 1");
  ASSERT_FALSE(b.Start(true));
  ASSERT_TRUE(util::Eventually([&] { return !status::GetJMXStartupError().LastError.empty(); },
                               std::chrono::seconds(10)));
  EXPECT_EQ(status::GetJMXStartupError().LastError,
            "Too many Beanpoll restarts (3) in time interval (5s) - giving up");
  EXPECT_EQ(Launches(), 3);
  // The kill of an ended fetcher fails; the stop still ends.
  EXPECT_TRUE(b.Stop());
}

TEST_F(BeanpollProcess, CleanExitIsNotRestarted) {
  Beanpoll b(*cfg_);
  b.JavaBinPath = Script("exit 0");
  ASSERT_FALSE(b.Start(true));
  ASSERT_TRUE(util::Eventually([&] { return Launches() == 1; }, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Launches(), 1);
  EXPECT_EQ(b.Launches(), 1);
  (void)b.Stop();
  EXPECT_EQ(status::GetJMXStartupError().LastError, "");
}

TEST_F(BeanpollProcess, FirstFailureRestartedOnce) {
  Beanpoll b(*cfg_);
  b.JavaBinPath = Script("if [ $N = 1 ]; then exit 3; fi\nexec sleep 30");
  ASSERT_FALSE(b.Start(true));
  ASSERT_TRUE(util::Eventually([&] { return Launches() == 2; }, std::chrono::seconds(5)));
  EXPECT_FALSE(b.Stop());
  EXPECT_EQ(Launches(), 2);
  EXPECT_EQ(status::GetJMXStartupError().LastError, "");
}

TEST_F(BeanpollProcess, StopsOwnKillIsNoRestartFailure) {
  // With a budget of one every counted exit gives up: the stop's kill must
  // not be counted.
  cfg_->Set("jmx_max_restarts", 1);
  Beanpoll b(*cfg_);
  b.JavaBinPath = Script("exec sleep 30");
  ASSERT_FALSE(b.Start(true));
  ASSERT_TRUE(util::Eventually([&] { return Launches() == 1; }, std::chrono::seconds(5)));
  EXPECT_FALSE(b.Stop());
  EXPECT_EQ(status::GetJMXStartupError().LastError, "");
}

// The managed fetcher's liveness registration is there while it runs and
// gone after the stop, also when no heartbeat tick came between the two.
TEST_F(BeanpollProcess, HealthRegistrationGoesWithTheStop) {
  // Fetchers given up on by earlier tests stay registered: counted.
  auto registrations = [] {
    const health::Status st = health::GetLive();
    return std::count(st.Healthy.begin(), st.Healthy.end(), "beanpoll") +
           std::count(st.Unhealthy.begin(), st.Unhealthy.end(), "beanpoll");
  };
  const auto before = registrations();
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    Beanpoll b(*cfg_);
    b.JavaBinPath = Script("exec sleep 30");
    ASSERT_FALSE(b.Start(true));
    ASSERT_TRUE(util::Eventually([&] { return registrations() == before + 1; }, std::chrono::seconds(5)));
    EXPECT_FALSE(b.Stop());
    EXPECT_EQ(registrations(), before) << "\"beanpoll\" still registered after the stop";
  }
}

TEST_F(BeanpollProcess, StopKillsTheWholeProcessGroup) {
  Beanpoll b(*cfg_);
  // A wrapper that starts the real program and waits for it.
  b.JavaBinPath = Script("sleep 30 &\necho $! > $D/child\nwait");
  ASSERT_FALSE(b.Start(true));
  ASSERT_TRUE(util::Eventually([&] { return !Read("child").empty(); }, std::chrono::seconds(5)));
  const pid_t child = static_cast<pid_t>(std::stoi(Read("child")));
  EXPECT_FALSE(b.Stop());
  auto gone = [child] {
    if (::kill(child, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, comm, state;
    stat >> pid >> comm >> state;
    return state == "Z";
  };
  EXPECT_TRUE(util::Eventually(gone, std::chrono::seconds(3)));
}

// A grandchild that left the fetcher's session keeps its output pipe open:
// the readers end when the fetcher has ended, so neither a stop, a wait
// nor a restart waits for the grandchild.
TEST_F(BeanpollProcess, AnEscapedGrandchildHoldingThePipeHoldsNothingUp) {
  enum class Op { kStop, kWait };
  const std::string escape = "setsid sleep 30 %s &\necho $! > $D/grandchild\n";
  struct Case {
    const char* name;
    std::string script;  // after "echo before"
    bool manage;
    Op op;
    int launches;  // before the operation
  } cases[] = {
      {"managed stop, stdout held", util::Sprintf(escape, "2>/dev/null") + "exec sleep 30", true, Op::kStop, 1},
      {"managed stop, stderr held", util::Sprintf(escape, ">/dev/null") + "exec sleep 30", true, Op::kStop, 1},
      {"unmanaged stop", util::Sprintf(escape, "2>/dev/null") + "exec sleep 30", false, Op::kStop, 1},
      {"unmanaged wait", util::Sprintf(escape, "2>/dev/null") + "exit 0", false, Op::kWait, 1},
      {"restart, then stop",
       "if [ $N = 1 ]; then\n" + util::Sprintf(escape, "2>/dev/null") + "exit 3\nfi\nexec sleep 30", true, Op::kStop,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "launches");
    fs::remove(dir_ / "grandchild");
    Beanpoll b(*cfg_);
    b.JavaBinPath = Script("echo before\n" + c.script);
    std::mutex mu;
    std::vector<std::string> lines;
    b.Output = [&](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
    ASSERT_FALSE(b.Start(c.manage));
    ASSERT_TRUE(util::Eventually([&] { return !Read("grandchild").empty() && Launches() >= c.launches; }));
    const pid_t grandchild = static_cast<pid_t>(std::stoi(Read("grandchild")));
    std::atomic<bool> done{false};
    std::thread op([&] {
      (void)(c.op == Op::kStop ? b.Stop() : b.Wait());
      done = true;
    });
    // The stop's bound is a second; the joins after it take no time.
    const bool ended = util::Eventually([&] { return done.load(); }, std::chrono::seconds(5));
    ::kill(grandchild, SIGKILL);  // releases a reader that waits for it
    op.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(b.ReadersRunning(), 0);
    EXPECT_EQ(Launches(), c.launches);
    std::lock_guard lock(mu);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "before"), lines.end());
  }
}

// A restart racing the stop: the stop kills the newest process or keeps
// the restart from happening, never reports the old one's end as its own
// failure, and joins every reader started.
TEST_F(BeanpollProcess, StopRacingARestartJoinsEveryReader) {
  cfg_->Set("jmx_max_restarts", 100000);
  cfg_->Set("jmx_restart_interval", 0);
  struct Case {
    const char* script;
    int stopAfter;  // launches
  } cases[] = {{"exit 1", 1},  {"exit 1", 2},  {"exit 1", 3},  {"exit 1", 5},
               {"echo out; exit 1", 1}, {"echo out; exit 1", 2},
               {"echo out; exit 1", 4}, {"echo out; exit 1", 8}};
  for (int round = 0; round < 3; round++) {
    for (const auto& c : cases) {
      SCOPED_TRACE(util::Sprintf("%s, stop after %d", c.script, c.stopAfter));
      Beanpoll b(*cfg_);
      b.JavaBinPath = Script(c.script);
      std::atomic<bool> stopped{false};
      std::atomic<int> lateLines{0};
      b.Output = [&](std::string_view) {
        if (stopped) lateLines++;
      };
      ASSERT_FALSE(b.Start(true));
      ASSERT_TRUE(util::Eventually([&] { return b.Launches() >= c.stopAfter; }));
      util::Error err = b.Stop();
      stopped = true;
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(b.ReadersRunning(), 0);
      const int launches = b.Launches();
      EXPECT_EQ(lateLines.load(), 0);
      EXPECT_EQ(b.Launches(), launches);
      EXPECT_EQ(status::GetJMXStartupError().LastError, "");
    }
  }
}

// The stop's wait for the fetcher's end, while the thread takes a signal
// every 2 ms (as every stack dump sends one): a signal is neither the end
// nor the end of the wait.
TEST(BeanpollEndsWithin, SignalsDoNotCutTheWaitShort) {
  struct Case {
    std::string name;
    bool endsDuring;  // the child ends once 20 signals were sent
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"still running", false, false}, {"ends during the wait", true, true}}) {
    SCOPED_TRACE(c.name);
    int release[2];
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(release[1]);  // the parent's close is the end of the stream
      char byte = 0;
      while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {}
      ::_exit(0);
    }
    ::close(release[0]);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(pidfd, 0) << std::strerror(errno);
    util::SignalHammer hammer(::pthread_self());
    std::thread ender = util::StartThread("ends-within", [&] {
      while (c.endsDuring && hammer.Sent() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (c.endsDuring) (void)!::write(release[1], "x", 1);
    });
    const auto start = std::chrono::steady_clock::now();
    const bool ended = detail::EndsWithin(pidfd, std::chrono::milliseconds(c.endsDuring ? 20000 : 300));
    const auto took = std::chrono::steady_clock::now() - start;
    const int64_t sent = hammer.Sent();
    hammer.Stop();
    ender.join();
    EXPECT_EQ(ended, c.want);
    if (!c.endsDuring) {
      EXPECT_GE(took, std::chrono::milliseconds(300));
      EXPECT_GE(sent, 5) << "the wait was never interrupted";
    }
    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(util::WaitPid(child, &status, 0), child);
    ::close(pidfd);
  }
}

}  // namespace
}  // namespace kelvane::beanpoll
