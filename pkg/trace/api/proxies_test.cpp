#include "pkg/trace/api/proxies.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/config/load_testutil.h"

namespace kelvane::trace::api {
namespace {

TEST(JoinBelowTest, DecodedResolvedAndKeptBelow) {
  struct Case {
    std::string base, path, want;  // want empty: refused
  } cases[] = {
      {"", "/api/v2/events", "/api/v2/events"},
      {"/intake", "/api/v2/events", "/intake/api/v2/events"},
      {"/intake/", "/a/./b/../c", "/intake/a/c"},
      {"", "/a%2Fb", "/a/b"},
      {"", "/a%20b", "/a%20b"},
      {"", "/a/", "/a/"},
      {"", "", "/"},
      {"/intake", "/..", ""},
      {"/intake", "/api/..%2f..%2fsecret", ""},
      {"", "/%2e%2e/x", ""},
      {"", "/a/%zz", ""},
  };
  for (const auto& c : cases) {
    auto got = JoinBelow(c.base, c.path);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.base << " + " << c.path << " gave " << (got ? *got : "");
    } else {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.path;
    }
  }
}

TEST(DebuggerQueryTest, TagsSetOthersKeptSorted) {
  EXPECT_EQ(DebuggerQuery("zrtags=a:b&x=1", "host:h"), "x=1&zrtags=host%3Ah%2Ca%3Ab");
  EXPECT_EQ(DebuggerQuery("", "host:h"), "zrtags=host%3Ah");
  EXPECT_EQ(DebuggerQuery("zrtags=&b=2&a=1+2", "t"), "a=1+2&b=2&zrtags=t");
}

// A loopback intake that answers every request 202 (each connection on a
// thread of its own), and keeps the heads it read.
class Intake {
 public:
  Intake() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Intake() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v2/profile"; }
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      conns_.emplace_back([this, c] { Answer(c); });
    }
  }
  void Answer(int c) {
    std::string buf;
    char tmp[65536];
    for (;;) {
      const size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::string head = buf.substr(0, end);
        const size_t at = head.find("Content-Length: ");
        const size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        if (buf.size() >= end + 4 + length) {
          {
            std::lock_guard lock(mu_);
            heads_.push_back(head);
          }
          buf.erase(0, end + 4 + length);
          const std::string reply = "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nX-Intake: yes\r\n\r\n";
          if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
          continue;
        }
      }
      pollfd q{c, POLLIN, 0};
      if (stop_ || ::poll(&q, 1, 100) < 0) break;
      if (q.revents == 0) continue;
      const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      buf.append(tmp, static_cast<size_t>(n));
    }
    ::close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;  // the acceptor's until it is joined
  std::mutex mu_;
  std::vector<std::string> heads_;
};

// Many profiles at once, each answered through its callback with the
// intake's answer (202 made 200); after the stop, none is sent.
TEST(IntakeProxiesTest, ProfilesAtOnceAnsweredThroughCallbacksNoneAfterTheStop) {
  Intake intake;
  auto store = ::kelvane::config::testutil::NewTestConfig();
  store->Set("apm_config.profiling_zr_url", intake.URL());
  config::AgentConfig cfg;
  cfg.Hostname = "h1";
  cfg.DefaultEnv = "none";
  cfg.Endpoints.front().APIKey = "k1";
  IntakeProxies proxies(cfg, *store, nullptr);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ProxyReply> replies;
  auto collect = [&](ProxyReply r) {
    std::lock_guard lock(mu);
    replies.push_back(std::move(r));
    cv.notify_all();
  };
  constexpr size_t kAtOnce = 8;
  for (size_t i = 0; i < kAtOnce; i++) {
    ProxyRequest req;
    req.path = "/profiling/v1/input";
    req.headers = {{"Content-Type", "application/octet-stream"}};
    req.body = std::string(65536, static_cast<char>('a' + i));
    req.remoteAddr = "10.0.0.1";
    proxies.Profiling(std::move(req), collect);
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return replies.size() == kAtOnce; }));
  }
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].first, "X-Intake");
  }
  const auto heads = intake.Heads();
  ASSERT_EQ(heads.size(), kAtOnce);
  for (const auto& h : heads) {
    EXPECT_NE(h.find("kel-api-key: k1"), std::string::npos) << h;
    EXPECT_NE(h.find("X-Kelvane-Additional-Tags: host:h1,default_env:none,agent_version:"), std::string::npos) << h;
    EXPECT_NE(h.find("X-Forwarded-For: 10.0.0.1"), std::string::npos) << h;
  }

  proxies.Stop();
  ProxyRequest late;
  late.path = "/profiling/v1/input";
  late.body = "x";
  EXPECT_EQ(proxies.Profiling(std::move(late)).status, 502);
  EXPECT_EQ(intake.Heads().size(), kAtOnce);
}

}  // namespace
}  // namespace kelvane::trace::api
