#include "pkg/logs/input/listener/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/asio/accept_testutil.h"
#include "pkg/util/asio/cloexec_internal.h"
#include "pkg/util/asio/cloexec.h"
#include "pkg/util/clock.h"
#include "pkg/util/eventually.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/thread_testutil.h"

namespace kelvane::logs::input::listener {
namespace {

using namespace std::chrono_literals;

// Pipelines in turn: even calls get `a`, odd ones `b`.
class FakePipelines final : public pipeline::Provider {
 public:
  explicit FakePipelines(size_t capA = 100000, size_t capB = 100000) : a(capA), b(capB) {}
  message::MessageChan a, b;
  int calls = 0;
  void Flush(const util::Context&) override {}
  message::MessageChan* NextPipelineChan() override { return (calls++ % 2 == 0) ? &a : &b; }
  void Start() override {}
  void Stop() override {}
};

int FreePort(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::shared_ptr<config::LogSource> Source(const std::string& type, int port, std::string idle = "") {
  auto cfg = std::make_shared<config::LogsConfig>();
  cfg->Type = type;
  cfg->Port = port;
  cfg->IdleTimeout = std::move(idle);
  EXPECT_FALSE(cfg->Validate());
  return config::NewLogSource(type + std::to_string(port), cfg);
}

std::vector<std::string> Collect(message::MessageChan& ch, size_t want, std::chrono::seconds within = 10s) {
  std::vector<std::string> got;
  util::Eventually(
      [&] {
        while (auto m = ch.TryRecv()) got.push_back((*m)->Content);
        return got.size() >= want;
      },
      within);
  return got;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

bool Have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0; }

struct Fixture : ::testing::Test {
  config::LogSources sources;
  FakePipelines pipes;
  Options opts;
  std::unique_ptr<Launcher> launcher;
  void SetUp() override {
    opts.frameSize = 16;
    launcher = std::make_unique<Launcher>(sources, pipes, opts);
    launcher->Start();
  }
};

TEST(FitDatagram, Table) {
  struct Case {
    std::string in, want;
  };
  for (auto c : {Case{"", ""}, Case{"abc", "abc\n"}, Case{"abc\n", "abc\n"}, Case{"0123456789", "0123456789\n"},
                 Case{"0123456789a", "0123456789\n"}, Case{"0123456789abcdef", "0123456789\n"}}) {
    std::string d = c.in;
    FitDatagram(d, 10);
    EXPECT_EQ(d, c.want) << c.in;
  }
}

TEST(Options, FrameSizeFromSettings) {
  struct Case {
    int64_t set, want;
  };
  for (auto c : {Case{9000, 9000}, Case{100, 100}, Case{0, 9000}, Case{-5, 9000}}) {
    auto cfg = ::kelvane::config::NewConfig("kelvane", "KEL", ::kelvane::cascara::Replacer{{".", "_"}});
    ::kelvane::config::InitConfig(*cfg);
    cfg->Set("logs_config.frame_size", c.set);
    EXPECT_EQ(OptionsFromConfig(*cfg).frameSize, c.want) << c.set;
  }
}

TEST_F(Fixture, TCPLinesAndUnterminatedLastLine) {
  int port = FreePort(SOCK_STREAM);
  auto src = Source("tcp", port);
  sources.AddSource(src);
  ASSERT_TRUE(util::Eventually([&] { return src->Status.IsSuccess(); }));
  if (Have("socat")) {
    std::string cmd =
        "printf 'one\\ntwo lines longer than a frame\\nlast' | socat -u - TCP:127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  } else {
    int fd = Connect(port);
    SendAll(fd, "one\ntwo lines longer than a frame\nlast");
    ::close(fd);
  }
  EXPECT_EQ(Collect(pipes.a, 3), (std::vector<std::string>{"one", "two lines longer than a frame", "last"}));
  EXPECT_TRUE(util::Eventually([&] { return src->Status.GetError() == "Error: EOF"; }));
  EXPECT_EQ(src->BytesRead.load(), 38);
}

TEST_F(Fixture, TCPLogger) {
  if (!Have("logger")) GTEST_SKIP() << "logger not installed";
  int port = FreePort(SOCK_STREAM);
  auto src = Source("tcp", port);
  sources.AddSource(src);
  ASSERT_TRUE(util::Eventually([&] { return src->Status.IsSuccess(); }));
  std::string cmd = "logger -T -n 127.0.0.1 -P " + std::to_string(port) + " --rfc3164 -t app 'hello over tcp'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto got = Collect(pipes.a, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("app: hello over tcp"), std::string::npos) << got[0];
}

TEST_F(Fixture, UDPDatagrams) {
  int port = FreePort(SOCK_DGRAM);
  auto src = Source("udp", port);
  sources.AddSource(src);
  ASSERT_TRUE(util::Eventually([&] { return src->Status.IsSuccess(); }));
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (std::string d : {"no lf", "a\nb\n", "", "exactly16bytes!!", "longer than sixteen bytes"}) {
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ::close(fd);
  EXPECT_EQ(Collect(pipes.a, 5), (std::vector<std::string>{"no lf", "a", "b", "exactly16bytes!!", "longer than sixt"}));
  if (Have("logger")) {
    std::string cmd = "logger -d -n 127.0.0.1 -P " + std::to_string(port) + " --rfc3164 -t u x";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto got = Collect(pipes.a, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(0, 4), "<13>");  // cut at the frame size
  }
}

TEST_F(Fixture, BusyPortAndRemovedSourceFreesIt) {
  int port = FreePort(SOCK_STREAM);
  auto first = Source("tcp", port);
  auto second = Source("tcp", port);
  sources.AddSource(first);
  sources.AddSource(second);
  ASSERT_TRUE(util::Eventually([&] { return second->Status.IsError(); }));
  EXPECT_TRUE(first->Status.IsSuccess());
  EXPECT_EQ(second->Status.GetError().rfind("Error: ", 0), 0u);
  // The changed source takes the port once the old one is removed.
  sources.RemoveSource(first);
  auto changed = Source("tcp", port);
  sources.AddSource(changed);
  EXPECT_TRUE(util::Eventually([&] { return changed->Status.IsSuccess(); }));
}

// True once the peer has closed `fd` (a read gives the end of the stream).
bool ClosedByPeer(int fd, std::chrono::milliseconds within = 5000ms) {
  timeval tv{0, 20000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return util::Eventually(
      [&] {
        char byte;
        return ::recv(fd, &byte, 1, 0) == 0;
      },
      within);
}

constexpr const char* kPauseLine = "Can't accept a connection on port ";
constexpr const char* kRestartLine = "Can't listen on port ";

// Out of descriptors, with a client in its backlog that has sent its line:
// the listener pauses its accepts and keeps its socket (a close and a new
// one would reset the client, and lose the port to any thread that took the
// freed descriptor first), logs the pause once however often it tries
// again, and takes the client once a descriptor is free.
TEST(Listener, AtItsDescriptorLimitItKeepsItsPortAndTakesTheClientOnceOneIsFree) {
  log::logtest::Capture logs;
  config::LogSources sources;
  FakePipelines pipes;
  Launcher launcher(sources, pipes, Options{});
  launcher.Start();
  const int port = FreePort(SOCK_STREAM);
  auto src = Source("tcp", port);
  sources.AddSource(src);
  ASSERT_TRUE(util::Eventually([&] { return src->Status.IsSuccess(); }));
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowestFree = 0;
  while (::fcntl(lowestFree, F_GETFD) != -1) ++lowestFree;
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowestFree);  // no descriptor left for the accepted one
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (connected) SendAll(client, "waited\n");
  // Tried again after pauses of 5, 10, 20 and 40 ms.
  const bool retried = connected && util::Eventually([&] { return launcher.GetStats().acceptFailures.load() >= 5; });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(connected) << std::strerror(errno);
  ASSERT_TRUE(retried) << logs.All();

  EXPECT_EQ(Collect(pipes.a, 1), std::vector<std::string>{"waited"});
  EXPECT_EQ(launcher.GetStats().connectionsAccepted.load(), 1);
  EXPECT_EQ(logs.Count(kPauseLine), 1) << logs.All();
  EXPECT_EQ(logs.Count(kRestartLine), 0) << logs.All();
  EXPECT_TRUE(src->Status.IsSuccess());
  ::close(client);
  launcher.Stop();
}

// Each error an accept may fail with (injected while a client waits): one
// of the client's is passed over, untold; a want of resources pauses the
// listener, its socket and backlog kept, and is logged once for a run of
// failures; the listener's own error makes its socket anew (logged as
// such), and clients that come after are served.
TEST(Listener, AFailedAcceptIsPassedOverPausedOrMendedAsItsKindAsks) {
  for (const asioutil::AcceptErrorCase& c : asioutil::kAcceptErrorCases) {
    SCOPED_TRACE(std::string(std::strerror(c.err)) + ", " + asioutil::AcceptFailureName(c.failure));
    log::logtest::Capture logs;
    config::LogSources sources;
    FakePipelines pipes;
    const int failures = c.failure == asioutil::AcceptFailure::Listener ? 1 : 3;
    asioutil::FailingAccept::Arm(c.err, failures);
    asioutil::SetAccept4ForTest(&asioutil::FailingAccept::Accept4);  // before the listener's thread starts
    Launcher launcher(sources, pipes, Options{});
    launcher.Start();
    const int port = FreePort(SOCK_STREAM);
    auto src = Source("tcp", port);
    sources.AddSource(src);
    // Once its first accept found none pending, the client comes.
    ASSERT_TRUE(util::Eventually([&] { return src->Status.IsSuccess() && !asioutil::FailingAccept::Calls().empty(); }));
    const int first = Connect(port);
    SendAll(first, "first\n");
    EXPECT_TRUE(util::Eventually([] { return asioutil::FailingAccept::Spent(); }));
    switch (c.failure) {
      case asioutil::AcceptFailure::Client:
        EXPECT_EQ(Collect(pipes.a, 1), std::vector<std::string>{"first"});
        EXPECT_EQ(launcher.GetStats().acceptFailures.load(), 0);
        EXPECT_EQ(logs.Count(kPauseLine) + logs.Count(kRestartLine), 0) << logs.All();
        break;
      case asioutil::AcceptFailure::Resources:
        EXPECT_EQ(Collect(pipes.a, 1), std::vector<std::string>{"first"});
        EXPECT_EQ(launcher.GetStats().acceptFailures.load(), failures);
        EXPECT_EQ(logs.Count(kPauseLine), 1) << logs.All();
        EXPECT_EQ(logs.Count(kRestartLine), 0) << logs.All();
        break;
      case asioutil::AcceptFailure::Listener: {
        // The client in the old socket's backlog went with it; the new one
        // accepts once it is tried after its pause.
        EXPECT_TRUE(util::Eventually([] { return asioutil::FailingAccept::CallsSinceFailure() > 0; }));
        EXPECT_EQ(logs.Count(kRestartLine), 1) << logs.All();
        EXPECT_EQ(launcher.GetStats().acceptFailures.load(), 1);
        const int after = Connect(port);
        SendAll(after, "after\n");
        EXPECT_EQ(Collect(pipes.a, 1), std::vector<std::string>{"after"});
        EXPECT_TRUE(src->Status.IsSuccess());
        ::close(after);
        break;
      }
    }
    ::close(first);
    launcher.Stop();
    asioutil::SetAccept4ForTest(nullptr);
  }
}

TEST(Listener, IdleConnectionsAreClosedAfterTheTimeout) {
  struct Case {
    std::string sourceTimeout;
    std::chrono::nanoseconds defaultTimeout;
  };
  // The source's own timeout, the listeners' default, and the default when
  // the source's does not parse.
  for (const auto& c : {Case{"200ms", 0ns}, Case{"", 200ms}, Case{"soon", 200ms}}) {
    SCOPED_TRACE(c.sourceTimeout);
    config::LogSources sources;
    FakePipelines pipes;
    Options opts;
    opts.idleTimeout = c.defaultTimeout;
    Launcher launcher(sources, pipes, opts);
    launcher.Start();
    int port = FreePort(SOCK_STREAM);
    auto src = Source("tcp", port, c.sourceTimeout);
    sources.AddSource(src);
    ASSERT_TRUE(util::Eventually([&] { return src->Status.IsSuccess(); }));
    int idle = Connect(port), busy = Connect(port);
    ASSERT_TRUE(util::Eventually([&] { return launcher.GetStats().connectionsAccepted.load() == 2; }));
    // A sender that keeps writing is never idle; the silent one goes, and
    // the status says why.
    for (int i = 0; i < 8; i++) {
      SendAll(busy, "tick\n");
      std::this_thread::sleep_for(50ms);  // the pace of a sender, not a wait for the listener
    }
    EXPECT_TRUE(ClosedByPeer(idle));
    EXPECT_NE(src->Status.GetError().find("i/o timeout"), std::string::npos) << src->Status.GetError();
    EXPECT_EQ(launcher.GetStats().connectionsIdleClosed.load(), 1);
    SendAll(busy, "last\n");
    auto got = Collect(pipes.b, 9);
    EXPECT_EQ(got.size(), 9u);
    EXPECT_EQ(got.back(), "last");
    ::close(idle);
    ::close(busy);
    launcher.Stop();
  }
}

TEST(Listener, NoIdleTimeoutKeepsSilentConnections) {
  config::LogSources sources;
  FakePipelines pipes;
  Options opts;
  opts.idleTimeout = 0ns;
  Launcher launcher(sources, pipes, opts);
  launcher.Start();
  int port = FreePort(SOCK_STREAM);
  auto src = Source("tcp", port);
  sources.AddSource(src);
  ASSERT_TRUE(util::Eventually([&] { return src->Status.IsSuccess(); }));
  int fd = Connect(port);
  ASSERT_TRUE(util::Eventually([&] { return launcher.GetStats().connectionsAccepted.load() == 1; }));
  EXPECT_FALSE(ClosedByPeer(fd, 300ms));
  SendAll(fd, "still here\n");
  EXPECT_EQ(Collect(pipes.a, 1), std::vector<std::string>{"still here"});
  ::close(fd);
  launcher.Stop();
}

// At the limit a new sender takes the place of the longest-idle
// connection; an active sender's lines all arrive while idle ones churn.
TEST(Listener, AtTheLimitTheLongestIdleMakesRoom) {
  config::LogSources sources;
  FakePipelines pipes;
  Options opts;
  opts.maxConnections = 3;
  opts.idleTimeout = 0ns;
  Launcher launcher(sources, pipes, opts);
  launcher.Start();
  int port = FreePort(SOCK_STREAM);
  auto src = Source("tcp", port);
  sources.AddSource(src);
  ASSERT_TRUE(util::Eventually([&] { return src->Status.IsSuccess(); }));
  int64_t accepted = 0;
  auto connect = [&] {
    int fd = Connect(port);
    accepted++;
    EXPECT_TRUE(util::Eventually([&] { return launcher.GetStats().connectionsAccepted.load() == accepted; }));
    return fd;
  };
  std::vector<int> idle{connect(), connect()};  // pipelines a, b
  int active = connect();                       // pipeline a
  std::vector<std::string> want;
  for (int i = 0; i < 10; i++) {
    const std::string line = "line " + std::to_string(i);
    SendAll(active, line + "\n");
    want.push_back(line);
    // Once the line is read, the active sender is the most recent one.
    ASSERT_TRUE(util::Eventually([&] { return src->BytesRead.load() == static_cast<int64_t>(want.size() * 7); }));
    const int oldest = idle.front();
    idle.erase(idle.begin());
    idle.push_back(connect());
    EXPECT_TRUE(ClosedByPeer(oldest)) << i;
    ::close(oldest);
  }
  EXPECT_EQ(launcher.GetStats().connectionsEvicted.load(), 10);
  EXPECT_EQ(launcher.GetStats().connectionsRefused.load(), 0);
  EXPECT_EQ(Collect(pipes.a, want.size()), want);
  // The newest idle connection can send too.
  SendAll(idle.back(), "newcomer\n");
  std::vector<std::string> all;
  EXPECT_TRUE(util::Eventually([&] {
    for (auto* ch : {&pipes.a, &pipes.b})
      while (auto m = ch->TryRecv()) all.push_back((*m)->Content);
    return std::find(all.begin(), all.end(), "newcomer") != all.end();
  }));
  for (int fd : idle) ::close(fd);
  ::close(active);
  launcher.Stop();
}

// A connection held back by its full pipeline is busy, not idle: at the
// limit with only such connections, the new one is refused.
TEST(Listener, AtTheLimitBusyConnectionsStay) {
  config::LogSources sources;
  FakePipelines pipes(1, 1);
  Options opts;
  opts.maxConnections = 1;
  Launcher launcher(sources, pipes, opts);
  launcher.Start();
  int port = FreePort(SOCK_STREAM);
  auto src = Source("tcp", port);
  sources.AddSource(src);
  ASSERT_TRUE(util::Eventually([&] { return src->Status.IsSuccess(); }));
  int busy = Connect(port);
  ASSERT_TRUE(util::Eventually([&] { return launcher.GetStats().connectionsAccepted.load() == 1; }));
  std::string many;
  for (int i = 0; i < 20; ++i) many += "line " + std::to_string(i) + "\n";
  SendAll(busy, many);
  ASSERT_TRUE(util::Eventually([&] { return src->BytesRead.load() > 0 && pipes.a.Len() == 1; }));
  int late = Connect(port);
  EXPECT_TRUE(util::Eventually([&] { return launcher.GetStats().connectionsRefused.load() == 1; }));
  EXPECT_TRUE(ClosedByPeer(late));
  auto got = Collect(pipes.a, 20);
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], "line " + std::to_string(i));
  ::close(late);
  ::close(busy);
  launcher.Stop();
}

TEST(Listener, TheEventLoopStartsWithTheFirstSource) {
  config::LogSources sources;
  FakePipelines pipes;
  // The clock's thread, made by the first timer of the process, is not the
  // listener's (it takes the name of the thread that made it).
  util::RealClock().NewTicker(std::chrono::hours(1)).Stop();
  const int before = static_cast<int>(util::ThreadNames().count("logs-listen"));
  {
    Launcher idle(sources, pipes, Options{});
    idle.Start();
    EXPECT_EQ(static_cast<int>(util::ThreadNames().count("logs-listen")), before);
    idle.Stop();  // returns without a loop to stop
  }
  Launcher launcher(sources, pipes, Options{});
  launcher.Start();
  auto src = Source("udp", FreePort(SOCK_DGRAM));
  sources.AddSource(src);
  ASSERT_TRUE(util::Eventually([&] { return src->Status.IsSuccess(); }));
  EXPECT_TRUE(util::Eventually([&] { return static_cast<int>(util::ThreadNames().count("logs-listen")) == before + 1; }));
  launcher.Stop();
  // A joined thread may linger in /proc for a moment.
  EXPECT_TRUE(util::Eventually([&] { return static_cast<int>(util::ThreadNames().count("logs-listen")) == before; }));
}

TEST(Options, IdleTimeoutFromSettings) {
  auto cfg = ::kelvane::config::NewConfig("kelvane", "KEL", ::kelvane::cascara::Replacer{{".", "_"}});
  ::kelvane::config::InitConfig(*cfg);
  EXPECT_EQ(OptionsFromConfig(*cfg).idleTimeout, std::chrono::minutes(5));
  cfg->Set("logs_config.tcp_idle_timeout", "90s");
  EXPECT_EQ(OptionsFromConfig(*cfg).idleTimeout, std::chrono::seconds(90));
  cfg->Set("logs_config.tcp_idle_timeout", "0s");
  EXPECT_EQ(OptionsFromConfig(*cfg).idleTimeout, 0ns);
}

TEST(Listener, FullPipelinePausesOnlyItsConnection) {
  config::LogSources sources;
  FakePipelines pipes(1, 100);
  Launcher launcher(sources, pipes, Options{});
  launcher.Start();
  int port = FreePort(SOCK_STREAM);
  auto src = Source("tcp", port);
  sources.AddSource(src);
  ASSERT_TRUE(util::Eventually([&] { return src->Status.IsSuccess(); }));
  int slow = Connect(port);
  ASSERT_TRUE(util::Eventually([&] { return launcher.GetStats().connectionsAccepted.load() == 1; }));
  int fast = Connect(port);
  std::string many;
  for (int i = 0; i < 50; ++i) many += "line " + std::to_string(i) + "\n";
  SendAll(slow, many);
  SendAll(fast, "fast\n");
  EXPECT_EQ(Collect(pipes.b, 1), std::vector<std::string>{"fast"});
  // The slow connection's lines all arrive, in order, once drained.
  auto got = Collect(pipes.a, 50);
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], "line " + std::to_string(i));
  // Stop sends what an open connection holds, its unfinished line included.
  SendAll(fast, "unfinished");
  ASSERT_TRUE(util::Eventually([&] { return src->BytesRead.load() == static_cast<int64_t>(many.size() + 15); }));
  launcher.Stop();
  EXPECT_EQ(Collect(pipes.b, 1), std::vector<std::string>{"unfinished"});
  ::close(slow);
  ::close(fast);
}

}  // namespace
}  // namespace kelvane::logs::input::listener
