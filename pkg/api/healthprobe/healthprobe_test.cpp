#include "pkg/api/healthprobe/healthprobe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkg/api/healthprobe/healthprobe_impl.h"
#include "pkg/util/eventually.h"
#include "pkg/util/http/http.h"
#include "pkg/util/strfmt.h"

namespace kelvane::api::healthprobe {
namespace {

std::expected<health::Status, util::Error> Live() { return health::Status{{"a", "b"}, {}}; }
std::expected<health::Status, util::Error> Ready() { return health::Status{{"a"}, {"c"}}; }
std::expected<health::Status, util::Error> Slow() {
  return std::unexpected(util::Error("timeout when getting health status"));
}

TEST(Serve, PortZeroRefused) {
  auto p = Serve(0);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "port should be non-zero");
}

TEST(Serve, AnswersEveryPathAndMethod) {
  auto p = ServeForTest(Options{"127.0.0.1", 0, Live, Ready});
  ASSERT_TRUE(p) << p.error().message();
  auto transport = std::make_shared<http::Transport>(http::TransportSettings{}, nullptr);
  http::Client client(transport, std::chrono::seconds(5));
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/live", 200, R"({"Healthy":["a","b"],"Unhealthy":[]})"},
           {"POST", "/live", 200, R"({"Healthy":["a","b"],"Unhealthy":[]})"},
           {"GET", "/anything/else", 200, R"({"Healthy":["a","b"],"Unhealthy":[]})"},
           {"GET", "/ready", 500, R"({"Healthy":["a"],"Unhealthy":["c"]})"},
       }) {
    http::Request req;
    req.method = c.method;
    req.url = util::Sprintf("http://127.0.0.1:%d%s", (*p)->Port(), c.path);
    auto r = client.Do(req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r->body, c.body);
  }
  (*p)->Stop();
}

TEST(Serve, SlowCatalogIs500WithTheError) {
  auto p = ServeForTest(Options{"127.0.0.1", 0, Slow, Slow});
  ASSERT_TRUE(p);
  http::Client client(std::make_shared<http::Transport>(http::TransportSettings{}, nullptr), std::chrono::seconds(5));
  http::Request req;
  req.url = util::Sprintf("http://127.0.0.1:%d/live", (*p)->Port());
  auto r = client.Do(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "timeout when getting health status\n");
}

TEST(Serve, StopFreesThePort) {
  auto p = ServeForTest(Options{"127.0.0.1", 0, Live, Ready});
  ASSERT_TRUE(p);
  const int port = (*p)->Port();
  (*p)->Stop();
  auto again = ServeForTest(Options{"127.0.0.1", port, Live, Ready});
  EXPECT_TRUE(again) << again.error().message();
}

// Silent clients at the connection limit (64) do not shut out a probe: the
// longest-waiting one makes room, and each is closed after its 1 second.
TEST(Serve, SilentClientsDoNotShutOutAProbe) {
  auto p = ServeForTest(Options{"127.0.0.1", 0, Live, Ready});
  ASSERT_TRUE(p);
  auto connect = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>((*p)->Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  std::vector<int> silent;
  for (int i = 0; i < 70; i++) silent.push_back(connect());
  http::Client client(std::make_shared<http::Transport>(http::TransportSettings{}, nullptr), std::chrono::seconds(5));
  http::Request req;
  req.url = util::Sprintf("http://127.0.0.1:%d/live", (*p)->Port());
  for (int i = 0; i < 3; i++) {
    auto r = client.Do(req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
  }
  // Every silent one is closed: for room or at its deadline.
  for (int fd : silent) {
    EXPECT_TRUE(util::Eventually([&] {
      char c;
      return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }));
    ::close(fd);
  }
}

// A probe that posts a body gets its answer whole and the connection ends
// in order: the body is read before the close (closed with it unread, the
// connection would be reset, and the answer could be lost).
TEST(Serve, APostWithABodyIsAnsweredWithoutAReset) {
  auto p = ServeForTest(Options{"127.0.0.1", 0, Live, Ready});
  ASSERT_TRUE(p);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>((*p)->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string body(6000, 'x');
  const std::string request = "POST /live HTTP/1.1\r\nHost: probe\r\nContent-Type: text/plain\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << std::strerror(errno);
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with(R"({"Healthy":["a","b"],"Unhealthy":[]})")) << answer;
}

}  // namespace
}  // namespace kelvane::api::healthprobe
