#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tagger/tagger.h"
#include "pkg/trace/api/api.h"
#include "pkg/trace/api/decode.h"
#include "pkg/trace/info/info.h"
#include "pkg/trace/pb/trace.h"
#include "pkg/util/eventually.h"

namespace kelvane::trace::api {
namespace {

std::string Body(int traces, int spansEach, size_t resourceBytes = 8) {
  pb::Traces ts;
  uint64_t id = 1;
  for (int t = 0; t < traces; t++) {
    pb::Trace tr;
    for (int s = 0; s < spansEach; s++) {
      auto sp = std::make_unique<pb::Span>();
      sp->Service = "web";
      sp->Name = "req";
      sp->Resource = std::string(resourceBytes, 'r');
      sp->TraceID = static_cast<uint64_t>(100 + t);
      sp->SpanID = id++;
      tr.push_back(std::move(sp));
    }
    ts.push_back(std::move(tr));
  }
  std::string out;
  pb::MarshalMsg(ts, out);
  return out;
}

// A connection to the receiver, or -1.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on its own connection; the status code of the answer.
int Post(int port, const std::string& path, const std::string& body,
         const std::string& contentType = "application/msgpack") {
  const int fd = Connect(port);
  if (fd < 0) return -1;
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: " + contentType + "\r\n" +
                    "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    const ssize_t n = ::write(fd, req.data() + off, req.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (resp.size() < 12) return -1;
  return std::stoi(resp.substr(9, 3));
}

struct Totals {
  int64_t accepted, refused;
  static Totals Now() { return {info::Intake().PayloadsAccepted.load(), info::Intake().PayloadsRefused.load()}; }
};

class ReceiverTest : public ::testing::Test {
 protected:
  void StartWithBudget(int64_t bytes) {
    cfg_.ReceiverHost = "127.0.0.1";
    cfg_.ReceiverPort = 0;
    cfg_.MaxMemory = 0;  // no rate limiting: only the in-flight budget refuses
    cfg_.MaxCPU = 0;
    r_ = NewHTTPReceiver(cfg_, &out_, nullptr, {}, bytes);
    r_->Start();
  }
  void TearDown() override {
    if (r_) (void)r_->Stop();
  }

  config::AgentConfig cfg_;
  util::Chan<std::unique_ptr<Payload>> out_{100};
  std::unique_ptr<HTTPReceiver> r_;
};

// The settings a receiver is made with may be gone before it starts (a
// temporary of its caller's): it starts and serves on its own copy.
TEST(ReceiverSettingsTest, TheCallersSettingsMayGoBeforeTheReceiverStarts) {
  util::Chan<std::unique_ptr<Payload>> out{10};
  auto cfg = std::make_unique<config::AgentConfig>();
  cfg->ReceiverHost = "127.0.0.1";
  cfg->ReceiverPort = 0;
  cfg->MaxMemory = 0;
  cfg->MaxCPU = 0;
  auto r = NewHTTPReceiver(*cfg, &out, nullptr, {});
  cfg.reset();
  r->Start();
  EXPECT_EQ(Post(r->Port(), "/v0.4/traces", Body(1, 1)), 200);
  EXPECT_EQ(out.Len(), 1u);
  (void)r->Stop();
}

TEST_F(ReceiverTest, PayloadsPastTheInflightBudgetAreRefusedUntilTheQueuedOnesAreDone) {
  StartWithBudget(1);  // room for one payload at a time
  const Totals before = Totals::Now();
  // Nothing in flight: taken whatever its size, and held until processed.
  ASSERT_EQ(Post(r_->Port(), "/v0.4/traces", Body(2, 3)), 200);
  ASSERT_EQ(out_.Len(), 1u);
  EXPECT_GT(r_->InflightBytes(), 0);
  // Still queued: the next one waits for room, then is refused unread.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Post(r_->Port(), "/v0.4/traces", Body(2, 3)), 200);  // refused as the rate limiter refuses
  EXPECT_GE(std::chrono::steady_clock::now() - start, kInflightWait);
  EXPECT_EQ(out_.Len(), 1u);
  EXPECT_EQ(Totals::Now().refused - before.refused, 1);
  // Processing the queued one gives its share back.
  { auto done = out_.Recv(); }
  EXPECT_EQ(r_->InflightBytes(), 0);
  ASSERT_EQ(Post(r_->Port(), "/v0.4/traces", Body(1, 1)), 200);
  EXPECT_EQ(out_.Len(), 1u);
  EXPECT_EQ(Totals::Now().accepted - before.accepted, 2);
}

TEST_F(ReceiverTest, AtTheConnectionBoundConnectionsWithoutAHeadMakeRoomAndThoseInARequestDoNot) {
  cfg_.ReceiverMaxConnections = 3;
  StartWithBudget(int64_t{1} << 30);
  // One connection inside a request (a body that never completes), two
  // holding half a head.
  const int busy = Connect(r_->Port());
  ASSERT_GE(busy, 0);
  const std::string head =
      "POST /v0.4/traces HTTP/1.1\r\nHost: x\r\nContent-Type: application/msgpack\r\nContent-Length: 1000\r\n\r\n";
  ASSERT_EQ(::write(busy, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  std::vector<int> slow;
  for (int i = 0; i < 2; i++) {
    slow.push_back(Connect(r_->Port()));
    ASSERT_GE(slow.back(), 0);
    ASSERT_EQ(::write(slow.back(), "GET /inf", 8), 8);
  }
  // Each new request gets in: a slow connection is closed for it, oldest first.
  const Totals before = Totals::Now();
  for (int i = 0; i < 3; i++) ASSERT_EQ(Post(r_->Port(), "/v0.4/traces", Body(1, 1)), 200) << i;
  EXPECT_EQ(Totals::Now().accepted - before.accepted, 3);
  char c;
  for (int fd : slow) {
    EXPECT_EQ(::read(fd, &c, 1), 0);  // closed by the receiver
    ::close(fd);
  }
  // The request in progress was left alone: its body still completes.
  const std::string body = Body(1, 1) + std::string(1000 - Body(1, 1).size(), ' ');
  EXPECT_EQ(::write(busy, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  char buf[64];
  EXPECT_GT(::read(busy, buf, sizeof(buf)), 0);
  ::close(busy);
}

// Every connection inside a request: a new client waits in the backlog (it
// is not refused) until one ends.
TEST_F(ReceiverTest, AtTheConnectionBoundWithEveryConnectionInARequestANewClientWaits) {
  cfg_.ReceiverMaxConnections = 1;
  StartWithBudget(int64_t{1} << 30);
  const int busy = Connect(r_->Port());
  ASSERT_GE(busy, 0);
  const std::string body = Body(1, 1);
  const std::string head =
      "POST /v0.4/traces HTTP/1.1\r\nHost: x\r\nContent-Type: application/msgpack\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  ASSERT_EQ(::write(busy, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  const int next = Connect(r_->Port());
  ASSERT_GE(next, 0);
  const std::string req = head + body;
  ASSERT_EQ(::write(next, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  ASSERT_EQ(::write(busy, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  for (int fd : {busy, next}) {
    char buf[16] = {};
    EXPECT_GE(::read(fd, buf, sizeof(buf)), 12);
    EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");
    ::close(fd);
  }
}

TEST_F(ReceiverTest, AWaitingPayloadIsTakenOnceRoomIsMade) {
  StartWithBudget(1);
  const Totals before = Totals::Now();
  ASSERT_EQ(Post(r_->Port(), "/v0.4/traces", Body(1, 2)), 200);
  std::thread second([&] { EXPECT_EQ(Post(r_->Port(), "/v0.4/traces", Body(1, 2)), 200); });
  // The first is processed while (or before) the second waits for room.
  { auto done = out_.Recv(); }
  second.join();
  EXPECT_TRUE(util::Eventually([&] { return out_.Len() == 1; }));
  EXPECT_EQ(Totals::Now().accepted - before.accepted, 2);
  EXPECT_EQ(Totals::Now().refused - before.refused, 0);
}

TEST_F(ReceiverTest, TheBudgetLetsManySmallPayloadsQueue) {
  StartWithBudget(kDefaultMaxInflightBytes);
  for (int i = 0; i < 20; i++) ASSERT_EQ(Post(r_->Port(), "/v0.4/traces", Body(5, 5)), 200);
  EXPECT_EQ(out_.Len(), 20u);
  const int64_t held = r_->InflightBytes();
  EXPECT_GT(held, 0);
  // Undecodable bodies hold nothing.
  EXPECT_EQ(Post(r_->Port(), "/v0.4/traces", "\xc1"), 400);
  EXPECT_EQ(r_->InflightBytes(), held);
  while (out_.Len() > 0) (void)out_.Recv();
  EXPECT_EQ(r_->InflightBytes(), 0);
}

// Gives `fd` reads and writes that fail after `timeout` rather than wait on.
void Bound(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// The status of a tracer's POST answered within `timeout`, or -1.
int PostWithin(int port, const std::string& body, std::chrono::milliseconds timeout) {
  const int fd = Connect(port);
  if (fd < 0) return -1;
  Bound(fd, timeout);
  const std::string req =
      "POST /v0.4/traces HTTP/1.1\r\nHost: x\r\nContent-Type: application/msgpack\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  char buf[16] = {};
  const bool sent = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  const ssize_t n = sent ? ::recv(fd, buf, 12, MSG_WAITALL) : -1;
  ::close(fd);
  return n == 12 ? std::stoi(std::string(buf + 9, 3)) : -1;
}

// A client that sends request after request on its connection and never
// reads an answer (after the first, which shows it was let in): the
// receiver always has its next request already.
class Pipeliner {
 public:
  explicit Pipeliner(int port) : fd_(Connect(port)) {
    const std::string one = "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n";
    Bound(fd_, std::chrono::milliseconds(200));
    char buf[12];
    admitted_ = fd_ >= 0 && ::send(fd_, one.data(), one.size(), MSG_NOSIGNAL) > 0 &&
                ::recv(fd_, buf, sizeof(buf), MSG_WAITALL) == 12;
    std::string batch;
    for (int i = 0; i < 20; i++) batch += one;
    thread_ = std::thread([this, batch] {
      bool open = true;
      while (open && !stop_.load()) {
        // Whole requests only, however slowly they are taken.
        for (size_t off = 0; open && off < batch.size() && !stop_.load();) {
          const ssize_t n = ::send(fd_, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
          if (n > 0) off += static_cast<size_t>(n);
          open = n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      closed_ = !open;
    });
  }
  ~Pipeliner() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool Admitted() const { return admitted_; }
  bool ClosedByTheReceiver() const { return closed_.load(); }

 private:
  int fd_;
  bool admitted_ = false;
  std::atomic<bool> stop_{false}, closed_{false};
  std::thread thread_;
};

// At the bound, every place taken by a client pipelining requests it never
// reads the answers of: a new tracer is let in by closing one of them
// between two of its requests (a connection answered has had its grace,
// however soon its next request comes), long before any of them would end
// by its deadline.
TEST_F(ReceiverTest, AtTheBoundATracerGetsInPastClientsThatPipelineAndNeverRead) {
  cfg_.ReceiverMaxConnections = 2;
  cfg_.ReceiverTimeout = 120;
  StartWithBudget(int64_t{1} << 30);
  std::vector<std::unique_ptr<Pipeliner>> pipeliners;
  for (int i = 0; i < 2; i++) {
    pipeliners.push_back(std::make_unique<Pipeliner>(r_->Port()));
    ASSERT_TRUE(pipeliners.back()->Admitted()) << i;
  }
  for (int i = 0; i < 3; i++) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(PostWithin(r_->Port(), Body(1, 1), std::chrono::seconds(20)), 200) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << i;
    while (out_.TryRecv()) {}
  }
  EXPECT_TRUE(
      util::Eventually([&] { return pipeliners[0]->ClosedByTheReceiver() || pipeliners[1]->ClosedByTheReceiver(); }));
}

// At the bound, a client that pipelines its requests and reads every answer
// is closed for room for a newcomer: each request it had sent is answered,
// or the answer after which it is closed says "Connection: close".
TEST_F(ReceiverTest, AtTheBoundAPipelinedRequestIsAnsweredOrItsCloseAnnounced) {
  cfg_.ReceiverMaxConnections = 1;
  StartWithBudget(int64_t{1} << 30);
  const int fd = Connect(r_->Port());
  ASSERT_GE(fd, 0);
  Bound(fd, std::chrono::seconds(20));
  const std::string one = "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n";
  constexpr int kSent = 5000;
  std::string all;
  for (int i = 0; i < kSent; i++) all += one;
  std::thread writer([&] {
    for (size_t off = 0; off < all.size();) {
      const ssize_t n = ::send(fd, all.data() + off, all.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;  // closed for room
      off += static_cast<size_t>(n);
    }
  });
  std::string got;
  std::thread reader([&] {
    char buf[64 << 10];
    for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(PostWithin(r_->Port(), Body(1, 1), std::chrono::seconds(20)), 200);
  writer.join();
  reader.join();
  ::close(fd);
  size_t answers = 0;
  size_t last = 0;
  for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) {
    answers++;
    last = at;
  }
  ASSERT_GT(answers, 0u);
  if (answers < static_cast<size_t>(kSent)) {
    const std::string head = got.substr(last, got.find("\r\n\r\n", last) - last);
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << answers << " answered, the last: " << head;
  }
}

// A new connection's grace at the bound is a tenth of the receiver's read
// time (1 s of 10 s here): a newcomer waits it out before a silent client,
// which has sent half a head, is closed for room; not its read time.
TEST_F(ReceiverTest, AtTheBoundASilentClientKeepsTheGraceOfTheReadTime) {
  cfg_.ReceiverMaxConnections = 1;
  cfg_.ReceiverTimeout = 10;
  StartWithBudget(int64_t{1} << 30);
  const auto start = std::chrono::steady_clock::now();
  const int silent = Connect(r_->Port());
  ASSERT_GE(silent, 0);
  ASSERT_EQ(::write(silent, "GET /inf", 8), 8);
  EXPECT_EQ(PostWithin(r_->Port(), Body(1, 1), std::chrono::seconds(20)), 200);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds(1));
  EXPECT_LT(waited, std::chrono::seconds(5)) << "closed for room, not at its read time";
  Bound(silent, std::chrono::seconds(20));
  char c;
  EXPECT_EQ(::read(silent, &c, 1), 0);
  ::close(silent);
}

TEST_F(ReceiverTest, ConnectionsUnderTheLeaseAreServed) {
  cfg_.ConnectionLimit = 2;
  StartWithBudget(kDefaultMaxInflightBytes);
  EXPECT_EQ(Post(r_->Port(), "/v0.4/traces", Body(1, 1)), 200);
  EXPECT_EQ(Post(r_->Port(), "/v0.4/traces", Body(1, 1)), 200);
  EXPECT_EQ(out_.Len(), 2u);
}

// Connections are spread over the I/O loops, each staying on its own; a
// CPU profile is taken beside them, so every connection, those of the
// profile's loop too, is answered while it runs.
TEST_F(ReceiverTest, ACPUProfileHoldsNoConnection) {
  StartWithBudget(kDefaultMaxInflightBytes);
  const auto profileStart = std::chrono::steady_clock::now();
  int profileStatus = 0;
  std::thread profile([&] { profileStatus = Post(r_->Port(), "/debug/pprof/profile?seconds=2", ""); });
  int answered = 0;
  while (std::chrono::steady_clock::now() - profileStart < std::chrono::milliseconds(1500)) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Post(r_->Port(), "/v0.4/traces", Body(1, 1)), 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400)) << "request " << answered;
    answered++;
    while (out_.TryRecv()) {}
  }
  profile.join();
  EXPECT_EQ(profileStatus, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - profileStart, std::chrono::seconds(2));
  EXPECT_GE(answered, 8);
}

// Writes the pieces on one connection, a pause between them (so that each
// arrives on its own), optionally ends the sending side, and returns all
// that was answered until the receiver closed.
std::string Exchange(int port, const std::vector<std::string>& pieces, bool endSending) {
  const int fd = Connect(port);
  if (fd < 0) return {};
  for (size_t i = 0; i < pieces.size(); i++) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (size_t off = 0; off < pieces[i].size();) {
      const ssize_t n = ::write(fd, pieces[i].data() + off, pieces[i].size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  if (endSending) ::shutdown(fd, SHUT_WR);
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return resp;
}

std::string Head(size_t length, bool close) {
  return "POST /v0.4/traces HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/msgpack\r\n" +
         std::string(close ? "Connection: close\r\n" : "") + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string Hex(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%zx", n);
  return buf;
}

// The status lines of the answers, in order.
std::vector<std::string> Statuses(const std::string& resp) {
  std::vector<std::string> out;
  for (size_t at = resp.find("HTTP/1.1 "); at != std::string::npos; at = resp.find("HTTP/1.1 ", at + 1)) {
    out.push_back(resp.substr(at + 9, 3));
  }
  return out;
}

// A body is read whole however it arrives: with its head, in pieces, or
// ahead of the next request on the connection; one cut short is answered
// as such and counts nothing.
TEST_F(ReceiverTest, BodiesAreReadWholeHoweverTheyArrive) {
  StartWithBudget(kDefaultMaxInflightBytes);
  const std::string body = Body(3, 4, 300);
  const std::string small = Body(1, 2);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool endSending;
    std::vector<std::string> statuses;
    std::vector<int64_t> spans;  // of each payload handed on
  } cases[] = {
      {"with its head", {Head(body.size(), true) + body}, false, {"200"}, {12}},
      {"head alone, then the body in three pieces",
       {Head(body.size(), true), body.substr(0, 10), body.substr(10, 1000), body.substr(1010)},
       false,
       {"200"},
       {12}},
      {"head with part of the body",
       {Head(body.size(), true) + body.substr(0, 7), body.substr(7)},
       false,
       {"200"},
       {12}},
      {"two requests in one write",
       {Head(body.size(), false) + body + Head(small.size(), true) + small},
       false,
       {"200", "200"},
       {12, 2}},
      {"chunked, in two chunks",
       {"POST /v0.4/traces HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/msgpack\r\n"
        "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
            Hex(100) + "\r\n" + body.substr(0, 100) + "\r\n",
        Hex(body.size() - 100) + "\r\n" + body.substr(100) + "\r\n0\r\n\r\n"},
       false,
       {"200"},
       {12}},
      {"cut short", {Head(body.size(), true) + body.substr(0, 500)}, true, {"400"}, {}},
      {"empty", {Head(0, true)}, false, {"400"}, {}},
  };
  for (const auto& c : cases) {
    const Totals before = Totals::Now();
    const std::string resp = Exchange(r_->Port(), c.pieces, c.endSending);
    EXPECT_EQ(Statuses(resp), c.statuses) << c.name << ": " << resp;
    if (c.name == std::string("cut short")) {
      EXPECT_NE(resp.find("unexpected-eof"), std::string::npos) << resp;
    }
    std::vector<int64_t> spans;
    while (auto p = out_.TryRecv()) {
      ASSERT_FALSE((*p)->Decode()) << c.name;
      int64_t n = 0;
      for (size_t i = 0; i < (*p)->Chunks(); i++) n += static_cast<int64_t>((*p)->Chunk(i)->Spans.size());
      spans.push_back(n);
    }
    EXPECT_EQ(spans, c.spans) << c.name;
    EXPECT_EQ(Totals::Now().accepted - before.accepted, static_cast<int64_t>(c.spans.size())) << c.name;
  }
}

TEST_F(ReceiverTest, ABodyThatStopsComingIsAnsweredOnceTheTimeoutIsOver) {
  cfg_.ReceiverTimeout = 1;
  StartWithBudget(kDefaultMaxInflightBytes);
  const Totals before = Totals::Now();
  const std::string body = Body(3, 4, 300);
  const std::string resp = Exchange(r_->Port(), {Head(body.size(), false) + body.substr(0, 100)}, false);
  EXPECT_EQ(Statuses(resp), std::vector<std::string>{"408"}) << resp;
  EXPECT_NE(resp.find("timeout"), std::string::npos) << resp;
  EXPECT_EQ(out_.Len(), 0u);
  EXPECT_EQ(Totals::Now().accepted, before.accepted);
}

// "/open-telemetry" refuses what it cannot take with a clear status, and
// never answers an undecodable or oversized body as accepted.
TEST_F(ReceiverTest, OpenTelemetryAnswers) {
  cfg_.MaxRequestBytes = 100;
  StartWithBudget(kDefaultMaxInflightBytes);
  struct Case {
    std::string body;
    std::string contentType;
    int status;
  } cases[] = {
      {"{}", "application/json", 415},
      {"", "application/x-protobuf", 200},
      {"", "application/x-protobuf; charset=utf-8", 200},
      {"\x0a\xff\x01", "application/x-protobuf", 400},
      {std::string(200, '\0'), "application/x-protobuf", 413},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Post(r_->Port(), "/open-telemetry", c.body, c.contentType), c.status) << c.contentType << " " << c.body.size();
  }
  // The two empty exports were handed off, as payloads without chunks.
  ASSERT_TRUE(util::Eventually([&] { return out_.Len() == 2; }));
}

// A tagger with a fixed table: the high-cardinality tags of each entity.
class StaticTagger final : public tagger::Tagger {
 public:
  explicit StaticTagger(std::map<std::string, std::vector<std::string>> tags) : tags_(std::move(tags)) {}
  util::Error AccumulateTagsFor(std::string_view, tagger::collectors::TagCardinality,
                                tagset::TagAccumulator&) override {
    return {};
  }
  std::expected<tagger::types::Entity, util::Error> GetEntity(std::string_view) override {
    return std::unexpected(util::Error("not found"));
  }
  util::Error Init() override { return {}; }
  tagger::TaggerListResponse List(tagger::collectors::TagCardinality) override { return {}; }
  std::expected<std::vector<std::string>, util::Error> Standard(std::string_view) override { return {}; }
  util::Error Stop() override { return {}; }
  tagger::subscriber::Queue Subscribe(tagger::collectors::TagCardinality) override { return nullptr; }
  std::expected<std::vector<std::string>, util::Error> Tag(std::string_view entity,
                                                           tagger::collectors::TagCardinality c) override {
    if (c != tagger::collectors::HighCardinality) return std::unexpected(util::Error("asked below high"));
    auto it = tags_.find(std::string(entity));
    if (it == tags_.end()) return std::unexpected(util::Error("unknown entity"));
    return it->second;
  }
  void Unsubscribe(const tagger::subscriber::Queue&) override {}

 private:
  const std::map<std::string, std::vector<std::string>> tags_;
};

// One request with extra header lines ("Name: value\r\n" each); its status.
int PostWithHeaders(int port, const std::string& path, const std::string& body, const std::string& headers,
                    const std::string& contentType = "application/msgpack") {
  const int fd = Connect(port);
  if (fd < 0) return -1;
  const std::string req = "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: " + contentType +
                          "\r\nConnection: close\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
  const bool sent = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  std::string resp;
  char buf[4096];
  for (ssize_t n; sent && (n = ::read(fd, buf, sizeof(buf))) > 0;) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return resp.size() < 12 ? -1 : std::stoi(resp.substr(9, 3));
}

std::string TracerPayloadBody(const std::string& containerID) {
  pb::TracerPayload tp;
  tp.ContainerID = containerID;
  auto chunk = std::make_unique<pb::TraceChunk>();
  chunk->Priority = 1;
  auto sp = std::make_unique<pb::Span>();
  sp->Service = "web";
  sp->Name = "req";
  sp->Resource = "GET /";
  sp->TraceID = 7;
  sp->SpanID = 8;
  chunk->Spans.push_back(std::move(sp));
  tp.Chunks.push_back(std::move(chunk));
  std::string out;
  tp.MarshalMsg(out);
  return out;
}

// A trace request from a container (its ID in the header, or in the body
// for "/v0.6/traces") carries that container's tags to the pipeline; one
// from a container the tagger does not know, or from no container, none.
TEST_F(ReceiverTest, ATraceFromAContainerCarriesItsTags) {
  tagger::SetDefaultTagger(std::make_shared<StaticTagger>(std::map<std::string, std::vector<std::string>>{
      {"container_id://abc", {"container_name:web", "image_tag:1.2"}}}));
  StartWithBudget(int64_t{1} << 30);
  struct Case {
    std::string path, body, headers, contentType, want;
  } cases[] = {
      {"/v0.4/traces", Body(1, 1), "Zephrel-Container-ID: abc\r\n", "application/msgpack",
       "container_name:web,image_tag:1.2"},
      {"/v0.5/traces", "", "Zephrel-Container-ID: abc\r\n", "application/msgpack", "container_name:web,image_tag:1.2"},
      {"/v0.3/traces", "[[]]", "Zephrel-Container-ID: abc\r\n", "application/json", "container_name:web,image_tag:1.2"},
      {"/v0.6/traces", TracerPayloadBody("abc"), "", "application/msgpack", "container_name:web,image_tag:1.2"},
      {"/v0.4/traces", Body(1, 1), "Zephrel-Container-ID: unknown\r\n", "application/msgpack", ""},
      {"/v0.6/traces", TracerPayloadBody(""), "Zephrel-Container-ID: abc\r\n", "application/msgpack", ""},
      {"/v0.4/traces", Body(1, 1), "", "application/msgpack", ""},
  };
  // The dictionary form of one empty trace: no strings, one trace of no spans.
  cases[1].body = std::string("\x92\x90\x91\x90", 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.headers);
    ASSERT_EQ(PostWithHeaders(r_->Port(), c.path, c.body, c.headers, c.contentType), 200);
    auto p = out_.Recv();
    ASSERT_TRUE(p && *p && (*p)->TracerPayload);
    const auto& tags = (*p)->TracerPayload->Tags;
    const std::string* got = tags ? tags->Find("_zr.tags.container") : nullptr;
    if (c.want.empty()) {
      EXPECT_EQ(got, nullptr) << *got;
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, c.want);
    }
  }
  tagger::ResetForTest();
}

TEST(EstimatedMemoryTest, CountsTheHeapOfStringsAndMaps) {
  auto payload = [](size_t resourceBytes, size_t metaEntries) {
    pb::TracerPayload p;
    auto c = std::make_unique<pb::TraceChunk>();
    for (int i = 0; i < 10; i++) {
      auto s = std::make_unique<pb::Span>();
      s->Resource = std::string(resourceBytes, 'r');
      if (metaEntries) s->Meta.emplace();
      for (size_t k = 0; k < metaEntries; k++) s->Meta->Set("key.number." + std::to_string(k), std::string(40, 'v'));
      c->Spans.push_back(std::move(s));
    }
    p.Chunks.push_back(std::move(c));
    return p;
  };
  const int64_t bare = EstimatedMemory(payload(4, 0));
  EXPECT_GE(bare, static_cast<int64_t>(10 * sizeof(pb::Span)));
  // Long texts count with their bytes; short ones live in the record.
  EXPECT_EQ(EstimatedMemory(payload(10, 0)), bare);
  EXPECT_GE(EstimatedMemory(payload(10000, 0)) - bare, 10 * 10000);
  // Each meta entry costs its slot and its long key and value.
  EXPECT_GE(EstimatedMemory(payload(4, 8)) - bare, 10 * 8 * (40 + 16));
  EXPECT_EQ(EstimatedMemory(pb::TracerPayload{}), static_cast<int64_t>(sizeof(pb::TracerPayload)));
}

}  // namespace
}  // namespace kelvane::trace::api
