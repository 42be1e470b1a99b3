/*
 * Drives the HTTP client over real loopback connections and checks the request it sends, how it
 * decodes the answer and which statuses it retries. A small server on its own thread plays back
 * prepared responses and stores the request heads. The test reads them only after that thread has
 * ended, so no lock is needed. A last test covers the choice of keys from the settings without any
 * server.
 */
#include "pkg/util/kubernetes/autoscalers/zephrel_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pkg/config/keys.h"

namespace kelvane::autoscalers {
namespace {

using ::testing::HasSubstr;

// Answers the given responses in turn, one connection each, and keeps the
// request heads.
class OneShotServer {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reads it back. Listening
  // starts before the constructor returns, so a client can connect at once, even if the thread has
  // not reached accept yet.
  explicit OneShotServer(std::vector<std::string> responses) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, responses = std::move(responses)] {
      for (const auto& r : responses) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string head;
        char buf[4096];
        // Reads up to the blank line that ends the head. A GET has no body, so nothing more needs
        // to be read.
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        heads_.push_back(head);
        (void)::write(c, r.data(), r.size());
        ::close(c);
      }
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // On Linux the shutdown wakes an accept that still waits because fewer connections came than
    // responses were given. The descriptor is closed only after the join, when the thread no
    // longer uses it.
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits until each response has been served, so it blocks if the client sent fewer requests than
  // that. The empty thread put in place afterwards keeps thread_ joinable for the destructor or a
  // second call, as joining a finished std::thread twice throws.
  const std::vector<std::string>& heads() {
    thread_.join();
    thread_ = std::thread([] {});
    return heads_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::string> heads_;
};

// Announces that the connection closes, in line with the server's one response per connection.
// Text in extra goes between the headers, so each of its lines must end in \r\n.
std::string Reply(int code, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Type: application/json\r\nConnection: close\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ZephrelClient, QueryHeadersSeriesAndRateLimits) {
  std::string body = R"({"status":"ok","series":[
      {"metric":"m","scope":"app:web","expression":"avg:m{app:web}","query_index":1,
       "pointlist":[[1700000000000.0,5.5],[1700000030000.0,null]]},
      {"scope":"","expression":"x","pointlist":[]}]})";
  // The 503 carries no limit headers, so the limits checked below can only come from the second
  // reply. The retry follows after 100 ms, well within the default 3 s.
  OneShotServer srv({Reply(503, "busy"), Reply(200, body,
                                               "X-RateLimit-Limit: 100\r\nX-RateLimit-Period: 3600\r\n"
                                               "X-RateLimit-Reset: 7\r\nX-RateLimit-Remaining: 42\r\n")});
  auto c = NewHTTPZephrelClient({.baseURL = srv.URL(), .apiKey = "ak", .appKey = "vk"});
  auto series = c->QueryMetrics(10, 310, "avg:m{app:web}.rollup(30)");
  ASSERT_TRUE(series.has_value()) << series.error().message();
  ASSERT_EQ(series->size(), 2u);
  EXPECT_EQ((*series)[0].Metric, "m");
  EXPECT_EQ((*series)[0].QueryIndex, 1);
  ASSERT_EQ((*series)[0].Points.size(), 2u);
  EXPECT_EQ((*series)[0].Points[0].second, 5.5);
  // The null stays as a point without a value, so the series still has two points.
  EXPECT_FALSE((*series)[0].Points[1].second.has_value());
  EXPECT_FALSE((*series)[1].Metric.has_value());
  auto rl = c->GetRateLimitStats()["/api/v1/query"];
  EXPECT_EQ(rl.Limit, "100");
  EXPECT_EQ(rl.Remaining, "42");
  const auto& heads = srv.heads();
  ASSERT_EQ(heads.size(), 2u);  // the 503 was retried
  // The space at the end of the expected text shows that the request target stops right after the
  // escaped query.
  EXPECT_THAT(heads[1], HasSubstr("GET /api/v1/query?from=10&to=310&query=avg%3Am%7Bapp%3Aweb%7D.rollup%2830%29 "));
  EXPECT_THAT(heads[1], HasSubstr("ZR-API-KEY: ak"));
  EXPECT_THAT(heads[1], HasSubstr("ZR-APPLICATION-KEY: vk"));
  EXPECT_THAT(heads[1], HasSubstr("User-Agent: Zephrel-Fleetward"));
}

// One prepared response is enough, because a 403 is not retried. The body's text has to appear in
// the error message.
TEST(ZephrelClient, RefusalIsAnError) {
  OneShotServer srv({Reply(403, R"({"errors":["Forbidden"]})")});
  auto c = NewHTTPZephrelClient({.baseURL = srv.URL(), .apiKey = "ak", .appKey = "vk"});
  auto series = c->QueryMetrics(0, 300, "q");
  ASSERT_FALSE(series.has_value());
  EXPECT_THAT(series.error().message(), HasSubstr("Forbidden"));
}

TEST(ZephrelClient, KeysFromTheSettings) {
  auto& cfg = config::Global();
  // Two blanks are trimmed to nothing, and the general api_key is empty too, so creation fails
  // although viz_key is set. With " main-key\n" the fallback supplies a key. The order matters
  // because the settings are global and build on each other.
  cfg.Set("external_metrics_provider.api_key", std::string("  "));
  cfg.Set("api_key", std::string(""));
  cfg.Set("external_metrics_provider.viz_key", std::string("vk"));
  auto c = NewZephrelClient();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "missing the api/viz key pair to query Zephrel");
  cfg.Set("api_key", std::string(" main-key\n"));
  cfg.Set("external_metrics_provider.endpoint", std::string("https://metrics.example"));
  EXPECT_TRUE(NewZephrelClient().has_value());
}

}  // namespace
}  // namespace kelvane::autoscalers
