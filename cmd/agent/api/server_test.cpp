#include "cmd/agent/api/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "cmd/agent/api/grpc_backend.h"
#include "cmd/agent/api/h2_client_testutil.h"
#include "cmd/agent/api/raw_client_testutil.h"
#include "cmd/agent/api/server_internal.h"
#include "pkg/api/apiutil/apiutil.h"
#include "pkg/api/apiutil/apiutil_impl.h"
#include "pkg/api/security/security.h"
#include "pkg/util/eventually.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "pkg/util/thread_testutil.h"

namespace kelvane::agent::api {
namespace apiutil = ::kelvane::api::apiutil;
namespace {

namespace security = ::kelvane::api::security;
namespace fs = std::filesystem;

const std::string kServerTok(64, 'b');

// One certificate for the whole suite: RSA generation is slow.
const security::RootCert& Cert() {
  static const security::RootCert c = *security::GenerateRootCert({"127.0.0.1", "localhost", "::1"}, 2048);
  return c;
}

// A stream fed by the test: parts pushed are handed out on the next Read;
// `endless` hands out a large part on every Read.
class FakeStream : public BodyStream {
 public:
  void Push(std::string part, bool last = false) {
    std::function<void()> wake;
    {
      std::lock_guard<std::mutex> l(mu_);
      pending_ += part;
      ended_ = ended_ || last;
      wake = wake_;
    }
    if (wake) wake();
  }
  bool Read(std::string& out) override {
    std::lock_guard<std::mutex> l(mu_);
    if (endless) out.assign(256 * 1024, 'z');
    out += pending_;
    pending_.clear();
    return !ended_;
  }
  void SetWaker(std::function<void()> wake) override {
    std::lock_guard<std::mutex> l(mu_);
    wake_ = std::move(wake);
  }
  void Close() override {
    SetWaker({});
    closes++;
  }
  std::atomic<bool> endless{false};
  std::atomic<int> closes{0};

 private:
  std::mutex mu_;
  std::string pending_;
  bool ended_ = false;
  std::function<void()> wake_;
};

// gRPC services that keep every call open until its client is done, then
// end it OK with no message (or until the server stops).
class HeldGrpc final : public GrpcBackend {
 public:
  struct Call final : GrpcCall {
    std::shared_ptr<GrpcCallSink> sink;
    void Write(std::string) override {}
    void WritesDone() override { sink->OnFinish(0, "", {}); }
    void ReadNext() override {}
    void Cancel() override {}
  };
  std::shared_ptr<GrpcCall> Start(GrpcCallOptions, std::shared_ptr<GrpcCallSink> sink) override {
    auto call = std::make_shared<Call>();
    call->sink = std::move(sink);
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(call);  // the stream keeps only a weak one
    return call;
  }
  Response Gateway(const Request&) override { return ErrorReply(404, "Not Found"); }
  int DirectPort() const override { return 0; }
  // The calls go with the server's stop (their sinks hold its strands).
  void Shutdown() override {
    std::lock_guard<std::mutex> l(mu_);
    calls_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Call>> calls_;
};

// Holds each handler that enters it until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
  void Enter() {
    std::unique_lock<std::mutex> l(mu);
    entered++;
    cv.wait(l, [&] { return open; });
  }
  int Entered() {
    std::lock_guard<std::mutex> l(mu);
    return entered;
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apiutil::SetAuthTokenForTest(kServerTok);
    dir_ = fs::path(::testing::TempDir()) / ("kel-api-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "ipc_cert.pem") << Cert().certPEM;
    client_.caFile = (dir_ / "ipc_cert.pem").string();
    auto router = std::make_shared<Router>();
    router->Agent("GET", "/version", [](const Request&) { return JSONReply(R"({"Major":7})"); });
    router->Agent("POST", "/echo", [](const Request& r) { return Response{200, "", {}, r.body}; });
    router->Agent("POST", "/fail", [](const Request&) { return ErrorReply(500, "it broke"); });
    router->Agent("GET", "/trailers", [](const Request&) {
      Response r = JSONReply("{}");
      r.headers.emplace_back("Trailer", "Grpc-Trailer-Seen");
      r.trailers.emplace_back("Grpc-Trailer-Seen", "yes");
      return r;
    });
    // The blocking handlers hold the release's state themselves: one let go
    // by a stop may end after the fixture is gone.
    router->Agent("GET", "/block", [this, release = release_](const Request&) {
      blocked_++;
      release.wait();
      return JSONReply("{}");
    });
    router->Agent(
        "POST", "/long",
        [this, release = release_](const Request&) {
          blocked_++;
          release.wait();
          return JSONReply("\"done\"");
        },
        Lane::Long);
    router->Agent("POST", "/stream", [this](const Request&) {
      Response r;
      r.contentType = "text/plain";
      r.stream = stream_;
      return r;
    });
    ServerOptions o{.address = "127.0.0.1", .port = 0, .certPEM = Cert().certPEM, .keyPEM = Cert().keyPEM};
    o.maxBodyBytes = 64 * 1024;
    o.readTimeout = std::chrono::milliseconds(500);
    o.maxConnections = 4;
    o.idleTimeout = std::chrono::milliseconds(500);
    o.writeTimeout = std::chrono::milliseconds(300);
    o.handlerThreads = 2;
    opts_ = o;
    router_ = router;
    auto s = Listen(o, router);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
  }
  void TearDown() override {
    Release();
    for (auto& g : gates_) g->Open();
    if (srv_) srv_->Stop();
    apiutil::ResetAuthTokenForTest();
    fs::remove_all(dir_);
  }
  std::string URL(std::string_view path, std::string_view host = "127.0.0.1") {
    return util::Sprintf("https://%s:%d%s", host, srv_->Port(), path);
  }

  // Listens again with other limits.
  void Restart(std::function<void(ServerOptions&)> change, ServerTestHooks hooks = {}) {
    srv_->Stop();
    ServerOptions o = opts_;
    change(o);
    auto s = ListenForTest(o, router_, std::move(hooks));
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
  }
  void Release() {
    if (!released_.exchange(true)) releaser_.set_value();
  }
  // Adds a route of the agent whose handlers `gate` holds (with the server
  // stopped: none reads the routes meanwhile; Restart then): its path.
  std::string GatedRoute(const std::shared_ptr<Gate>& gate) {
    srv_->Stop();
    gates_.push_back(gate);
    const std::string path = util::Sprintf("/gate%d", static_cast<int>(gates_.size()));
    router_->Agent("GET", path, [gate](const Request&) {
      gate->Enter();
      return JSONReply("{}");
    });
    return "/agent" + path;
  }
  int Connect() { return ConnectLoopback(srv_->Port()); }
  std::string GetVersion() {
    auto v = apiutil::DoGet(client_, URL("/agent/version"));
    return v ? *v : "error: " + v.error().message();
  }

  ServerOptions opts_;
  std::shared_ptr<Router> router_;
  std::promise<void> releaser_;
  std::shared_future<void> release_ = releaser_.get_future().share();
  std::atomic<bool> released_{false};
  std::atomic<int> blocked_{0};
  std::vector<std::shared_ptr<Gate>> gates_;
  fs::path dir_;
  apiutil::Client client_;
  std::unique_ptr<Server> srv_;
  std::shared_ptr<class FakeStream> stream_ = std::make_shared<FakeStream>();
};

TEST_F(ServerTest, ClientCallsAndStatusRules) {
  auto v = apiutil::DoGet(client_, URL("/agent/version"));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, R"({"Major":7})");
  auto byName = apiutil::DoGet(client_, URL("/agent/version", "localhost"));
  EXPECT_TRUE(byName) << "the certificate names localhost: " << byName.error().message();

  auto missing = apiutil::DoGet(client_, URL("/agent/nothing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "404 page not found\n");

  auto echo = apiutil::DoPost(client_, URL("/agent/echo"), "text/plain", "hello");
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, "hello");
}

// An answer with trailers goes chunked, the trailers after the last chunk.
TEST_F(ServerTest, TrailersFollowTheBody) {
  RawClient c(srv_->Port());
  ASSERT_TRUE(c.ok());
  c.Send(util::Sprintf("GET /agent/trailers HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n\r\n", kServerTok));
  ASSERT_TRUE(c.ReadUntil("Grpc-Trailer-Seen: yes\r\n\r\n")) << c.got();
  EXPECT_NE(c.got().find("Transfer-Encoding: chunked\r\n"), std::string::npos) << c.got();
  EXPECT_NE(c.got().find("Trailer: Grpc-Trailer-Seen\r\n"), std::string::npos) << c.got();
  EXPECT_NE(c.got().find("\r\n\r\n2\r\n{}\r\n0\r\nGrpc-Trailer-Seen: yes\r\n\r\n"), std::string::npos) << c.got();
}

TEST_F(ServerTest, ChunkedPiecesAndErrors) {
  const std::string big(10000, 'x');
  std::vector<size_t> sizes;
  std::string got;
  util::Error err = apiutil::DoPostChunked(client_, URL("/agent/echo"), "text/plain", big, [&](std::string_view p) {
    sizes.push_back(p.size());
    got.append(p);
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(got, big);
  for (size_t s : sizes) EXPECT_LE(s, 4096u);

  got.clear();
  err =
      apiutil::DoPostChunked(client_, URL("/agent/fail"), "text/plain", "", [&](std::string_view p) { got.append(p); });
  EXPECT_EQ(err.message(), "EOF");
  EXPECT_EQ(got, "it broke\n");
}

// A client that connects while the start hook runs (here: before the token
// is set) waits in the backlog and is answered only once the hook is done,
// with what the hook put in place.
TEST_F(ServerTest, NoClientIsAnsweredBeforeTheStartHookIsDone) {
  const std::string kNewTok(64, 'c');
  std::atomic<bool> answered{false};
  std::string got;
  std::thread early;
  bool answeredEarly = true;
  Restart([&](ServerOptions& o) {
    o.beforeAccept = [&](int port) -> util::Error {
      early = std::thread([&, port] {
        RawClient c(port);
        c.Send(util::Sprintf("GET /agent/version HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n\r\n", kNewTok));
        c.ReadUntil("\r\n\r\n");
        got = c.got();
        answered = true;
      });
      // Not answered however long the hook takes (without the hook's order
      // this client is refused with 403 at once).
      answeredEarly = util::Eventually([&] { return answered.load(); }, std::chrono::milliseconds(500));
      apiutil::SetAuthTokenForTest(kNewTok);
      return {};
    };
  });
  early.join();
  EXPECT_FALSE(answeredEarly) << got;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
}

// The hook's error is Listen's, and the port is let go.
TEST_F(ServerTest, StartHookErrorFailsListen) {
  ServerOptions o = opts_;
  int bound = 0;
  o.beforeAccept = [&](int port) {
    bound = port;
    return util::Error("no room for the token");
  };
  auto s = Listen(o, router_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no room for the token");
  ASSERT_NE(bound, 0);
  const int fd = ConnectLoopback(bound);
  EXPECT_EQ(fd, -1) << "the port is still open";
  if (fd >= 0) ::close(fd);
}

TEST_F(ServerTest, ClientRefusesAServerItDoesNotTrust) {
  auto other = security::GenerateRootCert({"127.0.0.1", "localhost"}, 2048);
  ASSERT_TRUE(other);
  std::ofstream(dir_ / "other.pem") << other->certPEM;
  apiutil::Client c{(dir_ / "other.pem").string(), {}};
  auto r = apiutil::DoGet(c, URL("/agent/version"));
  EXPECT_FALSE(r) << "the token must not go to a server with another certificate";
}

TEST_F(ServerTest, BodiesAreBounded) {
  auto r = apiutil::DoPost(client_, URL("/agent/echo"), "text/plain", std::string(65 * 1024, 'y'));
  // Refused: the 413 answer, or a reset when the server closes with the
  // rest of the body unread.
  ASSERT_FALSE(r);
  auto ok = apiutil::DoPost(client_, URL("/agent/echo"), "text/plain", std::string(60 * 1024, 'y'));
  EXPECT_TRUE(ok) << ok.error().message();
}

// A client that connects and sends nothing is closed after the read time;
// connections beyond the bound are closed at once, and once the silent ones
// are gone the server answers again.
TEST_F(ServerTest, SilentAndSurplusConnectionsAreClosed) {
  std::vector<int> fds;
  for (int i = 0; i < 4; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(srv_->Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fds.push_back(fd);
  }
  for (int fd : fds) {
    char c;
    // The server closes the silent connection: read sees the end.
    EXPECT_LE(::read(fd, &c, 1), 0);
    ::close(fd);
  }
  auto v = apiutil::DoGet(client_, URL("/agent/version"));
  EXPECT_TRUE(v) << v.error().message();
}

// A malformed request over TLS gets 400 and the server goes on serving.
TEST_F(ServerTest, MalformedRequestIsRefused) {
  const std::string cmd = util::Sprintf(
      "printf 'GET /agent/version HTTP/1.1\\r\\nHost: x\\r\\nContent-Length: zz\\r\\n\\r\\n' | "
      "timeout 10 openssl s_client -quiet -connect 127.0.0.1:%d 2>/dev/null",
      srv_->Port());
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request")) << out;
  auto v = apiutil::DoGet(client_, URL("/agent/version"));
  EXPECT_TRUE(v) << v.error().message();
}

// A lasting answer: the head at once, each part as a chunk when it comes,
// the last chunk at the end, and Close once.
TEST_F(ServerTest, StreamSendsPartsAsTheyCome) {
  RawClient c(srv_->Port());
  ASSERT_TRUE(c.ok());
  c.Post("/agent/stream", kServerTok);
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
  EXPECT_TRUE(c.got().starts_with("HTTP/1.1 200 OK")) << c.got();
  EXPECT_NE(c.got().find("Transfer-Encoding: chunked"), std::string::npos) << c.got();
  stream_->Push("line one\n");
  ASSERT_TRUE(c.ReadUntil("9\r\nline one\n\r\n")) << c.got();
  stream_->Push("two\n", true);
  ASSERT_TRUE(c.ReadUntil("4\r\ntwo\n\r\n0\r\n\r\n")) << c.got();
  EXPECT_TRUE(util::Eventually([&] { return stream_->closes.load() == 1; }));
}

// Waiting for the next part is not bound by the read or write time (500 ms
// and 300 ms here): a quiet stream stays open.
TEST_F(ServerTest, QuietStreamOutlivesTheDeadlines) {
  RawClient c(srv_->Port());
  ASSERT_TRUE(c.ok());
  c.Post("/agent/stream", kServerTok);
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // nothing to wait for: the quiet is the test
  EXPECT_EQ(stream_->closes.load(), 0);
  stream_->Push("late\n");
  EXPECT_TRUE(c.ReadUntil("late\n")) << c.got();
}

// A client that leaves, one that stops reading, and the server's stop each
// end the stream with Close.
TEST_F(ServerTest, StreamEndsWhenTheClientGoesOrTheServerStops) {
  {
    RawClient c(srv_->Port());
    ASSERT_TRUE(c.ok());
    c.Post("/agent/stream", kServerTok);
    ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
    c.Close();
    EXPECT_TRUE(util::Eventually([&] { return stream_->closes.load() == 1; })) << "a client that left";
  }
  {
    stream_ = std::make_shared<FakeStream>();
    stream_->endless = true;
    RawClient c(srv_->Port());
    ASSERT_TRUE(c.ok());
    c.Post("/agent/stream", kServerTok);
    // Never reads: the socket buffers fill and a write misses its time.
    EXPECT_TRUE(util::Eventually([&] { return stream_->closes.load() == 1; }, std::chrono::seconds(20)))
        << "a client that stopped reading";
  }
  {
    stream_ = std::make_shared<FakeStream>();
    RawClient c(srv_->Port());
    ASSERT_TRUE(c.ok());
    c.Post("/agent/stream", kServerTok);
    ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
    srv_->Stop();
    EXPECT_EQ(stream_->closes.load(), 1) << "the server's stop";
  }
}

// At the limit (4) a new client closes the connection that has waited
// longest for a whole request once it has had its grace, in this order: one
// idle after its answer (answered, it has had its grace: closed at once,
// while the others still have theirs), then one trickling its head, a
// silent one, another silent one.
TEST_F(ServerTest, RoomIsMadeByTheLongestWaiting) {
  Release();  // nothing blocks in this test
  // Nobody is closed for the time here.
  Restart([](ServerOptions& o) { o.readTimeout = o.idleTimeout = std::chrono::seconds(30); });
  RawClient trickler(srv_->Port());
  ASSERT_TRUE(trickler.ok());
  trickler.Send("GET /agent/version HTTP/1.1\r\nHo");
  const int silent1 = Connect();
  RawClient idle(srv_->Port());
  ASSERT_TRUE(idle.ok());
  const int silent2 = Connect();
  ASSERT_GE(silent1, 0);
  ASSERT_GE(silent2, 0);
  // All four taken in before the idle one's answer: a connection waits from
  // when the server took it in, which a loaded machine may delay.
  ASSERT_TRUE(util::Eventually([&] { return srv_->Stats().open == 4; }));
  idle.Send("GET /agent/version HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kServerTok + "\r\n\r\n");
  ASSERT_TRUE(idle.ReadUntil(R"({"Major":7})"));
  // The idle one waits from when the server has written its answer, which
  // may come after the client has read it: all four wait again before a
  // newcomer comes.
  ASSERT_TRUE(util::Eventually([&] { return srv_->Stats().waiting == 4; }));

  // Each newcomer (silent too) closes the longest-waiting one past its grace.
  std::vector<int> newcomers;
  auto next = [&] {
    newcomers.push_back(Connect());
    return newcomers.back() >= 0;
  };
  ASSERT_TRUE(next());
  EXPECT_FALSE(idle.ReadUntil("never")) << "the answered one first";
  ASSERT_TRUE(next());
  EXPECT_FALSE(trickler.ReadUntil("never")) << "then the trickler";
  EXPECT_FALSE(ClosedWithin(silent1, std::chrono::milliseconds(100)));
  ASSERT_TRUE(next());
  EXPECT_TRUE(ClosedWithin(silent1, std::chrono::seconds(10)));
  EXPECT_FALSE(ClosedWithin(silent2, std::chrono::milliseconds(100)));
  ASSERT_TRUE(next());
  EXPECT_TRUE(ClosedWithin(silent2, std::chrono::seconds(10)));
  // And a real client still gets in.
  EXPECT_EQ(GetVersion(), R"({"Major":7})");
  EXPECT_TRUE(ClosedWithin(newcomers.front(), std::chrono::seconds(10)));
  for (int fd : newcomers) ::close(fd);
  ::close(silent1);
  ::close(silent2);
  const ServerStats st = srv_->Stats();
  EXPECT_EQ(st.evicted, 5u);
  EXPECT_EQ(st.refused, 0u);
}

TEST_F(ServerTest, ServedConnectionsAreNeverClosedForRoom) {
  Restart([](ServerOptions& o) {
    // The silent ones are closed for room once their grace (1 s) is over:
    // the blocked answers are still due after that.
    o.readTimeout = o.idleTimeout = o.writeTimeout = std::chrono::seconds(30);
    o.slowThreads = 2;
  });
  // Two blocked ordinary handlers (its two threads) and a blocked long one.
  std::vector<std::unique_ptr<RawClient>> served;
  for (const char* req : {"GET /agent/block", "GET /agent/block", "POST /agent/long"}) {
    served.push_back(std::make_unique<RawClient>(srv_->Port()));
    ASSERT_TRUE(served.back()->ok());
    served.back()->Send(util::Sprintf("%s HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\nContent-Length: 0\r\n\r\n",
                                      req, kServerTok));
  }
  ASSERT_TRUE(util::Eventually([&] { return blocked_.load() == 3; }));
  // The fourth place: silent connections take it in turn.
  std::vector<int> silent;
  for (int i = 0; i < 3; i++) {
    silent.push_back(Connect());
    ASSERT_GE(silent.back(), 0);
  }
  for (size_t i = 0; i + 1 < silent.size(); i++) {
    EXPECT_TRUE(ClosedWithin(silent[i], std::chrono::seconds(5))) << i;
  }
  // A fourth served one (the long lane has two threads): now a new
  // connection is refused.
  served.push_back(std::make_unique<RawClient>(srv_->Port()));
  EXPECT_TRUE(ClosedWithin(silent.back(), std::chrono::seconds(5)));
  ASSERT_TRUE(served.back()->ok());
  served.back()->Send(util::Sprintf(
      "POST /agent/long HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\nContent-Length: 0\r\n\r\n", kServerTok));
  ASSERT_TRUE(util::Eventually([&] { return blocked_.load() == 4 && srv_->Stats().waiting == 0; }));
  ASSERT_TRUE(util::Eventually([&] {
    const int fd = Connect();
    const bool closed = fd >= 0 && ClosedWithin(fd, std::chrono::seconds(2));
    if (fd >= 0) ::close(fd);
    return closed && srv_->Stats().refused >= 1;
  }));
  Release();
  for (size_t i = 0; i < served.size(); i++) {
    EXPECT_TRUE(served[i]->ReadUntil(i < 2 ? "{}" : "\"done\"")) << i << ": " << served[i]->got();
    EXPECT_TRUE(served[i]->got().starts_with("HTTP/1.1 200 OK")) << i << ": " << served[i]->got();
  }
  for (int fd : silent) ::close(fd);
  EXPECT_EQ(GetVersion(), R"({"Major":7})");
}

// A kept-alive connection left idle is closed after the idle time and
// counted; one that never completes its head is closed after the read time.
TEST_F(ServerTest, IdleAndIncompleteConnectionsAreClosedAndCounted) {
  Release();
  RawClient idle(srv_->Port());
  ASSERT_TRUE(idle.ok());
  idle.Send("GET /agent/version HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kServerTok + "\r\n\r\n");
  ASSERT_TRUE(idle.ReadUntil(R"({"Major":7})")) << idle.got();
  RawClient partial(srv_->Port());
  ASSERT_TRUE(partial.ok());
  partial.Send("GET /agent/version HTTP/1.1\r\nHo");
  EXPECT_FALSE(idle.ReadUntil("never")) << "closed after the idle time";
  EXPECT_FALSE(partial.ReadUntil("never")) << "closed after the read time";
  ASSERT_TRUE(util::Eventually([&] { return srv_->Stats().idleClosed == 1 && srv_->Stats().requestTimeouts == 1; }))
      << srv_->Stats().idleClosed << " " << srv_->Stats().requestTimeouts;
  EXPECT_EQ(GetVersion(), R"({"Major":7})");
}

// A long route runs off the I/O and handler threads: ordinary requests are
// answered meanwhile, and its answer is not bound by the write time (300 ms).
TEST_F(ServerTest, ALongRouteHoldsNoOtherRequest) {
  RawClient flare(srv_->Port());
  ASSERT_TRUE(flare.ok());
  flare.Post("/agent/long", kServerTok);
  ASSERT_TRUE(util::Eventually([&] { return blocked_.load() == 1; }));
  for (int i = 0; i < 3; i++) EXPECT_EQ(GetVersion(), R"({"Major":7})") << i;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the write time: the point of the test
  Release();
  EXPECT_TRUE(flare.ReadUntil("\"done\"")) << flare.got();
}

// A stop ends within its bound while an ordinary and a long handler hang:
// the two lanes share the one bound (not one each), both lanes' threads are
// let go (counted), their connections end without an answer, and the
// handlers end after the server is gone, touching nothing of it (under
// ASan: nothing freed is touched).
TEST_F(ServerTest, StopEndsWhileHandlersHang) {
  constexpr auto kBound = std::chrono::milliseconds(500);
  Restart([&](ServerOptions& o) { o.stopWait = kBound; });
  RawClient ordinary(srv_->Port()), flare(srv_->Port());
  ASSERT_TRUE(ordinary.ok());
  ASSERT_TRUE(flare.ok());
  ordinary.Send(util::Sprintf("GET /agent/block HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n\r\n", kServerTok));
  flare.Post("/agent/long", kServerTok);
  ASSERT_TRUE(util::Eventually([&] { return blocked_.load() == 2; }));

  const size_t letGo = util::LetGoThreads();
  std::atomic<bool> stopped{false};
  const auto t0 = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    srv_->Stop();
    srv_.reset();
    stopped = true;
  });
  const bool ended = util::Eventually([&] { return stopped.load(); }, std::chrono::seconds(20));
  const auto took = std::chrono::steady_clock::now() - t0;
  if (!ended) Release();
  stopper.join();
  ASSERT_TRUE(ended) << "the stop waited for the handlers";
  EXPECT_GE(took, kBound);
  EXPECT_LT(took, 2 * kBound) << "each lane waited a bound of its own";
  EXPECT_EQ(util::LetGoThreads(), letGo + 2);
  EXPECT_TRUE(ordinary.ClosedWithin(std::chrono::seconds(10)));
  EXPECT_TRUE(flare.ClosedWithin(std::chrono::seconds(10)));
  EXPECT_EQ(ordinary.got(), "");
  EXPECT_EQ(flare.got(), "");

  Release();
  EXPECT_TRUE(util::Eventually([] {
    const auto names = util::ThreadNames();
    return names.count("api-slow") == 0 && names.count("api-handler") == 0;
  }));
}

// Hostile clients against several I/O threads: trickling and silent ones
// reconnect as they are closed for room or by their deadline, while a real
// client is answered every time. (Run under ThreadSanitizer by `make tsan`:
// deadlines, closes for room and reads of one connection never overlap.)
TEST_F(ServerTest, HostileClientsNeitherCrashNorLockOut) {
  ::signal(SIGPIPE, SIG_IGN);  // the clients write to connections the server closed
  Release();
  Restart([](ServerOptions& o) {
    o.ioThreads = 2;
    o.maxConnections = 16;
    o.readTimeout = std::chrono::milliseconds(200);
    o.idleTimeout = std::chrono::milliseconds(200);
  });
  std::atomic<bool> stop{false};
  std::atomic<int> connects{0};
  std::vector<std::thread> hostile;
  for (int i = 0; i < 24; i++) {
    hostile.emplace_back([&, i] {
      while (!stop.load()) {
        if (i % 3 == 0) {
          const int fd = Connect();  // silent: never even a handshake
          if (fd >= 0) {
            ClosedWithin(fd, std::chrono::seconds(2));
            ::close(fd);
          }
          connects++;
          continue;
        }
        RawClient c(srv_->Port());
        connects++;
        if (!c.ok()) continue;
        const std::string head = "GET /agent/version HTTP/1.1\r\nHost: x\r\nX-Slow: aaaaaaaaaaaaaaaaaaaa";
        for (char ch : head) {
          if (stop.load()) break;
          c.Send(std::string(1, ch));
          std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a trickling client's pace
          if (i % 3 == 2 && ch == 'H') break;                          // leaves mid-head
        }
      }
    });
  }
  ASSERT_TRUE(util::Eventually([&] { return connects.load() > 100; }, std::chrono::seconds(20)));
  for (int i = 0; i < 10; i++) EXPECT_EQ(GetVersion(), R"({"Major":7})") << i;
  stop = true;
  for (auto& t : hostile) t.join();
  const ServerStats st = srv_->Stats();
  EXPECT_GT(st.evicted + st.requestTimeouts + st.handshakeErrors, 0u);
  EXPECT_EQ(GetVersion(), R"({"Major":7})");
}

// The server's threads carry their names; a handler's thread and the long
// lane's exist only while their requests run.
TEST_F(ServerTest, ThreadsAreNamed) {
  auto names = [] { return util::ThreadNames(); };
  // Each thread names itself as it starts.
  ASSERT_TRUE(util::Eventually([&] { return names().count("api-io") == 2; }));
  auto before = names();
  EXPECT_EQ(before.count("api-io"), 2u);
  EXPECT_EQ(before.count("api-handler"), 0u);
  EXPECT_EQ(before.count("api-slow"), 0u);
  RawClient flare(srv_->Port()), ordinary(srv_->Port());
  ASSERT_TRUE(flare.ok());
  ASSERT_TRUE(ordinary.ok());
  flare.Post("/agent/long", kServerTok);
  ordinary.Send(util::Sprintf("GET /agent/block HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n\r\n", kServerTok));
  ASSERT_TRUE(util::Eventually([&] { return blocked_.load() == 2; }));
  EXPECT_EQ(names().count("api-slow"), 1u);
  EXPECT_EQ(names().count("api-handler"), 1u);
  Release();
  EXPECT_TRUE(flare.ReadUntil("\"done\""));
  EXPECT_TRUE(ordinary.ReadUntil("{}"));
  EXPECT_TRUE(util::Eventually([&] { return names().count("api-slow") == 0 && names().count("api-handler") == 0; }));
}

// Each request's handler runs on its own: requests whose handlers hang (a
// stop waiting for the agent, a blocked gateway call) hold no other one, up
// to the bound; beyond it a request waits for a handler to end.
TEST_F(ServerTest, HandlersRunSideBySideUpToTheBound) {
  Restart([](ServerOptions& o) {
    o.handlerThreads = 4;
    o.maxConnections = 16;
    o.readTimeout = o.idleTimeout = o.writeTimeout = std::chrono::seconds(30);
  });
  std::vector<std::unique_ptr<RawClient>> held;
  auto hold = [&] {
    held.push_back(std::make_unique<RawClient>(srv_->Port()));
    ASSERT_TRUE(held.back()->ok());
    held.back()->Send(util::Sprintf("GET /agent/block HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n\r\n", kServerTok));
  };
  for (int i = 0; i < 3; i++) hold();
  ASSERT_TRUE(util::Eventually([&] { return blocked_.load() == 3; }));
  for (int i = 0; i < 5; i++) EXPECT_EQ(GetVersion(), R"({"Major":7})") << i;
  // The fourth fills the bound: a fifth waits, and is served once one ends.
  hold();
  ASSERT_TRUE(util::Eventually([&] { return blocked_.load() == 4; }));
  hold();
  RawClient waiting(srv_->Port());
  ASSERT_TRUE(waiting.ok());
  waiting.Send(util::Sprintf("GET /agent/version HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n\r\n", kServerTok));
  EXPECT_FALSE(waiting.ClosedWithin(std::chrono::milliseconds(300)));
  EXPECT_EQ(waiting.got(), "");
  EXPECT_EQ(blocked_.load(), 4);
  Release();
  EXPECT_TRUE(waiting.ReadUntil(R"({"Major":7})")) << waiting.got();
  for (auto& c : held) EXPECT_TRUE(c->ReadUntil("{}")) << c->got();
  EXPECT_EQ(blocked_.load(), 5);
}

// The write time is asked for each request: a handler slower than it loses
// its answer, and the next request has the time of then.
TEST_F(ServerTest, TheWriteTimeIsReadForEachRequest) {
  auto ms = std::make_shared<std::atomic<int>>(5000);
  router_->Agent("GET", "/slow", [](const Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the handler's time: the point of the test
    return JSONReply("\"slow\"");
  });
  Restart([ms](ServerOptions& o) { o.writeTimeoutOf = [ms] { return std::chrono::milliseconds(ms->load()); }; });
  auto get = [&] { return apiutil::DoGet(client_, URL("/agent/slow")); };
  auto first = get();
  ASSERT_TRUE(first) << first.error().message();
  ms->store(50);
  EXPECT_FALSE(get()) << "answered after the write time";
  ms->store(5000);
  auto again = get();
  EXPECT_TRUE(again) << again.error().message();
}

std::string Get(std::string_view path) {
  return util::Sprintf("GET %s HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n\r\n", path, kServerTok);
}

// The handlers of one route wait on something slow: at most
// `routeHandlerThreads` of them run, the rest of that route wait their
// turn, and the other routes find their handlers free.
TEST_F(ServerTest, ARouteHoldsOnlyItsOwnHandlers) {
  Restart([](ServerOptions& o) {
    o.handlerThreads = 4;
    o.routeHandlerThreads = 2;
    o.maxConnections = 16;
    o.readTimeout = o.idleTimeout = o.writeTimeout = std::chrono::seconds(30);
  });
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 5; i++) {
    held.push_back(std::make_unique<RawClient>(srv_->Port()));
    ASSERT_TRUE(held.back()->ok());
    held.back()->Send(Get("/agent/block"));
  }
  ASSERT_TRUE(util::Eventually([&] { return blocked_.load() == 2 && srv_->Stats().queued == 3; }));
  for (int i = 0; i < 5; i++) EXPECT_EQ(GetVersion(), R"({"Major":7})") << i;
  EXPECT_EQ(blocked_.load(), 2);
  EXPECT_EQ(srv_->Stats().routeWaits, 3u);
  Release();
  for (auto& c : held) EXPECT_TRUE(c->ReadUntil("{}")) << c->got();
  EXPECT_EQ(blocked_.load(), 5);
}

// Every connection holds a request (two served, two waiting their turn): a
// newcomer gets in, the request that waited longest is answered 503 unrun
// (counted), the served ones keep theirs.
TEST_F(ServerTest, ARequestWaitingItsTurnMakesRoom) {
  Restart([](ServerOptions& o) {
    o.handlerThreads = 4;
    o.routeHandlerThreads = 2;
    o.readTimeout = o.idleTimeout = o.writeTimeout = std::chrono::seconds(30);
  });
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; i++) {
    held.push_back(std::make_unique<RawClient>(srv_->Port()));
    ASSERT_TRUE(held.back()->ok());
    held.back()->Send(Get("/agent/block"));
    // In this order: the third is the one queued longest.
    ASSERT_TRUE(util::Eventually([&] { return srv_->Stats().waiting == 0; }));
  }
  ASSERT_TRUE(util::Eventually([&] { return blocked_.load() == 2 && srv_->Stats().queued == 2; }));
  EXPECT_EQ(GetVersion(), R"({"Major":7})");
  EXPECT_TRUE(held[2]->ClosedWithin(std::chrono::seconds(10)));
  EXPECT_TRUE(held[2]->got().starts_with("HTTP/1.1 503")) << held[2]->got();
  EXPECT_NE(held[2]->got().find("waited its turn and was not run"), std::string::npos) << held[2]->got();
  const ServerStats st = srv_->Stats();
  EXPECT_EQ(st.shed, 1u);
  EXPECT_EQ(st.refused, 0u);
  Release();
  for (int i : {0, 1, 3}) EXPECT_TRUE(held[i]->ReadUntil("{}")) << i << ": " << held[i]->got();
  EXPECT_EQ(blocked_.load(), 3) << "the one answered 503 never ran";
}

// A request whose turn does not come within its write time is answered 503
// at the end of it and never run.
TEST_F(ServerTest, ARequestNotStartedWithinItsWriteTimeIsRefusedUnrun) {
  RawClient a(srv_->Port()), b(srv_->Port());
  for (RawClient* c : {&a, &b}) {
    ASSERT_TRUE(c->ok());
    c->Send(Get("/agent/block"));
  }
  ASSERT_TRUE(util::Eventually([&] { return blocked_.load() == 2; }));
  RawClient late(srv_->Port());
  ASSERT_TRUE(late.ok());
  late.Send(Get("/agent/block"));
  EXPECT_TRUE(late.ClosedWithin(std::chrono::seconds(10)));
  EXPECT_TRUE(late.got().starts_with("HTTP/1.1 503")) << late.got();
  EXPECT_NE(late.got().find("waited its whole write time"), std::string::npos) << late.got();
  EXPECT_EQ(srv_->Stats().expired, 1u);
  Release();
  EXPECT_TRUE(util::Eventually([&] { return srv_->Stats().running == 0; }));
  EXPECT_EQ(blocked_.load(), 2);
}

// A request that changes the agent's state is answered even when its
// handler ends after the write time (its change took effect); a GET's late
// answer is dropped.
TEST_F(ServerTest, AStateChangingRequestIsAnsweredPastTheWriteTime) {
  auto slow = [](const Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the 300 ms write time: the point of the test
    return JSONReply("\"set\"");
  };
  router_->Agent("POST", "/config/x", slow);
  router_->Agent("GET", "/config/x", slow);
  Restart([](ServerOptions&) {});
  auto set = apiutil::DoPost(client_, URL("/agent/config/x"), "application/x-www-form-urlencoded", "value=1");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(*set, "\"set\"");
  EXPECT_EQ(srv_->Stats().lateAnswers, 1u);
  EXPECT_FALSE(apiutil::DoGet(client_, URL("/agent/config/x")));
}

// A handler thread that cannot be started (a pids-limited container) frees
// its request's slot: more requests than there are handlers are each
// answered 503 at once, unrun, and once threads start again every request
// is answered. No thread is started under the queue's lock (the stats,
// which take it, answer from another thread while one starts).
TEST_F(ServerTest, HandlersThatCannotStartFreeTheirSlots) {
  Release();
  struct Hook {
    std::atomic<bool> failing{true};
    std::atomic<int> starts{0};
    std::atomic<int> underLock{0};
    std::atomic<Server*> srv{nullptr};
    std::mutex mu;
    std::vector<std::thread> probes;
  };
  auto hook = std::make_shared<Hook>();
  ServerTestHooks hooks;
  hooks.startHandlerThreadForTest = [hook](std::string_view name,
                                           std::function<void()> body) -> std::expected<std::thread, util::Error> {
    hook->starts++;
    if (Server* s = hook->srv.load()) {
      auto answered = std::make_shared<std::promise<void>>();
      auto done = answered->get_future();
      std::lock_guard<std::mutex> l(hook->mu);
      hook->probes.emplace_back([s, answered] {
        (void)s->Stats();
        answered->set_value();
      });
      if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) hook->underLock++;
    }
    if (hook->failing.load()) return std::unexpected(util::Error("Resource temporarily unavailable"));
    return util::TryStartThread(name, std::move(body));
  };
  // A request that hangs for its turn fails the test's deadline.
  Restart([](ServerOptions& o) { o.writeTimeout = std::chrono::seconds(30); }, std::move(hooks));
  hook->srv = srv_.get();
  const int handlers = opts_.handlerThreads;
  for (int i = 0; i < 2 * handlers + 1; i++) {
    RawClient c(srv_->Port());
    ASSERT_TRUE(c.ok());
    c.Send(Get("/agent/version"));
    EXPECT_TRUE(c.ClosedWithin(std::chrono::seconds(10))) << i;
    EXPECT_TRUE(c.got().starts_with("HTTP/1.1 503")) << i << ": " << c.got();
    EXPECT_NE(c.got().find("no handler could be started"), std::string::npos) << c.got();
  }
  ServerStats st = srv_->Stats();
  EXPECT_EQ(st.running, 0u) << "every slot freed";
  EXPECT_EQ(st.unstarted, static_cast<uint64_t>(2 * handlers + 1));
  hook->failing = false;
  for (int i = 0; i < 2 * handlers + 1; i++) EXPECT_EQ(GetVersion(), R"({"Major":7})") << i;
  EXPECT_GT(hook->starts.load(), 2 * handlers + 1);
  srv_->Stop();
  std::lock_guard<std::mutex> l(hook->mu);
  for (auto& t : hook->probes) t.join();
  EXPECT_EQ(hook->underLock.load(), 0) << "threads started under the queue's lock";
}

// Half-sent h2 requests without the token (a POST's HEADERS announcing a
// body that never comes) on every connection hold none of them: a newcomer
// closes the longest-waiting one once its grace is over and is answered.
TEST_F(ServerTest, HalfSentH2StreamsLockNoClientOut) {
  Release();
  // The read time outlasts the test: only the rule for room frees a place.
  Restart([](ServerOptions& o) { o.readTimeout = o.idleTimeout = std::chrono::seconds(30); });
  std::vector<std::unique_ptr<H2Client>> held;
  for (size_t i = 0; i < opts_.maxConnections; i++) {
    held.push_back(std::make_unique<H2Client>(srv_->Port()));
    ASSERT_TRUE(held.back()->ok()) << i;
    ASSERT_GT(held.back()->Send("POST", "/agent/echo", "", false, {{"content-length", "100"}}), 0) << i;
  }
  ASSERT_TRUE(util::Eventually([&] { return srv_->Stats().open == opts_.maxConnections; }));
  for (int i = 0; i < 3; i++) EXPECT_EQ(GetVersion(), R"({"Major":7})") << i;
  const ServerStats st = srv_->Stats();
  EXPECT_GE(st.evicted, 1u);
  EXPECT_EQ(st.refused, 0u);
}

// A stream whose request is not whole within the read time (500 ms) from
// its HEADERS frame is reset unanswered (counted); a whole one on the same
// connection waiting for its handler past that time, and the connection's
// next request, are answered.
TEST_F(ServerTest, AHalfSentH2StreamIsResetAfterTheReadTime) {
  Restart([](ServerOptions& o) { o.writeTimeout = std::chrono::seconds(30); });
  H2Client h(srv_->Port());
  ASSERT_TRUE(h.ok());
  const auto sent = std::chrono::steady_clock::now();
  const int32_t half = h.Send("POST", "/agent/echo", "", false, {{"content-length", "100"}});
  const int32_t blocked = h.Send("GET", "/agent/block", kServerTok, true);
  ASSERT_TRUE(h.Pump([&] { return h.Stream(half).closed; }, std::chrono::seconds(10)));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, opts_.readTimeout);
  EXPECT_EQ(h.Stream(half).error, static_cast<uint32_t>(NGHTTP2_CANCEL));
  EXPECT_EQ(h.Stream(half).status, 0) << "answered";
  EXPECT_EQ(srv_->Stats().requestTimeouts, 1u);
  EXPECT_EQ(blocked_.load(), 1);
  EXPECT_FALSE(h.Stream(blocked).closed) << "a whole request is not bound by the read time";
  Release();
  ASSERT_TRUE(h.Pump([&] { return h.Stream(blocked).closed; }, std::chrono::seconds(10)));
  EXPECT_EQ(h.Stream(blocked).status, 200);
  const int32_t next = h.Send("GET", "/agent/version", kServerTok, true);
  ASSERT_TRUE(h.Pump([&] { return h.Stream(next).closed; }, std::chrono::seconds(10)));
  EXPECT_EQ(h.Stream(next).status, 200);
  EXPECT_FALSE(h.Closed());
}

// A call answered at once (no gRPC service here) while its request is
// still coming holds its stream only for the read time: a client that never
// ends the request is reset, as a half-sent one is.
TEST_F(ServerTest, AnH2RequestAnsweredBeforeItsEndIsResetAfterTheReadTime) {
  Restart([](ServerOptions& o) { o.writeTimeout = std::chrono::seconds(30); });
  H2Client h(srv_->Port());
  ASSERT_TRUE(h.ok());
  const auto sent = std::chrono::steady_clock::now();
  const int32_t call =
      h.Send("POST", "/zephrel.api.v1.Agent/GetHostname", kServerTok, false, {{"content-type", "application/grpc"}});
  ASSERT_TRUE(h.Pump([&] { return h.Stream(call).closed; }, std::chrono::seconds(10))) << "held past the read time";
  EXPECT_GE(std::chrono::steady_clock::now() - sent, opts_.readTimeout);
  EXPECT_EQ(h.Stream(call).error, static_cast<uint32_t>(NGHTTP2_CANCEL));
  EXPECT_EQ(srv_->Stats().requestTimeouts, 1u);
  EXPECT_FALSE(h.Closed());
}

// What an h2 connection's requests hold is bounded: two whole bodies' room
// (64 KiB each here) of unfinished bodies, four header blocks (16 KiB
// each) of header fields, whether packed in an unfinished stream, handed
// to a gRPC call as its metadata or unpacked in a whole request waiting
// its turn (the only handler held). The stream that takes a connection past
// a bound is reset as refused (counted), the newest one holding what is
// past it: not a streaming gRPC call newer than it that holds little; the
// others finish and are answered.
TEST_F(ServerTest, H2RequestsHoldTwoBodiesAndAFewHeaderBlocksAtMost) {
  const std::string grpcPath = "/zephrel.api.v1.Agent/GetHostname";
  const std::vector<std::pair<std::string, std::string>> big = {{"x-big", std::string(14 * 1024, 'v')}};
  std::vector<std::pair<std::string, std::string>> many;  // small, their pairs unpacked 32 KiB
  for (int i = 0; i < 380; i++) many.emplace_back(util::Sprintf("x-f%d", i), "v");
  const std::vector<std::pair<std::string, std::string>> some(many.begin(), many.begin() + 200);  // 16 KiB unpacked
  enum Kind {
    kBody,     // an unfinished body of `size` bytes
    kHead,     // HEADERS only, with `fields`
    kWhole,    // a whole GET with `fields`: it waits its turn
    kCall,     // a gRPC call's HEADERS with `fields` (and `size` bytes of a message)
    kMessage,  // a gRPC call's HEADERS and a whole message of `size` bytes
    kEnd,      // the end of the request of step `size`
  };
  struct Step {
    Kind kind;
    const std::vector<std::pair<std::string, std::string>>* fields = nullptr;
    size_t size = 0;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    size_t reset;  // the step whose stream is reset
  };
  const size_t almost = opts_.maxBodyBytes - 4096;
  const Case cases[] = {
      {"bodies: two nearly whole, a third's first bytes",
       {{kBody, nullptr, almost}, {kBody, nullptr, almost}, {kBody, nullptr, 1024}},
       2},
      {"fields of unfinished requests", {{kHead, &big}, {kHead, &big}, {kHead, &big}, {kHead, &big}, {kHead, &big}}, 4},
      {"fields of whole requests waiting their turn",
       {{kWhole, &big}, {kWhole, &big}, {kWhole, &big}, {kWhole, &big}, {kWhole, &big}},
       4},
      {"metadata of gRPC calls", {{kCall, &some}, {kCall, &some}, {kCall, &some}, {kCall, &some}}, 3},
      {"room of whole gRPC messages handed on is let go",
       {{kMessage, nullptr, opts_.maxBodyBytes},
        {kMessage, nullptr, opts_.maxBodyBytes},
        {kBody, nullptr, almost},
        {kBody, nullptr, almost},
        {kBody, nullptr, 1024}},
       4},
      {"the request holding the fields, not the newer streaming call",
       {{kHead, &big}, {kHead, &big}, {kHead, &big}, {kHead, &many}, {kCall, nullptr, 100}, {kEnd, nullptr, 3}},
       3},
  };
  for (size_t ci = 0; ci < std::size(cases); ci++) {
    const Case& c = cases[ci];
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Gate>();
    const std::string hold = GatedRoute(gate);
    Restart([](ServerOptions& o) {
      o.handlerThreads = 1;
      o.maxHeaderBytes = 16 * 1024;
      o.readTimeout = o.idleTimeout = o.writeTimeout = std::chrono::seconds(30);
      o.grpc = std::make_shared<HeldGrpc>();
    });
    RawClient a(srv_->Port());
    ASSERT_TRUE(a.ok());
    a.Send(Get(hold));
    ASSERT_TRUE(util::Eventually([&] { return gate->Entered() == 1; }));
    H2Client h(srv_->Port());
    ASSERT_TRUE(h.ok());
    std::vector<int32_t> ids;
    std::vector<bool> ended;
    for (const Step& st : c.steps) {
      const auto& fields = st.fields != nullptr ? *st.fields : std::vector<std::pair<std::string, std::string>>{};
      int32_t id = 0;
      switch (st.kind) {
        case kBody:
          id = h.Send("POST", "/agent/echo", kServerTok, false);
          h.SendData(id, std::string(st.size, 'b'), false);
          ASSERT_TRUE(h.Pump([&] { return h.Unsent(id) == 0; }, std::chrono::seconds(10)));
          break;
        case kHead:
          id = h.Send("POST", "/agent/echo", kServerTok, false, fields);
          break;
        case kWhole:
          id = h.Send("GET", "/agent/version", kServerTok, true, fields);
          break;
        case kCall: {
          auto withType = fields;
          withType.emplace_back("content-type", "application/grpc");
          id = h.Send("POST", grpcPath, kServerTok, false, withType);
          if (st.size > 0) h.SendData(id, std::string("\0\0\0\x10\0", 5) + std::string(st.size, 'm'), false);
          break;
        }
        case kMessage: {
          id = h.Send("POST", grpcPath, kServerTok, false, {{"content-type", "application/grpc"}});
          const uint32_t n = static_cast<uint32_t>(st.size);
          const char prefix[5] = {0, static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                                  static_cast<char>(n)};
          h.SendData(id, std::string(prefix, 5) + std::string(st.size, 'm'), false);
          ASSERT_TRUE(h.Pump([&] { return h.Unsent(id) == 0; }, std::chrono::seconds(10)));
          break;
        }
        case kEnd:
          h.SendData(ids[st.size], "", true);
          ended[st.size] = true;
          break;
      }
      // One connection: the server takes the steps in this order.
      ids.push_back(id);
      ended.push_back(st.kind == kWhole);
    }
    const int32_t cut = ids[c.reset];
    ASSERT_TRUE(h.Pump([&] { return h.Stream(cut).closed; }, std::chrono::seconds(10)));
    EXPECT_EQ(h.Stream(cut).error, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
    EXPECT_EQ(h.Stream(cut).status, 0) << "answered";
    EXPECT_EQ(srv_->Stats().bodyResets, 1u);
    std::vector<int32_t> rest;
    for (size_t i = 0; i < ids.size(); i++) {
      if (i == c.reset || c.steps[i].kind == kEnd) continue;
      EXPECT_FALSE(h.Stream(ids[i]).closed) << i;
      if (!ended[i]) h.SendData(ids[i], "end", true);
      rest.push_back(ids[i]);
    }
    gate->Open();
    EXPECT_TRUE(a.ReadUntil("{}")) << a.got();
    ASSERT_TRUE(h.Pump([&] { return std::ranges::all_of(rest, [&](int32_t id) { return h.Stream(id).closed; }); },
                       std::chrono::seconds(10)));
    for (const int32_t id : rest) EXPECT_EQ(h.Stream(id).status, 200) << id;
    EXPECT_EQ(srv_->Stats().bodyResets, 1u);
    EXPECT_FALSE(h.Closed());
  }
}

// The bytes of each h2 request handed on go back to the client's windows:
// whole requests well past the connection's window (three bodies) follow
// one another on it.
TEST_F(ServerTest, H2RequestsPastTheConnectionsWindowFollowOneAnother) {
  Restart([](ServerOptions& o) { o.readTimeout = o.idleTimeout = o.writeTimeout = std::chrono::seconds(30); });
  H2Client h(srv_->Port());
  ASSERT_TRUE(h.ok());
  const std::string whole(opts_.maxBodyBytes, 'w');
  for (int i = 0; i < 12; i++) {
    const int32_t id = h.Send("POST", "/agent/echo", kServerTok, false);
    h.SendData(id, whole, true);
    ASSERT_TRUE(h.Pump([&] { return h.Stream(id).closed; }, std::chrono::seconds(10))) << i << " stalled";
    EXPECT_EQ(h.Stream(id).status, 200) << i;
  }
  EXPECT_EQ(srv_->Stats().bodyResets, 0u);
  EXPECT_FALSE(h.Closed());
}

// Whole h2 requests waiting for their turn keep their bytes from the
// client's windows until their handlers have run: with the only handler
// taken, a connection's window (three bodies) lets three whole bodies in
// and no fourth; once the handler is free the fourth comes, and each is
// run and answered (none refused, none left waiting), whole requests
// following them as before.
TEST_F(ServerTest, H2WaitingBodiesHoldTheConnectionsWindowAtMost) {
  Restart([](ServerOptions& o) {
    o.handlerThreads = 1;
    o.readTimeout = o.idleTimeout = o.writeTimeout = std::chrono::seconds(30);
  });
  RawClient a(srv_->Port());
  ASSERT_TRUE(a.ok());
  a.Send(Get("/agent/block"));
  ASSERT_TRUE(util::Eventually([&] { return blocked_.load() == 1; }));
  H2Client h(srv_->Port());
  ASSERT_TRUE(h.ok());
  const std::string whole(opts_.maxBodyBytes, 'w');
  std::vector<int32_t> ids;
  for (int i = 0; i < 4; i++) {
    ids.push_back(h.Send("POST", "/agent/echo", kServerTok, false));
    h.SendData(ids.back(), whole, true);
    if (i < 3) {
      ASSERT_TRUE(h.Pump([&] { return h.Unsent(ids.back()) == 0; }, std::chrono::seconds(10))) << i;
    }
  }
  ASSERT_TRUE(h.Pump([&] { return srv_->Stats().queued >= 3; }, std::chrono::seconds(10)));
  // Time for the fourth body to come in, were the windows to let it.
  (void)h.Pump([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(srv_->Stats().queued, 3u);
  EXPECT_GT(h.Unsent(ids.back()), whole.size() / 2);
  Release();
  EXPECT_TRUE(a.ReadUntil("{}")) << a.got();
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(h.Pump([&] { return h.Stream(ids.back()).closed; }, std::chrono::seconds(10))) << ids.back();
    ids.push_back(h.Send("POST", "/agent/echo", kServerTok, false));
    h.SendData(ids.back(), whole, true);
  }
  ASSERT_TRUE(h.Pump([&] { return std::ranges::all_of(ids, [&](int32_t id) { return h.Stream(id).closed; }); },
                     std::chrono::seconds(10)));
  for (const int32_t id : ids) EXPECT_EQ(h.Stream(id).status, 200) << id;
  const ServerStats st = srv_->Stats();
  EXPECT_EQ(st.streamsRefused + st.expired + st.bodyResets, 0u);
}

// Clients whose flow-control window lets no byte of their answers through
// (whole requests without the token, their 401 bodies held back) on every
// connection hold none of them: a newcomer closes one for room once its
// grace is over (a write time outlasting the test), and each stream is
// reset unanswered after the write time (300 ms).
TEST_F(ServerTest, H2AnswersTheClientTakesNothingOfHoldNoConnection) {
  Release();
  for (const auto writeTimeout : {std::chrono::milliseconds(30000), std::chrono::milliseconds(300)}) {
    SCOPED_TRACE(writeTimeout.count());
    Restart([&](ServerOptions& o) {
      o.readTimeout = o.idleTimeout = std::chrono::seconds(30);
      o.writeTimeout = writeTimeout;
    });
    std::vector<std::unique_ptr<H2Client>> held;
    std::vector<int32_t> ids;
    const auto sent = std::chrono::steady_clock::now();
    for (size_t i = 0; i < opts_.maxConnections; i++) {
      held.push_back(std::make_unique<H2Client>(srv_->Port(), 0));
      ASSERT_TRUE(held.back()->ok()) << i;
      ids.push_back(held.back()->Send("GET", "/agent/version", "", true));
    }
    for (size_t i = 0; i < held.size(); i++) {
      H2Client& h = *held[i];
      ASSERT_TRUE(h.Pump([&] { return h.Stream(ids[i]).status != 0; }, std::chrono::seconds(10))) << i;
      EXPECT_EQ(h.Stream(ids[i]).status, 401) << i;
    }
    EXPECT_EQ(GetVersion(), R"({"Major":7})");
    EXPECT_EQ(srv_->Stats().refused, 0u);
    if (writeTimeout > std::chrono::seconds(10)) continue;
    for (size_t i = 0; i < held.size(); i++) {
      H2Client& h = *held[i];
      EXPECT_TRUE(h.Pump([&] { return h.Stream(ids[i]).closed || h.Closed(); }, std::chrono::seconds(10))) << i;
      if (!h.Closed()) {
        EXPECT_EQ(h.Stream(ids[i]).error, static_cast<uint32_t>(NGHTTP2_CANCEL)) << i;
      }
    }
    EXPECT_GE(std::chrono::steady_clock::now() - sent, writeTimeout);
    // Each reset after the write time is counted (the one closed for room
    // is reset as it closes).
    const ServerStats st = srv_->Stats();
    EXPECT_GE(st.answerTimeouts + st.evicted, held.size());
    EXPECT_GE(st.answerTimeouts, 1u);
  }
}

// h2 connections without the token, each with a request waiting its turn
// behind a long one, fill the places the long request left: a client with
// the token still gets in, one of them closed for it, where it was refused
// (each such connection was as busy as the one being served).
TEST_F(ServerTest, H2StreamsWithoutTheTokenWaitingTheirTurnHoldNoPlaceTheTokenNeeds) {
  Restart([](ServerOptions& o) {
    o.readTimeout = o.idleTimeout = o.writeTimeout = std::chrono::seconds(30);
    o.holdsToken = [](std::string_view a) { return !apiutil::Validate(a).has_value(); };
  });
  RawClient served(srv_->Port());
  ASSERT_TRUE(served.ok());
  served.Send(util::Sprintf(
      "POST /agent/long HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\nContent-Length: 0\r\n\r\n", kServerTok));
  ASSERT_TRUE(util::Eventually([&] { return blocked_.load() == 1; }));
  std::vector<std::unique_ptr<H2Client>> without;
  for (size_t i = 0; i + 1 < opts_.maxConnections; i++) {
    without.push_back(std::make_unique<H2Client>(srv_->Port()));
    ASSERT_TRUE(without.back()->ok()) << i;
    ASSERT_GT(without.back()->Send("POST", "/agent/long", "", true), 0) << i;
  }
  ASSERT_TRUE(util::Eventually([&] { return srv_->Stats().queued == opts_.maxConnections - 1; }));
  EXPECT_EQ(GetVersion(), R"({"Major":7})");
  const ServerStats st = srv_->Stats();
  EXPECT_EQ(st.refused, 0u);
  EXPECT_GE(st.evicted, 1u);
  Release();
  EXPECT_TRUE(served.ReadUntil("\"done\"")) << served.got();
}

// h2 connections without the token, each with a request waiting its turn
// (behind a token holder's on the same route), and a token holder in each
// of the states a connection may be closed for room in: each newcomer
// closes an h2 one without the token (told GOAWAY, its queued request
// answered 503), never the token holder, whose request is answered.
TEST_F(ServerTest, TokenHoldersLoseNoRequestToH2ClientsWithoutTheToken) {
  enum class Holder { kTrickling, kQueued, kIdle, kIdleH2 };
  const struct {
    std::string name;
    Holder holder;
  } cases[] = {
      {"waiting: its next head half sent", Holder::kTrickling},
      {"queued: its request waits its turn", Holder::kQueued},
      {"between two requests", Holder::kIdle},
      {"h2, between two requests", Holder::kIdleH2},
  };
  const std::string echo = util::Sprintf(
      "POST /agent/echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\nContent-Length: 6\r\n\r\nsecond",
      kServerTok);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Gate>();
    const std::string held = GatedRoute(gate);
    Restart([](ServerOptions& o) {
      o.handlerThreads = 2;
      o.routeHandlerThreads = 1;
      o.readTimeout = o.idleTimeout = o.writeTimeout = std::chrono::seconds(30);
      o.holdsToken = [](std::string_view a) { return !apiutil::Validate(a).has_value(); };
    });
    RawClient a(srv_->Port());
    ASSERT_TRUE(a.ok());
    a.Send(Get(held));
    ASSERT_TRUE(util::Eventually([&] { return gate->Entered() == 1; }));
    std::vector<std::unique_ptr<H2Client>> without;
    std::vector<int32_t> ids;
    for (int i = 0; i < 2; i++) {
      without.push_back(std::make_unique<H2Client>(srv_->Port()));
      ASSERT_TRUE(without.back()->ok());
      ids.push_back(without.back()->Send("GET", held, "", true));
      ASSERT_TRUE(util::Eventually([&] { return srv_->Stats().queued == static_cast<uint64_t>(i + 1); }));
    }
    std::unique_ptr<RawClient> h1;  // the token holder, h1 or h2
    std::unique_ptr<H2Client> d2;
    if (c.holder == Holder::kIdleH2) {
      d2 = std::make_unique<H2Client>(srv_->Port());
      ASSERT_TRUE(d2->ok());
      const int32_t id = d2->Send("GET", "/agent/version", kServerTok, true);
      ASSERT_TRUE(d2->Pump([&] { return d2->Stream(id).closed; }, std::chrono::seconds(10)));
      ASSERT_EQ(d2->Stream(id).status, 200);
    } else {
      h1 = std::make_unique<RawClient>(srv_->Port());
      ASSERT_TRUE(h1->ok());
      h1->Send(Get(c.holder == Holder::kQueued ? held : "/agent/version"));
    }
    if (c.holder == Holder::kQueued) {
      ASSERT_TRUE(util::Eventually([&] { return srv_->Stats().queued == 3; }));
    } else {
      if (h1) {
        ASSERT_TRUE(h1->ReadUntil(R"({"Major":7})")) << h1->got();
      }
      if (c.holder == Holder::kTrickling) h1->Send(echo.substr(0, 30));
      ASSERT_TRUE(util::Eventually([&] { return srv_->Stats().waiting == 1; }));
    }
    ASSERT_EQ(srv_->Stats().open, 4u);
    // Each newcomer a token holder too (answered: none of them makes room
    // for the next, whatever its grace).
    std::vector<std::unique_ptr<RawClient>> newcomers;
    for (size_t i = 0; i < without.size(); i++) {
      newcomers.push_back(std::make_unique<RawClient>(srv_->Port()));
      ASSERT_TRUE(newcomers.back()->ok()) << i;
      newcomers.back()->Send(Get("/agent/version"));
      EXPECT_TRUE(newcomers.back()->ReadUntil(R"({"Major":7})")) << i;
      H2Client& b = *without[i];
      ASSERT_TRUE(b.Pump([&] { return b.GoAway() && b.Stream(ids[i]).closed; }, std::chrono::seconds(10))) << i;
      EXPECT_EQ(*b.GoAway(), ids[i]) << i;
      EXPECT_EQ(b.Stream(ids[i]).status, 503) << i;
      EXPECT_TRUE(b.Pump([&] { return b.Closed(); }, std::chrono::seconds(10))) << i;
      EXPECT_EQ(srv_->Stats().evicted, i + 1);
    }
    gate->Open();
    EXPECT_TRUE(a.ReadUntil("{}")) << a.got();
    switch (c.holder) {
      case Holder::kTrickling:
        h1->Send(echo.substr(30));
        EXPECT_TRUE(h1->ReadUntil("second")) << h1->got();
        break;
      case Holder::kQueued:
        EXPECT_TRUE(h1->ReadUntil("{}")) << h1->got();
        EXPECT_TRUE(h1->got().starts_with("HTTP/1.1 200")) << h1->got();
        break;
      case Holder::kIdle:
        h1->Send(echo);
        EXPECT_TRUE(h1->ReadUntil("second")) << h1->got();
        break;
      case Holder::kIdleH2: {
        const int32_t id = d2->Send("GET", "/agent/version", kServerTok, true);
        EXPECT_TRUE(d2->Pump([&] { return d2->Stream(id).closed; }, std::chrono::seconds(10)));
        EXPECT_EQ(d2->Stream(id).status, 200);
        EXPECT_FALSE(d2->GoAway());
        break;
      }
    }
  }
}

// An h2 connection without the token closed for room while it is served
// is told GOAWAY with the last stream it will answer: a request in flight
// that needs no token is answered, one half sent is refused (its client
// may send it again), and the connection then ends.
TEST_F(ServerTest, AnH2ConnectionClosedForRoomAnswersWhatItServes) {
  auto gate = std::make_shared<Gate>();
  Restart([gate](ServerOptions& o) {
    o.maxConnections = 2;
    o.readTimeout = o.idleTimeout = o.writeTimeout = std::chrono::seconds(30);
    o.holdsToken = [](std::string_view a) { return !apiutil::Validate(a).has_value(); };
    o.root = [gate](const Request&) {
      gate->Enter();
      return JSONReply("\"host\"");
    };
  });
  gates_.push_back(gate);
  RawClient d(srv_->Port());
  ASSERT_TRUE(d.ok());
  d.Send(Get("/agent/version"));
  ASSERT_TRUE(d.ReadUntil(R"({"Major":7})")) << d.got();
  H2Client b(srv_->Port());
  ASSERT_TRUE(b.ok());
  const int32_t served = b.Send("GET", "/v1/hostname", "", true);
  ASSERT_TRUE(util::Eventually([&] { return gate->Entered() == 1; }));
  const int32_t half = b.Send("POST", "/v1/upload", "", false);
  const int newcomer = Connect();
  ASSERT_GE(newcomer, 0);
  ASSERT_TRUE(b.Pump([&] { return b.GoAway().has_value() && b.Stream(half).closed; }, std::chrono::seconds(10)));
  EXPECT_GE(*b.GoAway(), served);
  EXPECT_EQ(b.Stream(half).error, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_FALSE(b.Stream(served).closed);
  gate->Open();
  ASSERT_TRUE(b.Pump([&] { return b.Stream(served).closed; }, std::chrono::seconds(10)));
  EXPECT_EQ(b.Stream(served).status, 200);
  EXPECT_EQ(b.Stream(served).error, 0u);
  EXPECT_TRUE(b.Pump([&] { return b.Closed(); }, std::chrono::seconds(10)));
  d.Send(util::Sprintf(
      "POST /agent/echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\nContent-Length: 6\r\n\r\nsecond",
      kServerTok));
  EXPECT_TRUE(d.ReadUntil("second")) << "the token holder was closed: " << d.got();
  const ServerStats st = srv_->Stats();
  EXPECT_EQ(st.evicted, 1u);
  ::close(newcomer);
}

// Holds the first start after it is armed, until opened (at the latest
// when the test ends).
struct StartGate {
  std::atomic<bool> armed{false};
  std::atomic<bool> held{false};
  std::atomic<bool> opened{false};
  std::promise<void> opener;
  std::shared_future<void> open = opener.get_future().share();
  void Hold() {
    if (!armed.exchange(false)) return;
    held = true;
    open.wait();
  }
  void Open() {
    if (!opened.exchange(true)) opener.set_value();
  }
};

// One handler thread, two connections at most, a route that counts its
// runs, and the start of a request held by `gate` once armed.
class HeldStartTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    router_->Agent("GET", "/count", [runs = runs_](const Request&) {
      (*runs)++;
      return JSONReply("\"counted\"");
    });
    Restart(
        [](ServerOptions& o) {
          o.handlerThreads = 1;
          o.maxConnections = 2;
          o.readTimeout = o.idleTimeout = o.writeTimeout = std::chrono::seconds(30);
        },
        {.holdStartForTest = [gate = gate_] { gate->Hold(); }});
  }
  void TearDown() override {
    gate_->Open();
    ServerTest::TearDown();
  }
  // `a` runs a blocking handler (the only one) while the request `sent`
  // waits its turn; then a's handler ends and its thread takes the waiting
  // request off the queue, its start held there.
  void HoldTheNextStart(RawClient& a, const std::function<void()>& sent) {
    ASSERT_TRUE(a.ok());
    a.Send(Get("/agent/block"));
    ASSERT_TRUE(util::Eventually([&] { return blocked_.load() == 1; }));
    sent();
    ASSERT_TRUE(util::Eventually([&] { return srv_->Stats().queued == 1; }));
    gate_->armed = true;
    Release();
    ASSERT_TRUE(util::Eventually([&] { return gate_->held.load(); }));
  }
  std::shared_ptr<std::atomic<int>> runs_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<StartGate> gate_ = std::make_shared<StartGate>();
};

// A newcomer at the limit while the request of a connection is between
// being taken off its queue and its start: the request is run once and
// answered, neither refused unrun nor run with its answer lost to a close
// for room.
TEST_F(HeldStartTest, ARequestTakenForItsTurnIsRunAndAnswered) {
  RawClient a(srv_->Port()), b(srv_->Port());
  ASSERT_TRUE(b.ok());
  HoldTheNextStart(a, [&] { b.Send(Get("/agent/count")); });
  const int newcomer = Connect();
  ASSERT_GE(newcomer, 0);
  ASSERT_TRUE(util::Eventually([&] {
    const ServerStats st = srv_->Stats();
    return st.evicted + st.refused >= 1;
  }));
  // A close for room, if one comes, has its time before the start goes on.
  (void)b.ClosedWithin(std::chrono::milliseconds(300));
  gate_->Open();
  EXPECT_TRUE(a.ReadUntil("{}")) << a.got();
  // Taken off its queue, it is being served: no close for room refuses it.
  EXPECT_TRUE(b.ReadUntil("\"counted\"")) << b.got();
  EXPECT_TRUE(b.got().starts_with("HTTP/1.1 200")) << b.got();
  EXPECT_EQ(runs_->load(), 1);
  ::close(newcomer);
}

// An h2 request reset by its client between being taken off its queue and
// its start: once the handler has run, its connection waits for a request
// again (it is not left busy for the rest of its life).
TEST_F(HeldStartTest, AStreamResetAsItsTurnComesLeavesItsConnectionFree) {
  RawClient a(srv_->Port());
  H2Client h(srv_->Port());
  ASSERT_TRUE(h.ok());
  int32_t id = 0;
  HoldTheNextStart(a, [&] { id = h.Send("GET", "/agent/count", kServerTok, true); });
  h.Reset(id);
  // The reset is in once the h2 connection waits (a's is being served).
  ASSERT_TRUE(util::Eventually([&] { return srv_->Stats().waiting == 1; }));
  gate_->Open();
  EXPECT_TRUE(a.ReadUntil("{}")) << a.got();
  EXPECT_TRUE(util::Eventually([&] { return runs_->load() == 1 && srv_->Stats().running == 0; }));
  EXPECT_TRUE(util::Eventually([&] { return srv_->Stats().waiting == 2; }))
      << "the h2 connection is left busy: " << srv_->Stats().waiting;
}

}  // namespace
}  // namespace kelvane::agent::api
