#include "pkg/logs/input/listener/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/eventually.h"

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

TEST(Listener, ConnectionCapAndIdleTimeout) {
  config::LogSources sources;
  FakePipelines pipes;
  Options opts;
  opts.maxConnections = 2;
  Launcher launcher(sources, pipes, opts);
  launcher.Start();
  int port = FreePort(SOCK_STREAM);
  auto src = Source("tcp", port, "200ms");
  sources.AddSource(src);
  ASSERT_TRUE(util::Eventually([&] { return src->Status.IsSuccess(); }));
  int a = Connect(port), b = Connect(port);
  ASSERT_TRUE(util::Eventually([&] { return launcher.GetStats().connectionsAccepted.load() == 2; }));
  int c = Connect(port);
  ASSERT_TRUE(util::Eventually([&] { return launcher.GetStats().connectionsRefused.load() == 1; }));
  char byte;
  EXPECT_EQ(::recv(c, &byte, 1, 0), 0);  // closed by the listener
  // The idle ones are closed after the timeout and the status says why.
  EXPECT_TRUE(util::Eventually([&] { return src->Status.GetError().find("i/o timeout") != std::string::npos; }));
  EXPECT_EQ(::recv(a, &byte, 1, 0), 0);
  for (int fd : {a, b, c}) ::close(fd);
  launcher.Stop();
  launcher.Stop();  // a second stop returns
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
