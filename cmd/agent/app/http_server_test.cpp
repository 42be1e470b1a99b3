#include "cmd/agent/app/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/util/eventually.h"

#include "pkg/util/thread_testutil.h"

namespace kelvane::agent::app {
namespace {

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Exchange(int port, const std::string& request) {
  const int fd = Connect(port);
  if (fd < 0) return "";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

class HTTPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handlers_.Handle("/debug/vars", [](const HTTPRequest& r) {
      return HTTPResponse{200, "application/json; charset=utf-8", "{\"q\": \"" + r.query + "\"}\n"};
    });
    auto srv = HTTPServer::Listen("127.0.0.1", "0", handlers_);
    ASSERT_TRUE(srv.has_value()) << srv.error().message();
    server_ = std::move(*srv);
  }
  HTTPHandlers handlers_;
  std::unique_ptr<HTTPServer> server_;
};

TEST_F(HTTPServerTest, Answers) {
  struct Case {
    std::string request;
    std::string statusLine;
    std::string body;
  };
  const Case cases[] = {
      {"GET /debug/vars?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK", "{\"q\": \"x=1\"}\n"},
      {"GET /debug/vars HTTP/1.0\n\n", "HTTP/1.1 200 OK", "{\"q\": \"\"}\n"},
      {"HEAD /debug/vars HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", ""},
      {"GET /nothing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"POST /debug/vars HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "method not allowed\n"},
      {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request", "malformed request\n"},
      {"GET /debug/vars SPDY/3\r\n\r\n", "HTTP/1.1 400 Bad Request", "malformed request\n"},
  };
  for (const auto& c : cases) {
    const std::string out = Exchange(server_->Port(), c.request);
    EXPECT_TRUE(out.starts_with(c.statusLine + "\r\n")) << c.request << " -> " << out;
    const size_t sep = out.find("\r\n\r\n");
    ASSERT_NE(sep, std::string::npos) << out;
    EXPECT_EQ(out.substr(sep + 4), c.body) << c.request;
  }
}

TEST_F(HTTPServerTest, OversizedHeaderIsRefused) {
  const std::string big = "GET /debug/vars HTTP/1.1\r\nX: " + std::string(kMaxRequestHeader, 'a') + "\r\n\r\n";
  EXPECT_TRUE(Exchange(server_->Port(), big).starts_with("HTTP/1.1 431 ")) << "the server reads no more than its limit";
  // The server still answers afterwards.
  EXPECT_TRUE(Exchange(server_->Port(), "GET /debug/vars HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
}

TEST(HTTPServerStop, PromptWithAnIdleClientConnected) {
  // A read limit far above the bound below: a stop that waited for the idle
  // client's request would take the whole minute.
  HTTPHandlers h;
  h.Handle("/x", [](const HTTPRequest&) { return HTTPResponse{}; });
  auto srv = HTTPServer::Listen("127.0.0.1", "0", h, std::chrono::seconds(60));
  ASSERT_TRUE(srv.has_value()) << srv.error().message();
  const int idle = Connect((*srv)->Port());
  ASSERT_GE(idle, 0);
  // A request begun and never finished.
  ASSERT_EQ(::send(idle, "G", 1, MSG_NOSIGNAL), 1);
  const auto start = std::chrono::steady_clock::now();
  (*srv)->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ::close(idle);
  EXPECT_LT(Connect((*srv)->Port()), 0) << "the listener is closed";
}

TEST(HTTPServerLimits, ATricklingRequestIsCutAtTheTimeLimit) {
  HTTPHandlers h;
  h.Handle("/x", [](const HTTPRequest&) { return HTTPResponse{}; });
  auto srv = HTTPServer::Listen("127.0.0.1", "0", h, std::chrono::milliseconds(300));
  ASSERT_TRUE(srv.has_value());
  const int fd = Connect((*srv)->Port());
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  const std::string partial = "GET /x HTTP/1.1\r\nX-Slow: ";
  bool closed = false;
  // One byte every 20 ms: each read comes well within the limit, the whole
  // request never does.
  for (size_t i = 0; i < 500 && !closed; ++i) {
    const char c = i < partial.size() ? partial[i] : 'a';
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) closed = true;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char buf[64];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) closed = true;
    }
  }
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The next client is served.
  EXPECT_TRUE(Exchange((*srv)->Port(), "GET /x HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
}

// Whether the server closed `fd` (a read gives end of file) within `limit`.
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buf[64];
  return ::recv(fd, buf, sizeof buf, 0) <= 0;
}

// Connections are served at once: clients that connect and send nothing
// (or half a request) delay no other. With one connection at a time, the
// request below would wait the whole minute of each idle client before it.
TEST(HTTPServerConcurrency, IdleConnectionsDelayNoOther) {
  HTTPHandlers h;
  h.Handle("/debug/vars", [](const HTTPRequest&) { return HTTPResponse{200, "application/json", "{}\n"}; });
  auto srv = HTTPServer::Listen("127.0.0.1", "0", h, std::chrono::seconds(60));
  ASSERT_TRUE(srv.has_value()) << srv.error().message();
  std::vector<int> idle;
  for (int i = 0; i < 8; i++) {
    const int fd = Connect((*srv)->Port());
    ASSERT_GE(fd, 0);
    if (i % 2 == 1) {
      ASSERT_EQ(::send(fd, "GET /debug", 10, MSG_NOSIGNAL), 10);
    }
    idle.push_back(fd);
  }
  for (int round = 0; round < 3; round++) {
    const int fd = Connect((*srv)->Port());
    ASSERT_GE(fd, 0);
    const timeval limit{10, 0};  // a deadline for the answer, far below the idle clients' minute
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string req = "GET /debug/vars HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << "round " << round << ": " << out;
  }
  // The idle clients are still connected: nothing was closed to make room.
  for (int fd : idle) {
    EXPECT_FALSE(ClosedWithin(fd, std::chrono::milliseconds(0)));
    ::close(fd);
  }
}

// A slow handler (a CPU profile) runs beside the loop: the other pages answer
// while it is held, and its own answer arrives once it returns. Run in the
// loop, it would hold every page for its whole length.
TEST(HTTPServerConcurrency, ASlowHandlerDelaysNoOtherPage) {
  HTTPHandlers h;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  h.HandleSlow("/debug/pprof/profile", [&](const HTTPRequest& r) {
    entered = true;
    released.wait();
    return HTTPResponse{200, "application/octet-stream", "profile " + r.query};
  });
  h.Handle("/debug/vars", [](const HTTPRequest&) { return HTTPResponse{200, "application/json", "{}\n"}; });
  auto srv = HTTPServer::Listen("127.0.0.1", "0", h);
  ASSERT_TRUE(srv.has_value()) << srv.error().message();
  const int port = (*srv)->Port();
  std::string slowOut;
  std::thread slow([&] { slowOut = Exchange(port, "GET /debug/pprof/profile?seconds=30 HTTP/1.1\r\n\r\n"); });
  ASSERT_TRUE(util::Eventually([&] { return entered.load(); }));
  for (int round = 0; round < 3; round++) {
    EXPECT_TRUE(Exchange(port, "GET /debug/vars HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n")) << round;
  }
  release.set_value();
  slow.join();
  EXPECT_TRUE(slowOut.starts_with("HTTP/1.1 200 OK\r\n")) << slowOut;
  EXPECT_TRUE(slowOut.ends_with("\r\n\r\nprofile seconds=30")) << slowOut;
}

// A client that hangs up while its slow answer is being made costs nothing
// but the answer: the server goes on serving, and stops promptly after.
TEST(HTTPServerConcurrency, AClientGoneBeforeItsSlowAnswerIsDropped) {
  HTTPHandlers h;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  h.HandleSlow("/slow", [&](const HTTPRequest&) {
    runs++;
    released.wait();
    return HTTPResponse{200, "text/plain", "late"};
  });
  h.Handle("/debug/vars", [](const HTTPRequest&) { return HTTPResponse{200, "application/json", "{}\n"}; });
  auto srv = HTTPServer::Listen("127.0.0.1", "0", h);
  ASSERT_TRUE(srv.has_value()) << srv.error().message();
  const int fd = Connect((*srv)->Port());
  ASSERT_GE(fd, 0);
  const std::string req = "GET /slow HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(util::Eventually([&] { return runs.load() == 1; }));
  ::close(fd);
  release.set_value();
  EXPECT_TRUE(Exchange((*srv)->Port(), "GET /debug/vars HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(Exchange((*srv)->Port(), "HEAD /slow HTTP/1.1\r\n\r\n").ends_with("\r\n\r\n"));
  (*srv)->Stop();
  EXPECT_EQ(runs.load(), 2);
}

// The idle clients are closed at the time limit, and beyond the most
// connections served at once the oldest makes room for a new one.
TEST(HTTPServerConcurrency, IdleConnectionsAreBoundedInTimeAndNumber) {
  HTTPHandlers h;
  h.Handle("/x", [](const HTTPRequest&) { return HTTPResponse{}; });
  {
    auto srv = HTTPServer::Listen("127.0.0.1", "0", h, std::chrono::milliseconds(200));
    ASSERT_TRUE(srv.has_value());
    const int a = Connect((*srv)->Port());
    const int b = Connect((*srv)->Port());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_TRUE(ClosedWithin(a, std::chrono::seconds(10)));
    EXPECT_TRUE(ClosedWithin(b, std::chrono::seconds(10)));
    ::close(a);
    ::close(b);
  }
  auto srv = HTTPServer::Listen("127.0.0.1", "0", h, std::chrono::seconds(60));
  ASSERT_TRUE(srv.has_value());
  std::vector<int> idle;
  for (size_t i = 0; i < kMaxConnections; i++) {
    idle.push_back(Connect((*srv)->Port()));
    ASSERT_GE(idle.back(), 0);
  }
  EXPECT_TRUE(Exchange((*srv)->Port(), "GET /x HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(ClosedWithin(idle.front(), std::chrono::seconds(10))) << "the oldest made room";
  for (int fd : idle) ::close(fd);
}

// A connection waiting for its slow answer is never closed to make room;
// silent ones are, and a real client still gets in. The side thread of slow
// answers lives only while there is one to make.
TEST(HTTPServerConcurrency, AWaitingAnswerIsKeptAtTheLimit) {
  HTTPHandlers h;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  h.HandleSlow("/slow", [&](const HTTPRequest&) {
    entered = true;
    released.wait();
    return HTTPResponse{200, "text/plain", "late"};
  });
  h.Handle("/x", [](const HTTPRequest&) { return HTTPResponse{}; });
  auto srv = HTTPServer::Listen("127.0.0.1", "0", h, std::chrono::seconds(60));
  ASSERT_TRUE(srv.has_value());
  const int port = (*srv)->Port();
  ASSERT_TRUE(util::Eventually([] { return util::ThreadNames().count("expvar-http") == 1; }));
  EXPECT_EQ(util::ThreadNames().count("expvar-slow"), 0u) << "no slow answer yet";
  std::string slowOut;
  std::thread slow([&] { slowOut = Exchange(port, "GET /slow HTTP/1.1\r\n\r\n"); });
  ASSERT_TRUE(util::Eventually([&] { return entered.load(); }));
  EXPECT_EQ(util::ThreadNames().count("expvar-slow"), 1u);
  std::vector<int> silent;
  for (size_t i = 0; i < 2 * kMaxConnections; i++) {
    silent.push_back(Connect(port));
    ASSERT_GE(silent.back(), 0);
  }
  EXPECT_TRUE(Exchange(port, "GET /x HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(ClosedWithin(silent.front(), std::chrono::seconds(10))) << "the oldest silent one made room";
  release.set_value();
  slow.join();
  EXPECT_TRUE(slowOut.ends_with("\r\n\r\nlate")) << slowOut;
  EXPECT_TRUE(util::Eventually([] { return util::ThreadNames().count("expvar-slow") == 0; }));
  for (int fd : silent) ::close(fd);
  (*srv)->Stop();
  const HTTPServerStats st = (*srv)->StatsAfterStop();
  EXPECT_GE(st.evicted, kMaxConnections);
  EXPECT_GT(st.deferred, 0u) << "the surplus waited in the backlog";
}

// A client accepted just before a flood of new connections is not closed to
// make room for them while its request is on its way: only connections past
// their grace time make room, the flood waits in the backlog (none of it is
// accepted and closed), and is taken as room is made.
TEST(HTTPServerConcurrency, ANewClientIsNotCutOffByAFlood) {
  HTTPHandlers h;
  h.Handle("/x", [](const HTTPRequest&) { return HTTPResponse{200, "text/plain", "x"}; });
  // A read time of 2 s: a grace time of 200 ms.
  auto srv = HTTPServer::Listen("127.0.0.1", "0", h, std::chrono::seconds(2), 4);
  ASSERT_TRUE(srv.has_value());
  const int port = (*srv)->Port();
  std::vector<int> old;
  for (int i = 0; i < 3; i++) {
    old.push_back(Connect(port));
    ASSERT_GE(old.back(), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the three past their grace time: the point
  const int client = Connect(port);
  ASSERT_GE(client, 0);
  std::vector<int> flood;
  for (int i = 0; i < 6; i++) {
    flood.push_back(Connect(port));
    ASSERT_GE(flood.back(), 0);
  }
  // The old ones made room for the flood's first three...
  for (int fd : old) EXPECT_TRUE(ClosedWithin(fd, std::chrono::seconds(5)));
  // ...and the client, whose request comes now, is still there to be answered.
  const std::string req = "GET /x HTTP/1.1\r\n\r\n";
  ::send(client, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(client, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK")) << "closed before its request came: " << out;
  // The flood is taken in turn (each closed by the read time or for room,
  // never at once), and a later client gets in.
  EXPECT_TRUE(Exchange(port, req).starts_with("HTTP/1.1 200 OK"));
  for (int fd : flood) EXPECT_TRUE(ClosedWithin(fd, std::chrono::seconds(10)));
  for (int fd : old) ::close(fd);
  for (int fd : flood) ::close(fd);
  ::close(client);
  (*srv)->Stop();
  const HTTPServerStats st = (*srv)->StatsAfterStop();
  EXPECT_GT(st.deferred, 0u);
  EXPECT_GE(st.evicted, 3u);
}

TEST(HTTPServerListen, BadPortsAndTakenPorts) {
  HTTPHandlers h;
  for (const char* port : {"abc", "-1", "65536", "", "50 0"}) {
    auto srv = HTTPServer::Listen("127.0.0.1", port, h);
    EXPECT_FALSE(srv.has_value()) << port;
  }
  auto first = HTTPServer::Listen("127.0.0.1", "0", h);
  ASSERT_TRUE(first.has_value());
  auto second = HTTPServer::Listen("127.0.0.1", std::to_string((*first)->Port()), h);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message().find("Address already in use"), std::string::npos) << second.error().message();
}

}  // namespace
}  // namespace kelvane::agent::app
