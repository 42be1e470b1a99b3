/*
 * Checks the clients against real sockets: a loopback UDP receiver and a Unix datagram socket in a
 * temporary folder. Tests send through a client, make it flush by calling Flush, waiting or
 * destroying it, and compare the received lines with the expected text. FindAddr is checked from a
 * table, without sockets.
 */
#include "pkg/trace/metrics/metrics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace kelvane::trace::metrics {
namespace {

using namespace std::chrono_literals;

// A UDP socket on a free loopback port standing in for zepstatsd.
class Statsd {
 public:
  Statsd() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0, left by the zeroed structure, lets the kernel choose a free one; getsockname then
    // tells which.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n), 0);
    port_ = ntohs(a.sin_port);
    // Asks for 8 MiB so that bursts sent before the test starts reading are not dropped. The
    // result is ignored because the kernel may grant less.
    int size = 8 << 20;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~Statsd() { ::close(fd_); }
  int64_t Port() const { return port_; }

  // The next datagram, or nullopt when none comes within `wait`.
  std::optional<std::string> Recv(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    // Large enough for any UDP datagram, so recv cannot cut one short.
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  // Datagrams until `lines` lines came or nothing more arrives for `quiet`.
  std::vector<std::string> RecvLines(size_t lines, std::vector<std::string>* datagrams = nullptr,
                                     std::chrono::milliseconds quiet = 2000ms) {
    std::vector<std::string> out;
    // May return more than `lines` lines, since a datagram is always split to its end, or fewer
    // after a quiet spell; callers compare the whole result.
    while (out.size() < lines) {
      auto d = Recv(quiet);
      if (!d) break;
      if (datagrams) datagrams->push_back(*d);
      size_t at = 0;
      for (;;) {
        // Without a further newline the rest of the datagram is the last line: "a\nb" gives "a"
        // and "b".
        const size_t nl = d->find('\n', at);
        out.push_back(d->substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
      }
    }
    return out;
  }

 private:
  int fd_ = -1;
  int64_t port_ = 0;
};

std::unique_ptr<StatsClient> Client(const Statsd& s, std::vector<std::string> tags = {"version:1.2.3"}) {
  auto c = NewUDPClient("127.0.0.1", s.Port(), std::move(tags));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return std::move(*c);
}

// Every kind of metric is written as statsd lines with the client's tags
// before the metric's own.
TEST(UDPClientTest, LinesOfEveryKind) {
  Statsd s;
  auto c = Client(s);
  EXPECT_FALSE(c->Count("a.count", 3, {}, 1));
  EXPECT_FALSE(c->Gauge("a.gauge", 1.5, {"k:v"}, 1));
  EXPECT_FALSE(c->Histogram("a.hist", 2, {"x:1", "y:2"}, 0.5));
  EXPECT_FALSE(c->Timing("a.time", std::chrono::microseconds(1500), {}, 1));
  EXPECT_FALSE(c->Flush());
  // All four calls come from one thread and so share one buffer, which makes their order certain.
  EXPECT_EQ(s.RecvLines(4),
            (std::vector<std::string>{"a.count:3|c|#version:1.2.3", "a.gauge:1.5|g|#version:1.2.3,k:v",
                                      "a.hist:2|h|@0.5|#version:1.2.3,x:1,y:2", "a.time:1.5|ms|#version:1.2.3"}));
  auto bare = Client(s, {});
  EXPECT_FALSE(bare->Count("b", 1, {}, 1));
  EXPECT_FALSE(bare->Flush());
  EXPECT_EQ(s.RecvLines(1), std::vector<std::string>{"b:1|c"});
}

// Metrics sent one by one leave packed, in order, in datagrams no larger
// than one frame; a line longer than that still leaves, alone.
TEST(UDPClientTest, PacksLinesIntoDatagrams) {
  Statsd s;
  auto c = Client(s);
  std::vector<std::string> want;
  // A line with a three-digit number has 52 bytes, so 27 of them with 26 newlines make 1430 bytes
  // and fill a datagram.
  for (int i = 0; i < 300; i++) {
    EXPECT_FALSE(c->Count("kelvane.spanhub.test.metric_" + std::to_string(i), i, {}, 1));
    want.push_back("kelvane.spanhub.test.metric_" + std::to_string(i) + ":" + std::to_string(i) + "|c|#version:1.2.3");
  }
  const std::string longName(2000, 'n');
  // This line of 2019 bytes must push out what is buffered before it, or it would overtake the
  // earlier counts.
  EXPECT_FALSE(c->Count(longName, 1, {}, 1));
  want.push_back(longName + ":1|c|#version:1.2.3");
  EXPECT_FALSE(c->Count("after", 1, {}, 1));
  want.push_back("after:1|c|#version:1.2.3");
  EXPECT_FALSE(c->Flush());
  std::vector<std::string> datagrams;
  EXPECT_EQ(s.RecvLines(want.size(), &datagrams), want);
  // About a dozen datagrams would do; the bound leaves room for timed flushes that send partly
  // filled buffers on a slow machine.
  EXPECT_LT(datagrams.size(), 40u);
  for (const auto& d : datagrams) {
    if (d.find(longName) == std::string::npos) {
      EXPECT_LE(d.size(), 1432u);
    }
    EXPECT_FALSE(d.ends_with("\n"));
  }
}

// Without a Flush a buffered metric leaves within the flush interval.
TEST(UDPClientTest, BufferedMetricsLeaveOnTheirOwn) {
  Statsd s;
  auto c = Client(s);
  EXPECT_FALSE(c->Count("kelvane.spanhub.started", 1, {}, 1));
  // The wait is far longer than the 100 ms interval so that a busy machine does not fail the test.
  auto d = s.Recv(5000ms);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, "kelvane.spanhub.started:1|c|#version:1.2.3");
  // And again after a quiet time.
  EXPECT_FALSE(c->Gauge("later", 2, {}, 1));
  // The flusher has gone back to waiting by now or soon will, so this checks that it can be woken
  // more than once.
  d = s.Recv(5000ms);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, "later:2|g|#version:1.2.3");
}

// Metrics from many threads all arrive once, each thread's in its order;
// what is buffered when the client goes leaves too.
TEST(UDPClientTest, ManyThreadsLoseNothing) {
  Statsd s;
  auto c = Client(s, {});
  // More threads than the client's 8 shards, so some must share a buffer and its lock.
  constexpr int kThreads = 12, kEach = 400;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) (void)c->Count("t" + std::to_string(t), i, {}, 1);
    });
  }
  for (auto& t : ts) t.join();
  // No Flush is called: destroying the client has to send what is left.
  c.reset();
  std::map<std::string, int> next;
  for (const auto& line : s.RecvLines(kThreads * kEach)) {
    const size_t colon = line.find(':');
    ASSERT_NE(colon, std::string::npos) << line;
    const std::string name = line.substr(0, colon);
    // Each thread counted 0, 1, 2 and so on, so a lost, repeated or reordered line shows as a
    // mismatch with the next number expected for its name.
    EXPECT_EQ(line.substr(colon + 1), std::to_string(next[name]++) + "|c") << line;
  }
  ASSERT_EQ(next.size(), static_cast<size_t>(kThreads));
  for (const auto& [name, n] : next) EXPECT_EQ(n, kEach) << name;
}

TEST(FindAddrTest, Order) {
  struct Case {
    std::string host;
    int64_t port;
    std::string socket, pipe, want;
  } cases[] = {
      {"localhost", 8125, "/s", "p", "localhost:8125"},
      {"localhost", 0, "/run/zep.sock", "p", "\\\\.\\pipe\\p"},  // the pipe before the socket
      {"localhost", 0, "/run/zep.sock", "", "unix:///run/zep.sock"},
      {"localhost", 0, "", "zep", "\\\\.\\pipe\\zep"},
      {"localhost", -1, "", "", ""},
  };
  for (const auto& c : cases) {
    auto a = FindAddr(c.host, c.port, c.socket, c.pipe);
    // An empty `want` marks a case that must fail.
    if (c.want.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().message(), "zepstatsd_port is set to 0 and no alternative is available");
    } else {
      ASSERT_TRUE(a) << a.error().message();
      EXPECT_EQ(*a, c.want);
    }
  }
}

// Over a Unix datagram socket the lines are the same as over UDP.
TEST(UnixClientTest, LinesReachTheSocket) {
  // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
  char dir[] = "/tmp/zepXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/s";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  // Bound before the client is made, since connecting to a Unix socket path needs the socket to
  // exist.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto c = NewClient("unix://" + path, {"version:1"});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE((*c)->Count("a", 2, {}, 1));
  EXPECT_FALSE((*c)->Flush());
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buf[512];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "a:2|c|#version:1");
  // Unlike UDP, a missing receiver is noticed at once: connect fails and no client is returned.
  EXPECT_FALSE(NewClient("unix://" + std::string(dir) + "/none", {}));
  ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace kelvane::trace::metrics
