/*
 * Tests the status page and the -info report, over real loopback sockets where a connection
 * matters. The StatusServer tests start a server on a port from FreePort, or on one already held,
 * drive it with raw clients or Info, and judge it by its counters, by ClosedByPeer or by recorded
 * log messages. OnePage turns this round: it plays the server with a chosen body, and Info is the
 * client under test. InitInfo publishes once per process, so the tests that call it share the same
 * variables. The server works on its own thread, so its effects are polled with util::Eventually.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/taskwatch/app/status.h"
#include "pkg/util/eventually.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/thread_testutil.h"
#include "pkg/version/version.h"

#include <thread>

namespace kelvane::taskwatch::app {
namespace {

// A port nothing listens on now (the kernel's pick, released).
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves port 0, which makes the kernel choose a free port at bind;
  // getsockname then reads the choice back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Opens a blocking loopback connection and sends nothing on it. The caller owns the descriptor and
// must close it. The connect completes once the kernel has queued the connection, which can be
// before the server accepts it.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Whether the peer has closed: a read that returns 0 (or fails) at once.
bool ClosedByPeer(int fd) {
  // Waits at most 1,000 microseconds, so a connection that is open and quiet ends in EAGAIN and
  // counts as not closed. Other errors, such as a reset, count as closed. A byte that does arrive
  // is consumed and also means not closed.
  timeval tv{0, 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Silent clients hold neither the page nor each other: -info answers while
// more of them than the limit are connected, the longest-waiting making room,
// and each is closed once its read deadline has passed.
TEST(StatusServerTest, AnswersWhileSilentClientsHoldThePort) {
  config::AgentConfig cfg;
  ASSERT_FALSE(InitInfo(cfg));
  const int port = FreePort();
  // The 3 s deadline is longer than the 2 s Info waits, so a prompt answer has to come from making
  // room, not from silent clients timing out.
  StatusServer srv(port, {.maxConnections = 8, .readDeadline = std::chrono::seconds(3)});
  srv.Start();
  std::vector<int> silent;
  for (int i = 0; i < 50; ++i) silent.push_back(Connect(port));
  // With 8 places for 50 clients, 50 - 8 = 42 must be evicted. Waiting for that count makes sure
  // the server is full of silent clients before Info is tried.
  ASSERT_TRUE(util::Eventually([&] { return srv.stats().evicted == 42; }, std::chrono::seconds(10)));
  // Info's client gives up after 2 s: an answer is an answer within them.
  for (int i = 0; i < 10; ++i) {
    std::ostringstream out;
    EXPECT_FALSE(Info(out, cfg, "http://127.0.0.1:" + std::to_string(port) + "/debug/vars")) << out.str();
    // Server and client share this process, so the reported pid must be our own.
    EXPECT_NE(out.str().find("  Pid: " + std::to_string(::getpid())), std::string::npos) << out.str();
  }
  EXPECT_TRUE(util::Eventually([&] { return srv.stats().served == 10u; })) << srv.stats().served;
  // Every silent one is closed: for room, or at its deadline.
  EXPECT_TRUE(ClosedByPeer(silent[0]));
  for (int fd : silent) {
    EXPECT_TRUE(util::Eventually([&] { return ClosedByPeer(fd); }, std::chrono::seconds(10)));
  }
  // The last 8 silent clients may go either way, depending on timing, so only the sum of both
  // counters is fixed: 42 + 8 = 50.
  EXPECT_TRUE(util::Eventually([&] { return srv.stats().evicted + srv.stats().readTimeouts == 50u; }));
  for (int fd : silent) ::close(fd);
  srv.Stop();
}

// One silent client alone is closed at its deadline.
TEST(StatusServerTest, ASilentClientIsClosedAtItsDeadline) {
  const int port = FreePort();
  // One client in 4 places never forces an eviction, so the close can only come from the 200 ms
  // deadline, which the readTimeouts counter then confirms.
  StatusServer srv(port, {.maxConnections = 4, .readDeadline = std::chrono::milliseconds(200)});
  srv.Start();
  const int fd = Connect(port);
  EXPECT_TRUE(util::Eventually([&] { return ClosedByPeer(fd); }, std::chrono::seconds(10)));
  EXPECT_TRUE(util::Eventually([&] { return srv.stats().readTimeouts == 1u; }));
  ::close(fd);
  srv.Stop();
}

// A port that cannot be bound is logged with the port and the reason;
// no thread is left serving, and the stop returns.
TEST(StatusServerTest, ATakenPortIsLogged) {
  // The logger is global to the process: it is reset before the recorder goes in and again at the
  // end, so that other tests do not log into it.
  log::logtest::ResetForTest();
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::SetupLogger(rec, "debug");
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  {
    // The inner scope destroys the server while the holder still listens, so the port stays taken
    // for the server's whole life.
    StatusServer srv(port);
    srv.Start();
    const std::string want = "Error creating status server on port " + std::to_string(port) + ": ";
    EXPECT_TRUE(util::Eventually([&] {
      for (const std::string& m : rec->Messages()) {
        if (m.starts_with(want) && m.find("Address already in use") != std::string::npos) return true;
      }
      return false;
    }));
    EXPECT_EQ(util::ThreadNames().count("status-server"), 0u);
    srv.Stop();
  }
  ::close(holder);
  log::logtest::ResetForTest();
}

// A request that trickles in is read over several polls and answered.
TEST(StatusServerTest, ReadsARequestInPieces) {
  config::AgentConfig cfg;
  ASSERT_FALSE(InitInfo(cfg));
  const int port = FreePort();
  StatusServer srv(port);
  srv.Start();
  const int fd = Connect(port);
  // The first cut falls inside the path and the last piece is the blank line that ends the head,
  // so no single piece is a complete request.
  for (const char* part : {"GET /debug/va", "rs HTTP/1.1\r\nHost: x\r\n", "\r\n"}) {
    ASSERT_GT(::send(fd, part, std::strlen(part), 0), 0);
  }
  std::string got;
  char buf[4096];
  // Reads until the server closes the connection; the loop has no other normal end.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("\"pid\": "), std::string::npos);
  srv.Stop();
}

// Serves `body` as the page to one request on a kernel-chosen port.
class OnePage {
 public:
  // Listens before the thread starts, so a client may connect as soon as the constructor returns
  // and waits in the backlog until accept. The thread answers one connection and ends.
  explicit OnePage(std::string body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, body = std::move(body)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[1024];
      // The head is read up to its blank line before answering, since closing a socket with unread
      // input can reset the connection and lose the answer.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const std::string resp =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      (void)::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // The shutdown wakes an accept that no client ever reached, so the join cannot hang there. The
  // descriptor is closed only after the join, because the thread uses it until then.
  ~OnePage() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/debug/vars"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A page that does not decode gives the error report with the decoder's
// error; a null member is left empty.
TEST(InfoTest, APageThatDoesNotDecode) {
  struct Case {
    std::string body;
    std::string error;  // empty: the info report
  };
  // Left open after a comma: each case that uses it adds one more member and the closing brace.
  const std::string lead = "{\"pid\": 42, \"uptime\": 7, \"config\": {\"HostName\": \"barhost\"}, ";
  // The last case is 10 characters long and ends inside the object, so the parser reports column
  // 11, one past the end.
  const Case cases[] = {
      {lead + "\"memstats\": {\"Alloc\": null}}", ""},
      {lead + "\"memstats\": {\"Alloc\": \"12 MB\"}}",
       "cannot decode the status page: memstats.Alloc is a string, not an unsigned integer"},
      {lead + "\"memstats\": {\"Alloc\": [1]}}",
       "cannot decode the status page: memstats.Alloc is a array, not an unsigned integer"},
      {lead + "\"memstats\": 3}", "cannot decode the status page: memstats is a number, not an object"},
      {lead + "\"process_count\": 1.5}", "cannot decode the status page: process_count is a number, not an integer"},
      {"{\"pid\": \"42\"}", "cannot decode the status page: pid is a string, not an integer"},
      {"{\"pid\": 42",
       "cannot decode the status page: parse error at line 1, column 11: syntax error while parsing object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    OnePage page(c.body);
    std::ostringstream out;
    config::AgentConfig cfg;
    util::Error err = Info(out, cfg, page.URL());
    if (c.error.empty()) {
      EXPECT_FALSE(err) << out.str();
      EXPECT_NE(out.str().find("  Pid: 42\n"), std::string::npos) << out.str();
      EXPECT_NE(out.str().find("  Hostname: barhost\n"), std::string::npos) << out.str();
      EXPECT_NE(out.str().find("  Mem alloc: 0 bytes\n"), std::string::npos) << out.str();
      continue;
    }
    ASSERT_TRUE(err) << out.str();
    // Only the start is compared, as the parser may add its own details after the expected text.
    EXPECT_TRUE(err.message().starts_with(c.error)) << err.message();
    EXPECT_NE(out.str().find("\n\n  Error: " + c.error), std::string::npos) << out.str();
    // A decoding error must not leave a half-filled info report in the output.
    EXPECT_EQ(out.str().find("  Pid:"), std::string::npos) << out.str();
  }
}

TEST(InfoTest, VersionCarriesTheBuildStamp) {
  config::AgentConfig cfg;
  ASSERT_FALSE(InitInfo(cfg));
  const std::string page = VarsPage();
  EXPECT_NE(page.find("\"GitCommit\":\"" + version::BuildCommit + "\""), std::string::npos) << page;
  EXPECT_NE(page.find("\"GitBranch\":\"" + version::BuildBranch + "\""), std::string::npos) << page;
  // With an empty date the search below would accept a page that carries no stamp.
  ASSERT_FALSE(version::BuildDate.empty());
  EXPECT_NE(page.find("\"BuildDate\":\"" + version::BuildDate + "\""), std::string::npos) << page;
}

}  // namespace
}  // namespace kelvane::taskwatch::app
