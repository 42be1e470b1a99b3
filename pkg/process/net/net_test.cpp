/*
 * Drives the client against a loopback HTTP server and a clock that moves only by hand. The
 * fixture resets the process-wide client before and after each test, so a test starts with no
 * address and all its attempts left. The server counts requests, which lets the tests tell an
 * attempt that reached the probe from one the retrier refused.
 */
#include "pkg/process/net/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "pkg/util/nlohmann/json.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace kelvane::process::net {
namespace {

// A loopback stand-in for the probe's statistics route: answers every
// request with the status and body set, one request per connection.
class StandIn {
 public:
  // The port is left at 0, so the system picks a free one, and getsockname reads it back. The
  // thread starts last, when the socket is already listening.
  StandIn() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes the thread blocked in accept4, whose error ends serve(). Without it the
  // join could wait forever.
  ~StandIn() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Applies from the next response on, since serve() reads both fields under the same mutex.
  void Answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  int Hits() const { return hits_; }
  std::string LastPath() {
    std::lock_guard lk(mu_);
    return path_;
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[1024];
      // The request head may arrive in several reads, so reading goes on until the blank line that
      // ends it. A closed connection or read error also ends the loop.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string resp;
      {
        std::lock_guard lk(mu_);
        const size_t sp = req.find(' ');
        // In "GET /debug/stats HTTP/1.1" the spaces are at 3 and 16, so the path is the 16 - 3 - 1
        // = 12 characters from index 4.
        path_ = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
        resp = "HTTP/1.1 " + std::to_string(status_) +
               " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body_.size()) +
               "\r\nConnection: close\r\n\r\n" + body_;
      }
      // Counted before the response is written, so a client that has its answer already sees the
      // new count.
      ++hits_;
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  std::string path_;
  std::atomic<int> hits_ = 0;
};

struct FakeTime {
  std::atomic<int64_t> ns{1'700'000'000'000'000'000};
  util::Time Now() const { return util::Time(std::chrono::nanoseconds(ns.load())); }
  void Add(std::chrono::nanoseconds d) { ns += d.count(); }
};

class DeepsenseClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest([this] { return time.Now(); });
  }
  // The clock closure points to this fixture, so the client and the closure must be dropped before
  // the fixture is destroyed.
  void TearDown() override { ResetForTest(); }
  FakeTime time;
};

TEST_F(DeepsenseClientTest, StatsFromTheStandIn) {
  StandIn probe;
  probe.Answer(200, R"({"conns":3,"state":"ok"})");
  auto doc = nlohmann::json::parse(GetDeepsenseStats(probe.Address()));
  EXPECT_EQ(doc["conns"], 3);
  EXPECT_EQ(probe.LastPath(), "/debug/stats");
  // Reachable once: a later 500 fails the statistics call itself.
  probe.Answer(500, "{}");
  doc = nlohmann::json::parse(GetDeepsenseStats(probe.Address()));
  const std::string want = "issue querying stats from deepsense: conn request failed: Path " + probe.Address() +
                           ", url: http://" + probe.Address() + "/debug/stats, status code: 500";
  EXPECT_EQ(doc["Errors"], want);
  // Valid JSON with status 200, yet refused because it is an array and not an object.
  probe.Answer(200, "[1,2]");
  doc = nlohmann::json::parse(GetDeepsenseStats(probe.Address()));
  EXPECT_TRUE(doc.contains("Errors"));
  // Statistics nested past the bound are refused before they are written back out.
  probe.Answer(200, R"({"conns":)" + std::string(200000, '[') + std::string(200000, ']') + "}");
  doc = nlohmann::json::parse(GetDeepsenseStats(probe.Address()));
  EXPECT_EQ(doc["Errors"],
            "issue querying stats from deepsense: the deepsense statistics: JSON nested deeper than 100 levels");
}

TEST_F(DeepsenseClientTest, RetrierSpacesAndBoundsTheReachabilityTests) {
  StandIn probe;
  probe.Answer(500, "{}");
  auto doc = nlohmann::json::parse(GetDeepsenseStats(probe.Address()));
  const std::string first = doc["Errors"];
  EXPECT_NE(first.find("remote tracer status check failed: socket " + probe.Address()), std::string::npos) << first;
  // The failed reachability test is the only request; the statistics request is not sent after it.
  EXPECT_EQ(probe.Hits(), 1);
  // Within the delay: refused without a request.
  time.Add(std::chrono::seconds(10));
  (void)GetDeepsenseStats(probe.Address());
  EXPECT_EQ(probe.Hits(), 1);
  // The first pass comes 40 seconds after the failure, counting the 10 above, and the later ones
  // exactly 30 seconds apart, which is enough for a new attempt. Hits therefore rise by one per
  // pass, from 2 to 10.
  for (int i = 2; i <= 10; ++i) {
    time.Add(std::chrono::seconds(30));
    (void)GetDeepsenseStats(probe.Address());
    EXPECT_EQ(probe.Hits(), i);
  }
  // Ten failures: no more attempts, even once the probe is fine.
  probe.Answer(200, "{}");
  // Twice the retry delay has passed, so it is the attempt limit and not the spacing that refuses
  // this call.
  time.Add(std::chrono::seconds(60));
  doc = nlohmann::json::parse(GetDeepsenseStats(probe.Address()));
  EXPECT_TRUE(doc.contains("Errors"));
  EXPECT_EQ(probe.Hits(), 10);
}

// SetUp has cleared the address, so the call fails before a client is created, and no server is
// needed.
TEST_F(DeepsenseClientTest, NoAddress) {
  auto r = GetRemoteDeepsenseUtil();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "error setting up remote deepsense util, remote tracer has no path defined");
}

}  // namespace
}  // namespace kelvane::process::net
