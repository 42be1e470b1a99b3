#include "pkg/util/asio/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "pkg/util/eventually.h"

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

// At the limit a newcomer waits while the open one is in its grace, then
// takes its place; a silent one is closed at the read time.
TEST(HttpServer, ANewcomerWaitsForTheGraceThenMakesRoom) {
  Fixture f({.threadName = "http-test",
             .maxConnections = 1,
             .grace = std::chrono::milliseconds(200),
             .requests = {.readTimeout = std::chrono::seconds(30)}});
  const int silent = f.Connect();
  const int next = f.Connect();
  EXPECT_EQ(Exchange(next, "GET /n HTTP/1.1\r\nHost: x\r\n\r\n", "path:/n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\npath:/n");
  EXPECT_EQ(Exchange(silent, ""), "") << "closed for room";
  ::close(silent);
  ::close(next);
}

}  // namespace
}  // namespace kelvane::asioutil
