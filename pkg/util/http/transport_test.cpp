#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "pkg/config/load.h"
#include "pkg/util/http/h1_internal.h"
#include "pkg/util/http/http.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::http {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls `cond` until it holds or `limit` passes.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

struct Seen {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int conn = 0;    // the connection's number, from 1
  int onConn = 0;  // the request's number on its connection, from 1
  std::string Header(std::string_view name) const { return HeaderValue(headers, name).value_or(""); }
};

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::string> headers;
  // The origin closes the connection after this answer without saying so.
  bool hangUp = false;
  // Written as it is instead of an answer formed from the above (empty:
  // none; with hangUp, the connection closes without an answer).
  std::string raw;
  bool useRaw = false;
};

// A small HTTP/1.1 origin on loopback with keep-alive. Every connection
// is served on its own thread, all joined at destruction.
class Origin {
 public:
  explicit Origin(std::function<Reply(const Seen&)> handler = {}) : handler_(std::move(handler)) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 16);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (pipe(stop_) != 0) std::abort();
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~Origin() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (write(stop_[1], "x", 1) < 0) std::abort();
    acceptor_.join();
    for (auto& t : conns_) t.join();
    close(listen_);
    close(stop_[0]);
    close(stop_[1]);
  }

  int port() const { return port_; }
  std::string URL(std::string_view path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  int Port() const { return port_; }
  int Connections() const { return accepted_.load(); }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Blocks a handler until the origin stops (for time-out tests).
  void HoldUntilStop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_; });
  }

 private:
  void AcceptLoop() {
    while (true) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      const int n = ++accepted_;
      conns_.emplace_back([this, fd, n] { Serve(fd, n); });
    }
  }

  bool ReadMore(int fd, std::string& buf) {
    while (true) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) return false;
      if (p[1].revents) return false;
      char tmp[4096];
      ssize_t n = read(fd, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  void Serve(int fd, int conn) {
    std::string buf;
    for (int onConn = 1;; onConn++) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!ReadMore(fd, buf)) { close(fd); return; }
      Seen s;
      s.conn = conn;
      s.onConn = onConn;
      std::istringstream head(buf.substr(0, end));
      std::string line;
      std::getline(head, line);
      std::istringstream first(line);
      first >> s.method >> s.target;
      size_t content_length = 0;
      while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string v = line.substr(colon + 1);
        v.erase(0, v.find_first_not_of(' '));
        s.headers.emplace_back(line.substr(0, colon), v);
      }
      if (auto cl = HeaderValue(s.headers, "Content-Length")) content_length = std::stoul(*cl);
      buf.erase(0, end + 4);
      while (buf.size() < content_length)
        if (!ReadMore(fd, buf)) { close(fd); return; }
      s.body = buf.substr(0, content_length);
      buf.erase(0, content_length);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
      }
      Reply r = handler_ ? handler_(s) : Reply{200, "ok", {}};
      std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n";
      for (const auto& h : r.headers) out += h + "\r\n";
      out += "\r\n" + r.body;
      if (r.useRaw) out = r.raw;
      if (write(fd, out.data(), out.size()) < 0 || r.hangUp) { close(fd); return; }
    }
  }

  std::function<Reply(const Seen&)> handler_;
  int listen_ = -1, port_ = 0, stop_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched only by the acceptor until it is joined
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Seen> seen_;
};

std::shared_ptr<Transport> Direct() { return std::make_shared<Transport>(TransportSettings{}, ProxyFunc{}); }

TEST(Transport, RoundTripCarriesMethodHeadersAndBody) {
  Origin origin([](const Seen& s) { return Reply{201, "got " + s.body, {"X-Reply: yes"}}; });
  Client client(Direct(), 10s);
  auto resp = client.Do(Request{.method = "POST",
                                .url = origin.URL("/api/v1/series?x=1"),
                                .headers = {{"Content-Type", "application/json"}, {"X-Kel-Api-Key", "k"}},
                                .body = "{\"a\":1}"});
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "got {\"a\":1}");
  EXPECT_EQ(HeaderValue(resp->headers, "x-reply"), "yes");
  auto seen = origin.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/series?x=1");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("X-Kel-Api-Key"), "k");
  EXPECT_EQ(seen[0].body, "{\"a\":1}");
  // Nothing the caller did not ask for.
  EXPECT_EQ(seen[0].Header("Accept"), "");
  EXPECT_EQ(seen[0].Header("Expect"), "");

  auto put = client.Do(Request{.method = "PUT", .url = origin.URL("/p"), .body = "b"});
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(origin.Requests().back().method, "PUT");
  EXPECT_EQ(origin.Requests().back().Header("Content-Type"), "");
}

TEST(Transport, KeepsConnectionsUntilClosed) {
  Origin origin;
  auto t = Direct();
  Client client(t);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(client.Do(Request{.url = origin.URL()}).has_value());
  EXPECT_EQ(origin.Connections(), 1);
  EXPECT_EQ(t->IdleConnections(), 1u);
  t->CloseIdleConnections();
  EXPECT_EQ(t->IdleConnections(), 0u);
  ASSERT_TRUE(client.Do(Request{.url = origin.URL()}).has_value());
  EXPECT_EQ(origin.Connections(), 2);
}

// The connection events of each attempt come from the transfer itself.
TEST(Transport, TracesConnectionsFromTheTransfer) {
  Origin origin;
  auto t = Direct();
  Client client(t, 10s);
  std::vector<ConnTrace> traces;
  auto traced = [&](std::string url) {
    return Request{.url = std::move(url), .trace = [&](const ConnTrace& tr) { traces.push_back(tr); }};
  };
  ASSERT_TRUE(client.Do(traced(origin.URL())).has_value());
  ASSERT_TRUE(client.Do(traced(origin.URL())).has_value());  // the kept connection
  std::string byName = origin.URL();
  byName.replace(byName.find("127.0.0.1"), 9, "localhost");
  ASSERT_TRUE(client.Do(traced(byName)).has_value());
  ASSERT_EQ(traces.size(), 3u);
  EXPECT_EQ(traces[0].failure, ConnTrace::Failure::None);
  EXPECT_TRUE(traces[0].newConnection);
  EXPECT_FALSE(traces[0].lookedUp);  // an address: no lookup
  EXPECT_TRUE(traces[0].address.starts_with("127.0.0.1:")) << traces[0].address;
  EXPECT_FALSE(traces[1].newConnection);
  EXPECT_TRUE(traces[2].newConnection);
  EXPECT_TRUE(traces[2].lookedUp);

  // A closed port: the connection stage failed.
  int closed = 0;
  {
    Origin gone;
    closed = gone.Port();
  }
  traces.clear();
  EXPECT_FALSE(client.Do(traced("http://127.0.0.1:" + std::to_string(closed) + "/")).has_value());
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].failure, ConnTrace::Failure::Connect);
  EXPECT_FALSE(traces[0].error.empty());
  // A name that does not resolve: the lookup failed.
  traces.clear();
  EXPECT_FALSE(client.Do(traced("http://no-such-host.invalid/")).has_value());
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].failure, ConnTrace::Failure::DNS);
}

TEST(Transport, BadRequestsFailBeforeSending) {
  Origin origin;
  Client client(Direct());
  const Request cases[] = {
      Request{.url = origin.URL(), .headers = {{"X-Evil", "a\r\nInjected: 1"}}},
      Request{.url = origin.URL(), .headers = {{"Bad Name", "v"}}},
      Request{.method = "GE T", .url = origin.URL()},
      Request{.url = "ftp://127.0.0.1/x"},
      Request{.url = "http:///nohost"},
      Request{.url = "http://[::1"},
  };
  for (const auto& r : cases) EXPECT_FALSE(client.Do(r).has_value()) << r.url << " " << r.method;
  EXPECT_TRUE(origin.Requests().empty());
}

// What a request that cannot be sent fails with: the method and the URL
// (its password hidden) in front of the reason, checked in this order.
TEST(Transport, RequestErrorTexts) {
  auto ftpProxy = [](const util::URL&) -> std::expected<std::optional<util::URL>, util::Error> {
    return util::ParseURL("ftp://proxy.example:21").value();
  };
  auto [ended, cancel] = util::WithCancel(util::Background());
  cancel();
  struct Case {
    std::string name;
    Request req;
    ProxyFunc proxy;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bad method, before the URL's checks", Request{.method = "GE T", .url = "ftp://h/x"}, nullptr,
       "invalid method \"GE T\""},
      {"scheme, password hidden", Request{.url = "ftp://me:secret@h/x"}, nullptr,
       "GET \"ftp://me:xxxxx@h/x\": unsupported protocol scheme \"ftp\""},
      {"no host", Request{.method = "POST", .url = "http:///x"}, nullptr, "POST \"http:///x\": no Host in request URL"},
      {"header name", Request{.url = "http://h/", .headers = {{"Bad Name", "v"}}}, nullptr,
       "GET \"http://h/\": invalid header field name \"Bad Name\""},
      {"header value", Request{.url = "http://h/", .headers = {{"X-Evil", "a\r\nInjected: 1"}}}, nullptr,
       "GET \"http://h/\": invalid header field value for \"X-Evil\""},
      {"ended context, before the proxy", Request{.url = "http://h/", .ctx = ended}, ftpProxy,
       "GET \"http://h/\": " + util::ErrCanceled().message()},
      {"proxy scheme", Request{.url = "http://h/"}, ftpProxy, "GET \"http://h/\": unsupported proxy scheme \"ftp\""},
  };
  for (const Case& c : cases) {
    Transport t(TransportSettings{}, c.proxy);
    auto r = t.RoundTrip(c.req);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST(Transport, TimeLimitAndCancellationEndTheRequest) {
  Origin* self = nullptr;
  Origin origin([&](const Seen&) {
    self->HoldUntilStop();
    return Reply{};
  });
  self = &origin;

  Client limited(Direct(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = limited.Do(Request{.url = origin.URL("/slow")});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(util::Is(r.error(), util::ErrDeadlineExceeded())) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the origin holds the request until the test ends

  auto [ctx, cancel] = util::WithCancel(util::Background());
  std::thread canceller([&, cancel = cancel] {
    Eventually([&] { return origin.Requests().size() == 2; });
    cancel();
  });
  Client unlimited(Direct());
  auto c = unlimited.Do(Request{.url = origin.URL("/slow"), .ctx = ctx});
  canceller.join();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(util::Is(c.error(), util::ErrCanceled())) << c.error().message();
}

TEST(Transport, BodyLimit) {
  Origin origin([](const Seen&) { return Reply{200, std::string(10000, 'x'), {}}; });
  Client client(Direct());
  auto r = client.Do(Request{.url = origin.URL(), .maxBodyBytes = 100});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), testing::HasSubstr("response body larger than 100 bytes"));
  EXPECT_TRUE(client.Do(Request{.url = origin.URL(), .maxBodyBytes = 10000}).has_value());
}

TEST(Transport, BodySinkGetsThePiecesAndMayStopEarly) {
  Origin origin([](const Seen&) { return Reply{404, std::string(200000, 'y'), {}}; });
  Client client(Direct());
  size_t got = 0;
  int status = 0;
  auto all = client.Do(Request{.url = origin.URL(), .maxBodyBytes = 10, .bodySink = [&](int st, std::string_view piece) {
                                 status = st;
                                 got += piece.size();
                                 return true;
                               }});
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(all->status, 404);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(got, 200000u);
  EXPECT_TRUE(all->body.empty());

  // Stopped after the first piece: no error, and the half-read connection
  // is not handed to the next request.
  auto first = client.Do(Request{.url = origin.URL(), .bodySink = [](int, std::string_view) { return false; }});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(client.transport()->IdleConnections(), 0u);
  auto again = client.Do(Request{.url = origin.URL()});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body.size(), 200000u);
  EXPECT_EQ(origin.Connections(), 2);
}

TEST(Transport, IgnoresProxiesFromTheEnvironment) {
  Origin origin;
  // A proxy in the environment that would swallow every request.
  const int dead = FreePort();
  std::string dead_url = "http://127.0.0.1:" + std::to_string(dead);
  setenv("http_proxy", dead_url.c_str(), 1);
  setenv("HTTP_PROXY", dead_url.c_str(), 1);
  Client client(Direct());
  auto r = client.Do(Request{.url = origin.URL()});
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(origin.Requests().size(), 1u);
}

TEST(Transport, ProxyDecisionErrorFailsTheRequest) {
  log::logtest::ResetForTest();
  Origin origin;
  config::Proxy p;
  p.HTTP = "127.0.0.1:3128";
  Transport t(TransportSettings{}, GetProxyTransportFunc(std::make_shared<config::Proxy>(p), false));
  auto r = t.RoundTrip(Request{.url = origin.URL("/x")});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), testing::HasSubstr("Could not parse the proxy URL for scheme http from configuration"));
  EXPECT_TRUE(origin.Requests().empty());
}

// The answers of an asynchronous transport, with the thread each came on.
class Answers {
 public:
  Completion Add(std::string tag) {
    return [this, tag = std::move(tag)](std::expected<Response, util::Error> r) {
      char name[16] = {0};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(mu_);
      got_[tag] = std::move(r);
      threads_.push_back(name);
      cv_.notify_all();
    };
  }
  // Waits (10 s at most) for `n` answers.
  bool Wait(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return got_.size() >= n; });
  }
  std::map<std::string, std::expected<Response, util::Error>> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::vector<std::string> Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::expected<Response, util::Error>> got_;
  std::vector<std::string> threads_;
};

// A request written whole waits for the first byte of its answer no longer
// than the response-header limit, on every path of both transports; an
// answer that comes in time is taken.
TEST(Transport, ResponseHeaderLimit) {
  Origin* self = nullptr;
  Origin origin([&](const Seen& s) {
    if (s.target == "/slow") self->HoldUntilStop();
    return Reply{200, "ok", {}};
  });
  self = &origin;
  TransportSettings settings;
  settings.responseHeaderTimeout = 300ms;
  auto limited = std::make_shared<Transport>(settings, ProxyFunc{});
  const std::string body(200000, 'b');
  auto expectCut = [&](const std::expected<Response, util::Error>& r, const char* what) {
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_NE(r.error().message().find("net/http: timeout awaiting response headers"), std::string::npos)
        << what << ": " << r.error().message();
    EXPECT_TRUE(util::Is(r.error(), util::ErrDeadlineExceeded())) << what;
  };
  auto start = std::chrono::steady_clock::now();
  expectCut(limited->RoundTrip(Request{.method = "POST", .url = origin.URL("/slow"), .body = body}, 20s), "sync");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  auto fast = limited->RoundTrip(Request{.method = "POST", .url = origin.URL("/fast"), .body = body}, 20s);
  ASSERT_TRUE(fast.has_value()) << fast.error().message();
  EXPECT_EQ(fast->body, "ok");

  AsyncTransport async(limited, "test-headers");
  Answers answers;
  // Straight to the address (the transport's own connections), and by
  // name (through libcurl).
  const std::string byName = "http://localhost:" + std::to_string(origin.Port()) + "/slow";
  async.RoundTrip(Request{.method = "POST", .url = origin.URL("/slow"), .body = body}, 20s, answers.Add("own"));
  async.RoundTrip(Request{.method = "POST", .url = byName, .body = body}, 20s, answers.Add("named"));
  async.RoundTrip(Request{.url = origin.URL("/fast")}, 20s, answers.Add("fast"));
  ASSERT_TRUE(answers.Wait(3));
  auto got = answers.Got();
  expectCut(got.at("own"), "own");
  expectCut(got.at("named"), "named");
  ASSERT_TRUE(got.at("fast").has_value()) << got.at("fast").error().message();
  // Without a limit nothing changes: the client's time limit ends it.
  auto unlimited = Direct()->RoundTrip(Request{.url = origin.URL("/slow")}, 500ms);
  ASSERT_FALSE(unlimited.has_value());
  EXPECT_EQ(unlimited.error().message().find("awaiting response headers"), std::string::npos)
      << unlimited.error().message();
}

// Many exchanges at once on the transport's one thread, each with its own
// answer, over kept-alive connections shared by the exchanges that follow.
TEST(AsyncTransport, ExchangesAtOnceOnItsThread) {
  Origin origin([](const Seen& s) { return Reply{201, s.target + ":" + s.body, {"X-Reply: yes"}}; });
  AsyncTransport async(Direct(), "test-async");
  Answers answers;
  constexpr int kAtOnce = 12;
  for (int i = 0; i < kAtOnce; i++) {
    const std::string n = std::to_string(i);
    async.RoundTrip(Request{.method = "POST",
                            .url = origin.URL("/p" + n),
                            .headers = {{"Content-Type", "text/plain"}},
                            .body = std::string(70000, 'a') + n},
                    10s, answers.Add(n));
  }
  ASSERT_TRUE(answers.Wait(kAtOnce));
  for (auto& [n, r] : answers.Got()) {
    ASSERT_TRUE(r.has_value()) << n << ": " << r.error().message();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "/p" + n + ":" + std::string(70000, 'a') + n);
    EXPECT_EQ(HeaderValue(r->headers, "X-Reply"), "yes");
  }
  for (const auto& t : answers.Threads()) EXPECT_EQ(t, "test-async");
  EXPECT_EQ(origin.Requests().size(), static_cast<size_t>(kAtOnce));
  EXPECT_LE(origin.Connections(), kAtOnce);
  // One after the other: the connections already made are used again.
  const int made = origin.Connections();
  Answers more;
  for (int i = 0; i < 5; i++) {
    async.RoundTrip(Request{.url = origin.URL("/again")}, 10s, more.Add(std::to_string(i)));
    ASSERT_TRUE(more.Wait(static_cast<size_t>(i + 1)));
  }
  EXPECT_EQ(origin.Connections(), made);
  EXPECT_EQ(async.InFlight(), 0u);
}

// With a bound on the connections to one origin, a burst waits for them
// and uses them again; each answer comes with its request handed back.
TEST(AsyncTransport, BurstWithinTheConnectionBoundRequestsHandedBack) {
  Origin origin([](const Seen& s) { return Reply{201, s.target, {}}; });
  AsyncTransport async(Direct(), "test-async", 2);
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::pair<int, std::string>> got;  // target -> status, body handed back
  constexpr int kBurst = 8;
  for (int i = 0; i < kBurst; i++) {
    const std::string target = "/b" + std::to_string(i);
    async.RoundTrip(Request{.method = "POST", .url = origin.URL(target), .body = std::string(70000, 'a' + i)}, 10s,
                    [&, target](std::expected<Response, util::Error> r, Request sent) {
                      std::lock_guard lock(mu);
                      got[target] = {r ? r->status : -1, std::move(sent.body)};
                      cv.notify_all();
                    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return got.size() == kBurst; }));
  }
  for (int i = 0; i < kBurst; i++) {
    const auto& [status, body] = got.at("/b" + std::to_string(i));
    EXPECT_EQ(status, 201) << i;
    EXPECT_EQ(body, std::string(70000, 'a' + i)) << i;
  }
  EXPECT_EQ(origin.Requests().size(), static_cast<size_t>(kBurst));
  EXPECT_LE(origin.Connections(), 2);
  EXPECT_EQ(async.InFlight(), 0u);
}

// A kept-alive connection the origin closes while it waits in the cache:
// the exchanges that follow go on a new one.
TEST(AsyncTransport, ConnectionClosedWhileIdle) {
  Origin origin([](const Seen& s) { return Reply{200, s.target, {}, s.target == "/bye"}; });
  AsyncTransport async(Direct(), "test-async");
  Answers answers;
  async.RoundTrip(Request{.url = origin.URL("/bye")}, 10s, answers.Add("bye"));
  ASSERT_TRUE(answers.Wait(1));
  for (int i = 0; i < 3; i++) {
    async.RoundTrip(Request{.url = origin.URL("/after")}, 10s, answers.Add(std::to_string(i)));
    ASSERT_TRUE(answers.Wait(static_cast<size_t>(i + 2)));
  }
  for (auto& [n, r] : answers.Got()) {
    ASSERT_TRUE(r.has_value()) << n << ": " << r.error().message();
    EXPECT_EQ(r->status, 200) << n;
  }
  EXPECT_EQ(origin.Connections(), 2);
  EXPECT_EQ(async.InFlight(), 0u);
}

// A kept-alive connection the origin closes under a request: the request
// goes once more on a new connection when nothing of an answer came, and
// never a third time; an answer cut after its first byte is not sent again.
TEST(AsyncTransport, ClosedUnderARequestRetriedOnceOnlyWithoutAnAnswer) {
  Origin origin([](const Seen& s) {
    const bool reused = s.onConn > 1;
    if (s.target == "/close-always" || (s.target == "/close-reused" && reused)) return Reply{.hangUp = true, .useRaw = true};
    if (s.target == "/partial" && reused) return Reply{.hangUp = true, .raw = "HTTP/1.1 20", .useRaw = true};
    return Reply{200, s.target + "#" + std::to_string(s.conn), {}};
  });
  AsyncTransport async(Direct(), "test-async");
  auto get = [&](const std::string& path) {
    Answers a;
    async.RoundTrip(Request{.method = "POST", .url = origin.URL(path), .body = "b"}, 10s, a.Add("r"));
    EXPECT_TRUE(a.Wait(1));
    return a.Got().at("r");
  };
  auto r = get("/a");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  r = get("/close-reused");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "/close-reused#2");
  EXPECT_EQ(origin.Requests().size(), 3u);
  r = get("/close-always");  // on the kept connection, then once on a new one
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "POST \"" + origin.URL("/close-always") + "\": server closed the connection before answering");
  EXPECT_EQ(origin.Requests().size(), 5u);
  EXPECT_EQ(origin.Connections(), 3);
  r = get("/a");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  r = get("/partial");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "POST \"" + origin.URL("/partial") + "\": unexpected EOF");
  EXPECT_EQ(origin.Requests().size(), 7u);
  EXPECT_EQ(origin.Connections(), 4);
  for (const Seen& s : origin.Requests()) EXPECT_EQ(s.body, "b");
  EXPECT_EQ(async.InFlight(), 0u);
}

// Answers chunked, of declared length or up to the end of the
// connection; garbage is a clear error and its connection is not used
// again; a port nobody listens on is refused.
TEST(AsyncTransport, AnswerFramingsGarbageAndRefusal) {
  Origin origin([](const Seen& s) {
    if (s.target == "/chunked") {
      return Reply{.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-R: c\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
                   .useRaw = true};
    }
    if (s.target == "/to-the-end") return Reply{.hangUp = true, .raw = "HTTP/1.1 200 OK\r\n\r\nall of it", .useRaw = true};
    if (s.target == "/garbage") return Reply{.raw = "garbage\r\n\r\n", .useRaw = true};
    return Reply{202, "#" + std::to_string(s.conn), {}};
  });
  AsyncTransport async(Direct(), "test-async");
  auto get = [&](const std::string& url) {
    Answers a;
    async.RoundTrip(Request{.url = url}, 10s, a.Add("r"));
    EXPECT_TRUE(a.Wait(1));
    return a.Got().at("r");
  };
  auto r = get(origin.URL("/chunked"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "abcde");
  EXPECT_EQ(HeaderValue(r->headers, "X-R"), "c");
  r = get(origin.URL("/length"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, "#1");  // the chunked answer's connection, kept
  r = get(origin.URL("/to-the-end"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "all of it");
  r = get(origin.URL("/garbage"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "GET \"" + origin.URL("/garbage") + "\": malformed HTTP response \"garbage\"");
  r = get(origin.URL("/length"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "#3");
  const int dead = FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(dead) + "/x";
  r = get(url);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "GET \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(dead) + ": connect: Connection refused");
  EXPECT_EQ(async.InFlight(), 0u);
}

// Refused before sending: on the caller's thread, with the synchronous
// transport's texts; cut short: by the time limit, the context, the stop.
TEST(AsyncTransport, RefusalsAndCuts) {
  Origin* self = nullptr;
  Origin origin([&](const Seen&) {
    self->HoldUntilStop();
    return Reply{};
  });
  self = &origin;
  AsyncTransport async(Direct(), "test-async");
  Answers refused;
  async.RoundTrip(Request{.method = "POST", .url = "http:///x"}, 0s, refused.Add("nohost"));
  async.RoundTrip(Request{.url = "http://h/", .headers = {{"X-Evil", "a\r\nInjected: 1"}}}, 0s, refused.Add("header"));
  ASSERT_TRUE(refused.Wait(2));
  auto got = refused.Got();
  EXPECT_EQ(got.at("nohost").error().message(), "POST \"http:///x\": no Host in request URL");
  EXPECT_EQ(got.at("header").error().message(), "GET \"http://h/\": invalid header field value for \"X-Evil\"");
  char name[16] = {0};
  pthread_getname_np(pthread_self(), name, sizeof name);
  for (const auto& t : refused.Threads()) EXPECT_EQ(t, name);
  EXPECT_TRUE(origin.Requests().empty());

  Answers cut;
  auto [ctx, cancel] = util::WithCancel(util::Background());
  async.RoundTrip(Request{.url = origin.URL("/limited")}, 200ms, cut.Add("limited"));
  async.RoundTrip(Request{.url = origin.URL("/cancelled"), .ctx = ctx}, 0s, cut.Add("cancelled"));
  async.RoundTrip(Request{.url = origin.URL("/stopped")}, 0s, cut.Add("stopped"));
  ASSERT_TRUE(cut.Wait(1));
  Eventually([&] { return origin.Requests().size() == 3; });
  cancel();
  ASSERT_TRUE(cut.Wait(2));
  async.Stop();
  ASSERT_TRUE(cut.Wait(3));
  got = cut.Got();
  ASSERT_FALSE(got.at("limited").has_value());
  EXPECT_TRUE(util::Is(got.at("limited").error(), util::ErrDeadlineExceeded())) << got.at("limited").error().message();
  ASSERT_FALSE(got.at("cancelled").has_value());
  EXPECT_TRUE(util::Is(got.at("cancelled").error(), util::ErrCanceled())) << got.at("cancelled").error().message();
  ASSERT_FALSE(got.at("stopped").has_value());
  EXPECT_TRUE(util::Is(got.at("stopped").error(), util::ErrCanceled())) << got.at("stopped").error().message();
  EXPECT_THAT(got.at("stopped").error().message(), testing::StartsWith("GET \"" + origin.URL("/stopped") + "\": "));
  // After the stop: refused at once.
  Answers late;
  async.RoundTrip(Request{.url = origin.URL("/late")}, 0s, late.Add("late"));
  ASSERT_TRUE(late.Wait(1));
  EXPECT_TRUE(util::Is(late.Got().at("late").error(), util::ErrCanceled()));
  EXPECT_EQ(async.InFlight(), 0u);
}

// What follows a request's head is exactly the length it gives, nothing
// without one (a HEAD request's body is never sent): the next request on
// the connection is read as it was sent.
TEST(AsyncTransport, BodyFollowsTheHeadOnlyWithItsLength) {
  Origin origin([](const Seen& s) { return Reply{200, s.method == "HEAD" ? "" : s.target, {}}; });
  AsyncTransport async(Direct(), "test-async");
  struct Case {
    std::string method;
    std::string body;
    std::optional<std::string> length;  // the Content-Length the origin sees
  };
  const std::string smuggled = "POST /smuggled HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n";
  const std::vector<Case> cases = {
      {"HEAD", smuggled, std::nullopt},
      {"HEAD", "", std::nullopt},
      {"GET", "", std::nullopt},
      {"GET", "q", "1"},
      {"POST", "", "0"},
      {"DELETE", "gone", "4"},
      {"OPTIONS", "", std::nullopt},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    const std::string name = c.method + " with " + std::to_string(c.body.size()) + " bytes";
    Answers a;
    async.RoundTrip(Request{.method = c.method, .url = origin.URL("/first"), .body = c.body}, 10s, a.Add("first"));
    ASSERT_TRUE(a.Wait(1)) << name;
    async.RoundTrip(Request{.url = origin.URL("/next"), .headers = {{"X-Kel-Api-Key", "k"}}}, 10s, a.Add("next"));
    ASSERT_TRUE(a.Wait(2)) << name;
    auto got = a.Got();
    ASSERT_TRUE(got.at("first").has_value()) << name << ": " << got.at("first").error().message();
    ASSERT_TRUE(got.at("next").has_value()) << name << ": " << got.at("next").error().message();
    EXPECT_EQ(got.at("next")->body, "/next") << name;
    const auto reqs = origin.Requests();
    ASSERT_EQ(reqs.size(), seen + 2) << name;
    const Seen& first = reqs[seen];
    const Seen& next = reqs[seen + 1];
    seen = reqs.size();
    EXPECT_EQ(first.method, c.method) << name;
    EXPECT_EQ(HeaderValue(first.headers, "Content-Length"), c.length) << name;
    EXPECT_EQ(first.body, c.length ? c.body : "") << name;
    EXPECT_EQ(next.target, "/next") << name;
    EXPECT_EQ(next.conn, first.conn) << name;
    EXPECT_EQ(next.Header("X-Kel-Api-Key"), "k") << name;
  }
  EXPECT_EQ(origin.Connections(), 1);
}

// An answer that ends exactly where a full read ends, with another behind
// it in the same write: the connection is not used again, and the next
// exchange gets its own answer.
TEST(AsyncTransport, BytesAfterAnAnswerAtTheEndOfAFullRead) {
  Origin origin([](const Seen& s) {
    if (s.target != "/big") return Reply{200, "fresh", {}};
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 16342\r\n\r\n";  // 42 bytes
    std::string raw = head + std::string(16342, 'a');
    raw += "HTTP/1.1 299 Stale\r\nContent-Length: 5\r\n\r\nstale";
    return Reply{.raw = raw, .useRaw = true};
  });
  AsyncTransport async(Direct(), "test-async");
  Answers a;
  async.RoundTrip(Request{.url = origin.URL("/big")}, 10s, a.Add("big"));
  ASSERT_TRUE(a.Wait(1));
  ASSERT_TRUE(a.Got().at("big").has_value()) << a.Got().at("big").error().message();
  EXPECT_EQ(a.Got().at("big")->body.size(), 16342u);
  async.RoundTrip(Request{.url = origin.URL("/next")}, 10s, a.Add("next"));
  ASSERT_TRUE(a.Wait(2));
  const auto next = a.Got().at("next");
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "fresh");
}

// Sockets that cannot be opened, from the moment `failSockets` is set.
std::atomic<bool> failSockets{false};
int FailingSocket(int domain, int type, int protocol) {
  if (!failSockets.load()) return ::socket(domain, type, protocol);
  errno = EMFILE;
  return -1;
}

// Many exchanges wait for the one connection allowed, which then closes;
// each new connection fails at once: every exchange ends with the error,
// one after the other on the transport's thread (no level deeper for each).
TEST(AsyncTransport, ManyWaitingEndWhenConnectingFailsAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Origin origin([&](const Seen&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return Reply{200, "x", {"Connection: close"}, true};
  });
  auto releaseOrigin = [&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  };
  // Released on every way out, before the origin is stopped.
  struct Releaser {
    std::function<void()> f;
    ~Releaser() { f(); }
  } releaser{releaseOrigin};
  Origin marker;
  detail::openSocket = &FailingSocket;
  constexpr int kWaiting = 20000;
  AsyncTransport async(Direct(), "test-async", 1);
  std::atomic<int> failed{0}, answered{0}, other{0};
  std::string firstErr;
  auto done = [&](std::expected<Response, util::Error> r) {
    if (r) {
      answered++;
    } else if (r.error().message().ends_with("socket: Too many open files")) {
      failed++;
    } else {
      std::lock_guard lock(mu);
      if (other++ == 0) firstErr = r.error().message();
    }
  };
  for (int i = 0; i <= kWaiting; i++) async.RoundTrip(Request{.url = origin.URL("/w")}, 30s, done);
  // Begun in order: once the marker is served, all of them wait.
  Answers m;
  async.RoundTrip(Request{.url = marker.URL("/m")}, 10s, m.Add("m"));
  ASSERT_TRUE(m.Wait(1));
  ASSERT_TRUE(m.Got().at("m").has_value());
  failSockets = true;
  releaseOrigin();
  EXPECT_TRUE(Eventually([&] { return async.InFlight() == 0; }, 20s)) << async.InFlight();
  detail::openSocket = &::socket;
  failSockets = false;
  EXPECT_EQ(answered.load(), 1);
  EXPECT_EQ(failed.load(), kWaiting);
  EXPECT_EQ(other.load(), 0) << firstErr;
  // The transport goes on once sockets open again.
  Answers after;
  async.RoundTrip(Request{.url = marker.URL("/after")}, 10s, after.Add("after"));
  ASSERT_TRUE(after.Wait(1));
  EXPECT_TRUE(after.Got().at("after").has_value());
}

TEST(Get, StatusesBodyAndHeaders) {
  Origin origin([](const Seen& s) { return s.target == "/missing" ? Reply{404, "nope", {}} : Reply{200, "i-123", {}}; });
  auto ok = Get(util::Background(), origin.URL("/id"), {{"x-kel-token", "t1"}}, 20s);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, "i-123");
  auto seen = origin.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_THAT(seen[0].headers, testing::Contains(std::pair<std::string, std::string>("X-Kel-Token", "t1")));

  auto missing = Get(util::Background(), origin.URL("/missing"), {}, 20s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "status code 404 trying to GET " + origin.URL("/missing"));

  auto refused = Get(util::Background(), "http://127.0.0.1:" + std::to_string(FreePort()) + "/", {}, 5s);
  EXPECT_FALSE(refused.has_value());
}

TEST(ResetClient, ReplacesTheClientAfterTheInterval) {
  Origin origin;
  util::FakeClock clock;
  std::vector<std::shared_ptr<Client>> built;
  auto factory = [&] {
    built.push_back(std::make_shared<Client>(Direct()));
    return built.back();
  };

  auto never = NewResetClient(0s, factory, clock);
  clock.Add(24h);
  ASSERT_TRUE(never->Do(Request{.url = origin.URL()}).has_value());
  EXPECT_EQ(built.size(), 1u);
  EXPECT_EQ(never->Current(), built[0]);

  built.clear();
  auto every = NewResetClient(1min, factory, clock);
  ASSERT_TRUE(every->Do(Request{.url = origin.URL()}).has_value());
  clock.Add(59s);
  ASSERT_TRUE(every->Do(Request{.url = origin.URL()}).has_value());
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0]->transport()->IdleConnections(), 1u);
  const int before = origin.Connections();

  clock.Add(1s);
  ASSERT_TRUE(every->Do(Request{.url = origin.URL()}).has_value());
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(every->Current(), built[1]);
  EXPECT_EQ(built[0]->transport()->IdleConnections(), 0u);  // the old pool was dropped
  EXPECT_EQ(origin.Connections(), before + 1);               // the new client dialled afresh
}

// ---- Through a real proxy on loopback -----------------------------------------------

class TinyProxy : public testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed (/usr/bin/tinyproxy)";
    dir_ = fs::temp_directory_path() / ("kelvane-http-" + std::to_string(getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    port_ = FreePort();
    std::ofstream(dir_ / "tinyproxy.conf") << "Port " << port_ << "\n"
                                           << "Listen 127.0.0.1\n"
                                           << "Timeout 30\n"
                                           << "MaxClients 20\n"
                                           << "Allow 127.0.0.1\n"
                                           << "LogLevel Info\n"
                                           << "LogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\n";
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0), dup2(null, 1), dup2(null, 2);
      execl("/usr/bin/tinyproxy", "tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").c_str(), nullptr);
      _exit(127);
    }
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(Eventually([&] { return CanConnect(port_); })) << "tinyproxy did not start; log:\n" << Log();
    log::logtest::ResetForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec_, "warn");
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    log::logtest::ResetForTest();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string Log() const {
    std::ifstream in(dir_ / "tinyproxy.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string ProxyURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::shared_ptr<log::logtest::Recorder> rec_;
};

TEST_F(TinyProxy, PlainHTTPGoesThroughTheProxyUnlessListed) {
  Origin origin;
  config::Proxy p;
  p.HTTP = ProxyURL();
  auto proxied = std::make_shared<Transport>(TransportSettings{}, GetProxyTransportFunc(std::make_shared<config::Proxy>(p), false));
  auto r = proxied->RoundTrip(Request{.url = origin.URL("/via-proxy")});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  auto seen = origin.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0].Header("Via"), testing::HasSubstr("tinyproxy"));

  // Listed exactly (host and port as in the URL): direct.
  p.NoProxy = {"127.0.0.1:" + std::to_string(origin.port())};
  Transport direct(TransportSettings{}, GetProxyTransportFunc(std::make_shared<config::Proxy>(p), false));
  ASSERT_TRUE(direct.RoundTrip(Request{.url = origin.URL("/direct")}).has_value());
  ASSERT_EQ(origin.Requests().size(), 2u);
  EXPECT_EQ(origin.Requests()[1].Header("Via"), "");

  // Non-exact mode never sends loopback through a proxy.
  p.NoProxy.clear();
  Transport nonexact(TransportSettings{}, GetProxyTransportFunc(std::make_shared<config::Proxy>(p), true));
  ASSERT_TRUE(nonexact.RoundTrip(Request{.url = origin.URL("/loopback")}).has_value());
  EXPECT_EQ(origin.Requests()[2].Header("Via"), "");
}

TEST_F(TinyProxy, HTTPSGoesThroughConnect) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed (/usr/bin/openssl)";
  const auto key = dir_ / "key.pem", cert = dir_ / "cert.pem";
  std::string gen = "/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
                    key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(gen.c_str()), 0);
  const int tls_port = FreePort();
  pid_t server = fork();
  if (server == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 1), dup2(null, 2);
    std::string accept = "127.0.0.1:" + std::to_string(tls_port);
    execl("/usr/bin/openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key",
          key.c_str(), "-www", "-naccept", "10", nullptr);
    _exit(127);
  }
  ASSERT_GT(server, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } reap{server};
  ASSERT_TRUE(Eventually([&] { return CanConnect(tls_port); })) << "openssl s_server did not start";

  config::Proxy p;
  p.HTTPS = ProxyURL();
  auto proxy = GetProxyTransportFunc(std::make_shared<config::Proxy>(p), false);
  const std::string url = "https://127.0.0.1:" + std::to_string(tls_port) + "/";

  TransportSettings skip;
  skip.skip_ssl_validation = true;
  Transport insecure(skip, proxy);
  auto r = insecure.RoundTrip(Request{.url = url}, 20s);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(Eventually([&] { return Log().find("CONNECT") != std::string::npos; })) << Log();

  // Certificates are verified unless told otherwise: self-signed fails.
  Transport verifying(TransportSettings{}, proxy);
  auto v = verifying.RoundTrip(Request{.url = url}, 20s);
  EXPECT_FALSE(v.has_value());
}

}  // namespace
}  // namespace kelvane::http
