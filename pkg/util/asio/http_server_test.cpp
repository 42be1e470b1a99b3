#include "pkg/util/asio/http_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "pkg/util/asio/conn_limiter.h"
#include "pkg/util/eventually.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::asioutil {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// A server answering "path:<target>" to every request, refusing what cannot
// be read with the error's name (a 400), with short bounds.
struct Fixture {
  explicit Fixture(HttpServerOptions o)
      : srv(
            std::move(o),
            [](HttpRequest& req) -> asio::awaitable<HttpResponse> {
              HttpResponse res{bhttp::status::ok, req.version()};
              res.body() = "path:" + std::string(req.target());
              co_return res;
            },
            [](const boost::system::error_code& ec) {
              HttpResponse res{bhttp::status::bad_request, 11};
              res.body() = ec.message();
              return std::optional<HttpResponse>(std::move(res));
            }) {
    EXPECT_FALSE(srv.Listen(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)));
    EXPECT_FALSE(srv.Start());
  }
  int Connect() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(srv.Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  HttpServer srv;
};

// Sends `request` and reads until the server closes or `until` shows up.
std::string Exchange(int fd, const std::string& request, const std::string& until = {}) {
  if (!request.empty()) {
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  }
  std::string got;
  (void)util::Eventually([&] {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return n == 0 || (!until.empty() && got.find(until) != std::string::npos);
  });
  return got;
}

TEST(HttpServer, KeepsAliveAndRefusesWhatCannotBeRead) {
  Fixture f({.threadName = "http-test", .requests = {.maxHeaderBytes = 256, .maxBodyBytes = 8}});
  const int fd = f.Connect();
  EXPECT_EQ(Exchange(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "path:/a"),
            "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\npath:/a");
  EXPECT_EQ(Exchange(fd, "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 7\r\n\r\npath:/b");
  ::close(fd);
  struct Case {
    std::string request, status;
  } cases[] = {
      {"GET /c HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /d HTTP/1.1\r\nContent-Length: 9\r\n\r\n123456789", "HTTP/1.1 400 Bad Request"},
      {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    const int g = f.Connect();
    const std::string got = Exchange(g, c.request);
    EXPECT_TRUE(got.starts_with(c.status)) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    ::close(g);
  }
}

// At the limit a newcomer waits while the open one is in its grace (the
// rule's, a tenth of the read time), then takes its place: the silent one
// is closed for room, long before its read time.
TEST(HttpServer, ANewcomerWaitsForTheGraceThenMakesRoom) {
  const auto readTimeout = std::chrono::seconds(5);
  Fixture f({.threadName = "http-test", .maxConnections = 1, .requests = {.readTimeout = readTimeout}});
  const auto start = std::chrono::steady_clock::now();
  const int silent = f.Connect();
  const int next = f.Connect();
  EXPECT_EQ(Exchange(next, "GET /n HTTP/1.1\r\nHost: x\r\n\r\n", "path:/n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\npath:/n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, GraceOf(readTimeout));
  EXPECT_EQ(Exchange(silent, ""), "") << "closed for room";
  EXPECT_EQ(f.srv.Stats().evicted, 1u);
  ::close(silent);
  ::close(next);
}

// An upload in mid-body is not cut by a burst of newcomers at the limit
// while it is in its grace: they wait in the backlog, and it is answered.
TEST(HttpServer, AnUploadInMidBodyOutlastsABurstWithinItsGrace) {
  Fixture f({.threadName = "http-test", .maxConnections = 1, .requests = {.readTimeout = std::chrono::seconds(10)}});
  const auto start = std::chrono::steady_clock::now();
  const int upload = f.Connect();
  const std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345";
  ASSERT_EQ(::send(upload, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  std::vector<int> burst;
  for (int i = 0; i < 10; i++) {
    burst.push_back(f.Connect());
    const std::string get = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(::send(burst.back(), get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
  }
  // Long enough for the newcomers to be seen (a server without a grace cuts
  // the upload at once), well within the grace of a second.
  (void)util::Eventually([&] {
    return f.srv.Stats().evicted > 0 || std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300);
  });
  // Read before the answer: once answered, the upload's idle connection
  // may rightly be closed for a newcomer.
  EXPECT_EQ(f.srv.Stats().evicted, 0u);
  EXPECT_EQ(Exchange(upload, "67890", "path:/up"), "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\npath:/up");
  ::close(upload);
  for (const int fd : burst) ::close(fd);
}

// A head over the bound is answered 431, a body over it 413 (the refusal of
// every server), with the date.
TEST(HttpServer, RefusesWithTheSharedAnswer) {
  HttpServer srv({.threadName = "http-test", .requests = {.maxHeaderBytes = 256, .maxBodyBytes = 8}},
                 [](HttpRequest& req) -> asio::awaitable<HttpResponse> {
                   co_return HttpResponse{bhttp::status::ok, req.version()};
                 });
  ASSERT_FALSE(srv.Listen(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)));
  ASSERT_FALSE(srv.Start());
  struct Case {
    std::string request, status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n123456789", "HTTP/1.1 413 Payload Too Large"},
      {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(srv.Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string got = Exchange(fd, c.request);
    EXPECT_TRUE(got.starts_with(c.status)) << got;
    EXPECT_NE(got.find("Date: "), std::string::npos) << got;
    EXPECT_NE(got.find("X-Content-Type-Options: nosniff"), std::string::npos) << got;
    ::close(fd);
  }
}

// A server whose connections are all being served refuses a new client,
// and one out of descriptors fails its accepts: both are counted, and each
// logged once (at most once a minute), under the server's name.
TEST(HttpServer, RefusedClientsAndFailedAcceptsAreCountedAndLogged) {
  log::logtest::ResetForTest();
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::SetupLogger(rec, "info");
  std::atomic<bool> entered{false}, release{false};
  std::atomic<int> refusedTold{0}, failedTold{0};
  HttpServer srv({.threadName = "http-test",
                  .logName = "test server",
                  .maxConnections = 1,
                  .onRefused = [&] { refusedTold++; },
                  .onAcceptFailed = [&](const boost::system::error_code&) { failedTold++; }},
                 [&](HttpRequest& req) -> asio::awaitable<HttpResponse> {
                   entered = true;
                   asio::steady_timer t(co_await asio::this_coro::executor);
                   while (!release.load()) {
                     t.expires_after(std::chrono::milliseconds(5));
                     co_await t.async_wait(asio::use_awaitable);
                   }
                   co_return HttpResponse{bhttp::status::ok, req.version()};
                 });
  ASSERT_FALSE(srv.Listen(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)));
  ASSERT_FALSE(srv.Start());
  auto connect = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(srv.Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  auto lines = [&](std::string_view start) {
    int n = 0;
    for (const auto& m : rec->Messages()) n += m.starts_with(start) ? 1 : 0;
    return n;
  };
  const int served = connect();
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(served, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
  ASSERT_TRUE(util::Eventually([&] { return entered.load(); }));
  // Every one served: the newcomers are refused (closed unanswered).
  for (int i = 0; i < 3; i++) {
    const int fd = connect();
    EXPECT_EQ(Exchange(fd, ""), "") << i;
    ::close(fd);
  }
  EXPECT_TRUE(util::Eventually([&] { return srv.Stats().refused == 3 && refusedTold.load() == 3; }));
  EXPECT_EQ(lines("Error from the test server: 1 connections are being served, refusing new ones"), 1);
  release = true;
  EXPECT_NE(Exchange(served, "", "\r\n\r\n").find("200 OK"), std::string::npos);
  ::close(served);

  // Out of descriptors: the client waits in the backlog while the accepts
  // fail, and is served once they are free again.
  const int waiting = connect();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowestFree = 0;
  while (fcntl(lowestFree, F_GETFD) != -1) ++lowestFree;
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const bool failed = util::Eventually([&] { return srv.Stats().acceptFailures >= 3; });
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(failed);
  EXPECT_NE(Exchange(waiting, get, "\r\n\r\n").find("200 OK"), std::string::npos);
  EXPECT_GE(failedTold.load(), 3);
  EXPECT_EQ(lines("Error from the test server on port "), 1);
  ::close(waiting);
  srv.Stop();
  log::logtest::ResetForTest();
}

}  // namespace
}  // namespace kelvane::asioutil
