#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/util/asio/accept_testutil.h"
#include "pkg/util/eventually.h"
#include "pkg/util/httpserver/httpserver.h"
#include "pkg/util/httpserver/server_impl.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/thread_testutil.h"

namespace kelvane::httpserver {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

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

// Reads until the server closes.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string Exchange(int port, const std::string& request) {
  const int fd = Connect(port);
  if (fd < 0) return "";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out = ReadAll(fd);
  ::close(fd);
  return out;
}

// Whether the server closed `fd` (a read gives end of file) within `limit`.
bool ClosedWithin(int fd, milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buf[64];
  return ::recv(fd, buf, sizeof buf, 0) <= 0;
}

// A server on a free loopback port, its loop named "test-http".
Options TestOptions(milliseconds readTimeout = seconds(5), size_t maxConnections = 64) {
  return Options{.name = "test server",
                 .threadName = "test-http",
                 .slowThreadName = "test-slow",
                 .readTimeout = readTimeout,
                 .maxConnections = maxConnections};
}

std::unique_ptr<Server> MustStart(const Options& o, Handlers& h) {
  auto srv = Start(o, h);
  EXPECT_TRUE(srv.has_value()) << srv.error().message();
  return srv ? std::move(*srv) : nullptr;
}

// Keeps what is logged while it lives.
class LogCapture {
 public:
  // Whether a line holding every one of `parts` was logged, within the
  // usual deadline.
  bool Logged(const std::vector<std::string>& parts) const {
    return util::Eventually([&] {
      for (const std::string& m : capture_.Messages()) {
        bool all = true;
        for (const std::string& p : parts) all = all && m.find(p) != std::string::npos;
        if (all) return true;
      }
      return false;
    });
  }
  std::string All() const { return capture_.All(); }

 private:
  log::logtest::Capture capture_;
};

TEST(HTTPServer, Answers) {
  Handlers h;
  h.Handle("/debug/vars", [](const Request& r) {
    return Response{200, "application/json; charset=utf-8", "{\"q\": \"" + r.query + "\"}\n"};
  });
  // A handler's status goes out with its own reason text.
  h.Handle("/busy", [](const Request&) { return Response{503, "text/plain", ""}; });
  h.Handle("/moved", [](const Request&) { return Response{302, "text/plain", ""}; });
  auto srv = MustStart(TestOptions(), h);
  ASSERT_TRUE(srv);
  struct Case {
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"GET /debug/vars?x=1 HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 13\r\nConnection: "
       "close\r\n\r\n{\"q\": \"x=1\"}\n"},
      {"GET /debug/vars HTTP/1.0\n\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 10\r\nConnection: "
       "close\r\n\r\n{\"q\": \"\"}\n"},
      {"HEAD /debug/vars HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 10\r\nConnection: "
       "close\r\n\r\n"},
      {"GET /nothing HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\nConnection: "
       "close\r\n\r\n404 page not found\n"},
      {"GET /debug/vars/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\nConnection: "
       "close\r\n\r\n404 page not found\n"},
      {"POST /debug/vars HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n"
       "Connection: close\r\n\r\nmethod not allowed\n"},
      {"garbage\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\nConnection: "
       "close\r\n\r\nmalformed request\n"},
      {"GET /debug/vars SPDY/3\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\nConnection: "
       "close\r\n\r\nmalformed request\n"},
      {"GET /busy HTTP/1.1\r\n\r\n",
       "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: "
       "close\r\n\r\n"},
      {"GET /moved HTTP/1.1\r\n\r\n",
       "HTTP/1.1 302 Found\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Exchange(srv->Port(), c.request), c.answer) << c.request;
}

// A request that trickles in is read over several polls and answered.
TEST(HTTPServer, ReadsARequestInPieces) {
  Handlers h;
  h.Handle("/x", [](const Request&) { return Response{200, "text/plain", "x"}; });
  auto srv = MustStart(TestOptions(), h);
  ASSERT_TRUE(srv);
  const int fd = Connect(srv->Port());
  ASSERT_GE(fd, 0);
  for (std::string part : {"GET /", "x HTTP/1.1\r\nHost: y\r\n", "\r\n"}) {
    ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    if (!part.ends_with("\r\n\r\n")) {
      EXPECT_FALSE(ClosedWithin(fd, milliseconds(50))) << "answered half a request";
    }
  }
  EXPECT_TRUE(ReadAll(fd).ends_with("\r\n\r\nx"));
  ::close(fd);
}

TEST(HTTPServer, OversizedHeaderIsRefused) {
  Handlers h;
  std::atomic<int> calls{0};
  h.Handle("/debug/vars", [&](const Request&) {
    calls++;
    return Response{};
  });
  Options o = TestOptions();
  o.maxRequestHeader = 4096;
  auto srv = MustStart(o, h);
  ASSERT_TRUE(srv);
  // Just within the limit, and one byte past it (the head's end never
  // comes within it).
  const std::string start = "GET /debug/vars HTTP/1.1\r\nX: ";
  const std::string fits = start + std::string(4096 - start.size() - 4, 'a') + "\r\n\r\n";
  EXPECT_TRUE(Exchange(srv->Port(), fits).starts_with("HTTP/1.1 200 OK\r\n"));
  const std::string big = start + std::string(4096 - start.size() - 3, 'a') + "\r\n\r\n";
  EXPECT_EQ(Exchange(srv->Port(), big),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 25\r\nConnection: close\r\n\r\nrequest header too large\n");
  EXPECT_EQ(calls.load(), 1) << "the refused request reached no handler";
  // Far past the limit: the server reads no more than it, answers and closes.
  const std::string huge = start + std::string(64 * 1024, 'a') + "\r\n\r\n";
  EXPECT_TRUE(Exchange(srv->Port(), huge).starts_with("HTTP/1.1 431 "));
  EXPECT_TRUE(Exchange(srv->Port(), "GET /debug/vars HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
}

// The answer to `request` sent whole, and how the connection ended after
// it: "end" (the server closed in order) or "reset" (the answer may be lost
// with it).
std::pair<std::string, std::string> ExchangeToEnd(int port, const std::string& request) {
  const int fd = Connect(port);
  if (fd < 0) return {};
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  const std::string end = n == 0 ? "end" : errno == ECONNRESET ? "reset" : std::strerror(errno);
  ::close(fd);
  return {out, end};
}

// A request's body (no handler reads one) is read before the answer, so
// the connection ends in order and the client gets its answer whole; a body
// past the limit is refused, one of a length not given is drained after the
// answer.
TEST(HTTPServer, ABodyIsReadBeforeTheConnectionEnds) {
  Handlers h;
  std::atomic<int> calls{0};
  h.Handle("/probe", [&](const Request&) {
    calls++;
    return Response{200, "text/plain", "ok"};
  });
  Options o = TestOptions();
  o.anyMethod = true;
  o.maxRequestBody = 8192;
  auto srv = MustStart(o, h);
  ASSERT_TRUE(srv);
  const std::string ok =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  struct Case {
    std::string name, request, answer;
    int calls;
  };
  const std::string body(6000, 'b');
  const std::string large(9000, 'b');
  const Case cases[] = {
      {"a body longer than one read", "POST /probe HTTP/1.1\r\nContent-Length: 6000\r\n\r\n" + body, ok, 1},
      {"the length's name in any case", "PUT /probe HTTP/1.1\r\ncontent-LENGTH:  6000 \r\n\r\n" + body, ok, 1},
      {"a body of the length the limit allows",
       "POST /probe HTTP/1.1\r\nContent-Length: 8192\r\n\r\n" + std::string(8192, 'b'), ok, 1},
      {"a body of a length not given",
       "POST /probe HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1770\r\n" + body + "\r\n0\r\n\r\n", ok, 1},
      {"a body past the limit", "POST /probe HTTP/1.1\r\nContent-Length: 9000\r\n\r\n" + large,
       "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 23\r\n"
       "Connection: close\r\n\r\nrequest body too large\n",
       0},
      {"a length not a number", "POST /probe HTTP/1.1\r\nContent-Length: 6k\r\n\r\n" + body,
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\n"
       "Connection: close\r\n\r\nmalformed request\n",
       0},
      {"two lengths", "POST /probe HTTP/1.1\r\nContent-Length: 6000\r\nContent-Length: 10\r\n\r\n" + body,
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\n"
       "Connection: close\r\n\r\nmalformed request\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    const auto [answer, end] = ExchangeToEnd(srv->Port(), c.request);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(end, "end");
    EXPECT_EQ(calls.load(), c.calls);
  }
  EXPECT_EQ(srv->GetStats().readTimeouts, 0u);
}

// A body that comes after its head is waited for (within the read time):
// the request is answered once it is whole.
TEST(HTTPServer, TheAnswerWaitsForTheBody) {
  Handlers h;
  h.Handle("/probe", [](const Request&) { return Response{200, "text/plain", "ok"}; });
  Options o = TestOptions();
  o.anyMethod = true;
  auto srv = MustStart(o, h);
  ASSERT_TRUE(srv);
  const int fd = Connect(srv->Port());
  ASSERT_GE(fd, 0);
  for (std::string part : {"POST /probe HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "ab", "cde"}) {
    ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    if (part != "cde") {
      EXPECT_FALSE(ClosedWithin(fd, milliseconds(50))) << "answered before the body";
    }
  }
  EXPECT_TRUE(ReadAll(fd).ends_with("\r\n\r\nok"));
  ::close(fd);
}

// A client that connects and never sends is closed at the read time; so is
// one that trickles a request that never ends, though each byte comes well
// within the limit.
TEST(HTTPServer, SilentAndTricklingClientsAreCutAtTheTimeLimit) {
  Handlers h;
  h.Handle("/x", [](const Request&) { return Response{}; });
  auto srv = MustStart(TestOptions(milliseconds(300)), h);
  ASSERT_TRUE(srv);
  const int silent = Connect(srv->Port());
  ASSERT_GE(silent, 0);
  const int fd = Connect(srv->Port());
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  const std::string partial = "GET /x HTTP/1.1\r\nX-Slow: ";
  bool closed = false;
  for (size_t i = 0; i < 500 && !closed; ++i) {
    const char c = i < partial.size() ? partial[i] : 'a';
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) closed = true;
    if (ClosedWithin(fd, milliseconds(20))) closed = true;
  }
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  EXPECT_TRUE(ClosedWithin(silent, seconds(10)));
  ::close(silent);
  EXPECT_TRUE(util::Eventually([&] { return srv->GetStats().readTimeouts == 2; }));
  // The next client is served.
  EXPECT_TRUE(Exchange(srv->Port(), "GET /x HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
}

// Connections are served at once: clients that connect and send nothing
// (or half a request) delay no other. With one connection at a time, the
// request below would wait the whole minute of each idle client before it.
TEST(HTTPServer, IdleConnectionsDelayNoOther) {
  Handlers h;
  h.Handle("/debug/vars", [](const Request&) { return Response{200, "application/json", "{}\n"}; });
  auto srv = MustStart(TestOptions(seconds(60)), h);
  ASSERT_TRUE(srv);
  std::vector<int> idle;
  for (int i = 0; i < 8; i++) {
    const int fd = Connect(srv->Port());
    ASSERT_GE(fd, 0);
    if (i % 2 == 1) {
      ASSERT_EQ(::send(fd, "GET /debug", 10, MSG_NOSIGNAL), 10);
    }
    idle.push_back(fd);
  }
  for (int round = 0; round < 3; round++) {
    const int fd = Connect(srv->Port());
    ASSERT_GE(fd, 0);
    const timeval limit{10, 0};  // a deadline for the answer, far below the idle clients' minute
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string req = "GET /debug/vars HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    const std::string out = ReadAll(fd);
    ::close(fd);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << "round " << round << ": " << out;
  }
  // The idle clients are still connected: nothing was closed to make room.
  for (int fd : idle) {
    EXPECT_FALSE(ClosedWithin(fd, milliseconds(0)));
    ::close(fd);
  }
}

// A slow handler (a CPU profile) runs beside the loop: the other pages answer
// while it is held, and its own answer arrives once it returns.
TEST(HTTPServer, ASlowHandlerDelaysNoOtherPage) {
  Handlers h;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  h.HandleSlow("/debug/pprof/profile", [&](const Request& r) {
    entered = true;
    released.wait();
    return Response{200, "application/octet-stream", "profile " + r.query};
  });
  h.Handle("/debug/vars", [](const Request&) { return Response{200, "application/json", "{}\n"}; });
  auto srv = MustStart(TestOptions(), h);
  ASSERT_TRUE(srv);
  const int port = srv->Port();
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
TEST(HTTPServer, AClientGoneBeforeItsSlowAnswerIsDropped) {
  Handlers h;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  h.HandleSlow("/slow", [&](const Request&) {
    runs++;
    released.wait();
    return Response{200, "text/plain", "late"};
  });
  h.Handle("/debug/vars", [](const Request&) { return Response{200, "application/json", "{}\n"}; });
  auto srv = MustStart(TestOptions(), h);
  ASSERT_TRUE(srv);
  const int fd = Connect(srv->Port());
  ASSERT_GE(fd, 0);
  const std::string req = "GET /slow HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(util::Eventually([&] { return runs.load() == 1; }));
  ::close(fd);
  release.set_value();
  EXPECT_TRUE(Exchange(srv->Port(), "GET /debug/vars HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(Exchange(srv->Port(), "HEAD /slow HTTP/1.1\r\n\r\n").ends_with("\r\n\r\n"));
  srv->Stop();
  EXPECT_EQ(runs.load(), 2);
}

// Beyond the most connections served at once the oldest silent one makes
// room for a new one.
TEST(HTTPServerLimit, TheOldestSilentClientMakesRoom) {
  Handlers h;
  h.Handle("/x", [](const Request&) { return Response{}; });
  auto srv = MustStart(TestOptions(seconds(60), 8), h);
  ASSERT_TRUE(srv);
  std::vector<int> idle;
  for (size_t i = 0; i < 8; i++) {
    idle.push_back(Connect(srv->Port()));
    ASSERT_GE(idle.back(), 0);
  }
  EXPECT_TRUE(Exchange(srv->Port(), "GET /x HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(ClosedWithin(idle.front(), seconds(10))) << "the oldest made room";
  for (size_t i = 1; i < idle.size(); i++) {
    EXPECT_FALSE(ClosedWithin(idle[i], milliseconds(0))) << i;
  }
  for (int fd : idle) ::close(fd);
  srv->Stop();
  EXPECT_EQ(srv->GetStats().evicted, 1u);
}

// A connection waiting for its slow answer is never closed to make room;
// silent ones are, and a real client still gets in. The side thread of slow
// answers lives only while there is one to make.
TEST(HTTPServerLimit, AWaitingAnswerIsKeptAtTheLimit) {
  Handlers h;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  h.HandleSlow("/slow", [&](const Request&) {
    entered = true;
    released.wait();
    return Response{200, "text/plain", "late"};
  });
  h.Handle("/x", [](const Request&) { return Response{}; });
  constexpr size_t kLimit = 16;
  auto srv = MustStart(TestOptions(seconds(60), kLimit), h);
  ASSERT_TRUE(srv);
  const int port = srv->Port();
  ASSERT_TRUE(util::Eventually([] { return util::ThreadNames().count("test-http") == 1; }));
  EXPECT_EQ(util::ThreadNames().count("test-slow"), 0u) << "no slow answer yet";
  std::string slowOut;
  std::thread slow([&] { slowOut = Exchange(port, "GET /slow HTTP/1.1\r\n\r\n"); });
  ASSERT_TRUE(util::Eventually([&] { return entered.load(); }));
  EXPECT_EQ(util::ThreadNames().count("test-slow"), 1u);
  std::vector<int> silent;
  for (size_t i = 0; i < 2 * kLimit; i++) {
    silent.push_back(Connect(port));
    ASSERT_GE(silent.back(), 0);
  }
  EXPECT_TRUE(Exchange(port, "GET /x HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(ClosedWithin(silent.front(), seconds(10))) << "the oldest silent one made room";
  release.set_value();
  slow.join();
  EXPECT_TRUE(slowOut.ends_with("\r\n\r\nlate")) << slowOut;
  EXPECT_TRUE(util::Eventually([] { return util::ThreadNames().count("test-slow") == 0; }));
  for (int fd : silent) ::close(fd);
  srv->Stop();
  const Stats st = srv->GetStats();
  EXPECT_GE(st.evicted, kLimit);
  EXPECT_GT(st.deferred, 0u) << "the surplus waited in the backlog";
}

// A client accepted just before a flood of new connections is not closed to
// make room for them while its request is on its way: only connections past
// their grace time make room, the flood waits in the backlog (none of it is
// accepted and closed), and is taken as room is made.
TEST(HTTPServerLimit, ANewClientIsNotCutOffByAFlood) {
  Handlers h;
  h.Handle("/x", [](const Request&) { return Response{200, "text/plain", "x"}; });
  // A read time of 2 s: a grace time of 200 ms.
  auto srv = MustStart(TestOptions(seconds(2), 4), h);
  ASSERT_TRUE(srv);
  const int port = srv->Port();
  std::vector<int> old;
  for (int i = 0; i < 3; i++) {
    old.push_back(Connect(port));
    ASSERT_GE(old.back(), 0);
  }
  std::this_thread::sleep_for(milliseconds(300));  // the three past their grace time: the point of the case
  const int client = Connect(port);
  ASSERT_GE(client, 0);
  std::vector<int> flood;
  for (int i = 0; i < 6; i++) {
    flood.push_back(Connect(port));
    ASSERT_GE(flood.back(), 0);
  }
  // The old ones made room for the flood's first three...
  for (int fd : old) EXPECT_TRUE(ClosedWithin(fd, seconds(5)));
  // ...and the client, whose request comes now, is still there to be answered.
  const std::string req = "GET /x HTTP/1.1\r\n\r\n";
  ::send(client, req.data(), req.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(ReadAll(client).starts_with("HTTP/1.1 200 OK")) << "closed before its request came";
  // The flood is taken in turn (each closed by the read time or for room,
  // never at once), and a later client gets in.
  EXPECT_TRUE(Exchange(port, req).starts_with("HTTP/1.1 200 OK"));
  for (int fd : flood) EXPECT_TRUE(ClosedWithin(fd, seconds(10)));
  for (int fd : old) ::close(fd);
  for (int fd : flood) ::close(fd);
  ::close(client);
  srv->Stop();
  const Stats st = srv->GetStats();
  EXPECT_GT(st.deferred, 0u);
  EXPECT_GE(st.evicted, 3u);
}

// Stop ends at once with clients connected in every state: silent, half a
// request sent, and one whose slow answer is being made (its handler is
// waited for). The threads are gone and the port is closed after it.
TEST(HTTPServerStop, PromptWithClientsConnected) {
  Handlers h;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  h.HandleSlow("/slow", [&](const Request&) {
    entered = true;
    released.wait();
    return Response{200, "text/plain", "late"};
  });
  h.Handle("/x", [](const Request&) { return Response{}; });
  // A read limit far above the bound below: a stop that waited for the
  // clients' requests would take the whole minute.
  auto srv = MustStart(TestOptions(seconds(60)), h);
  ASSERT_TRUE(srv);
  const int silent = Connect(srv->Port());
  const int half = Connect(srv->Port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(half, 0);
  ASSERT_EQ(::send(half, "G", 1, MSG_NOSIGNAL), 1);
  const int slow = Connect(srv->Port());
  ASSERT_GE(slow, 0);
  const std::string req = "GET /slow HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(slow, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(util::Eventually([&] { return entered.load() && srv->GetStats().accepted == 3; }));
  // The handler returns a little after the stop began.
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(100));
    release.set_value();
  });
  const auto start = std::chrono::steady_clock::now();
  srv->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(30));
  releaser.join();
  for (int fd : {silent, half, slow}) {
    EXPECT_TRUE(ClosedWithin(fd, seconds(10)));
    ::close(fd);
  }
  EXPECT_LT(Connect(srv->Port()), 0) << "the listener is closed";
  // Joined; the kernel lists a joined thread's task a moment longer.
  EXPECT_TRUE(util::Eventually([] {
    const auto names = util::ThreadNames();
    return names.count("test-http") == 0 && names.count("test-slow") == 0;
  }));
  srv->Stop();  // a second stop does nothing
}

TEST(HTTPServerStart, BadPortsAreRefused) {
  Handlers h;
  for (const char* port : {"abc", "-1", "65536", "", "50 0"}) {
    Options o = TestOptions();
    o.port = port;
    auto srv = Start(o, h);
    EXPECT_FALSE(srv.has_value()) << port;
  }
  Options o = TestOptions();
  o.host = "localhost:1";
  EXPECT_FALSE(Start(o, h).has_value());
}

// The listener is not blocking (the loop accepts until none is left) and
// no program the process starts inherits it.
TEST(HTTPServerStart, TheListenerIsNonBlockingAndClosedOnExec) {
  Handlers h;
  auto srv = MustStart(TestOptions(), h);
  ASSERT_TRUE(srv);
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t optLen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET ||
        ntohs(addr.sin_port) != srv->Port() || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) != 0 ||
        !listening) {
      continue;
    }
    found++;
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_EQ(found, 1);
}

// A port that cannot be bound is logged with the port and the reason, and
// leaves no thread behind.
TEST(HTTPServerStart, ATakenPortIsLogged) {
  LogCapture logs;
  Handlers h;
  auto first = MustStart(TestOptions(), h);
  ASSERT_TRUE(first);
  ASSERT_TRUE(util::Eventually([] { return util::ThreadNames().count("test-http") == 1; }));
  Options o = TestOptions();
  o.name = "second server";
  o.port = std::to_string(first->Port());
  o.threadName = "second-http";
  auto second = Start(o, h);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message().find("Address already in use"), std::string::npos) << second.error().message();
  EXPECT_TRUE(logs.Logged({"Error creating second server on port " + o.port + ": ", "Address already in use"}))
      << logs.All();
  EXPECT_EQ(util::ThreadNames().count("second-http"), 0u);
  EXPECT_EQ(util::ThreadNames().count("test-http"), 1u);
}

// A caller that logs the error itself (the health probe) gets it unlogged.
TEST(HTTPServerStart, ATakenPortIsLeftToTheCallerToLog) {
  Handlers h;
  auto first = MustStart(TestOptions(), h);
  ASSERT_TRUE(first);
  LogCapture logs;
  Options o = TestOptions();
  o.port = std::to_string(first->Port());
  o.logStartError = false;
  auto second = Start(o, h);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message().find("bind: Address already in use"), std::string::npos)
      << second.error().message();
  EXPECT_EQ(logs.All(), "");
}

// A poll that fails is logged with the port and the error; the server
// closes its connections, and serves again after the pause.
TEST(HTTPServerPoll, AFailedPollIsLoggedAndTheServerServesAgain) {
  LogCapture logs;
  Handlers h;
  h.Handle("/x", [](const Request&) { return Response{200, "text/plain", "x"}; });
  std::atomic<int> failNext{0};
  ServerImpl::TestHooks hooks{.poll =
                                  [&](pollfd* fds, nfds_t n, int timeout) {
                                    if (failNext.load() > 0) {
                                      failNext--;
                                      errno = ENOMEM;
                                      return -1;
                                    }
                                    return ::poll(fds, n, timeout);
                                  },
                              .retryPause = milliseconds(50)};
  auto srv = ServerImpl::StartForTest(TestOptions(), h, std::move(hooks));
  ASSERT_TRUE(srv.has_value()) << srv.error().message();
  const int port = (*srv)->Port();
  const int silent = Connect(port);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(util::Eventually([&] { return (*srv)->GetStats().accepted == 1; }));
  failNext = kMaxPollFailures - 1;  // one short of giving up
  // The loop polls again when the silent client's deadline nears, or on a
  // new client.
  const int waker = Connect(port);
  EXPECT_TRUE(ClosedWithin(silent, seconds(10))) << "the connections are closed";
  EXPECT_TRUE(util::Eventually([&] { return failNext.load() == 0; }));
  EXPECT_TRUE(logs.Logged({"Error serving test server on port " + std::to_string(port) + ": poll: ",
                           std::strerror(ENOMEM), "serving again"}))
      << logs.All();
  EXPECT_TRUE(Exchange(port, "GET /x HTTP/1.1\r\n\r\n").ends_with("\r\n\r\nx")) << "it serves again";
  EXPECT_EQ((*srv)->GetStats().pollFailures, static_cast<uint64_t>(kMaxPollFailures - 1));
  ::close(silent);
  if (waker >= 0) ::close(waker);
}

// Polls that fail every time end the serving: it says so, closes the port,
// and a stop still ends and joins.
TEST(HTTPServerPoll, ThePollFailingForGoodStopsTheServing) {
  LogCapture logs;
  Handlers h;
  ServerImpl::TestHooks hooks{.poll =
                                  [](pollfd*, nfds_t, int) {
                                    errno = EINVAL;
                                    return -1;
                                  },
                              .retryPause = milliseconds(10)};
  auto srv = ServerImpl::StartForTest(TestOptions(), h, std::move(hooks));
  ASSERT_TRUE(srv.has_value()) << srv.error().message();
  const int port = (*srv)->Port();
  EXPECT_TRUE(logs.Logged({"Error creating test server on port " + std::to_string(port) + ": poll: ",
                           std::strerror(EINVAL), "stopped serving"}))
      << logs.All();
  EXPECT_TRUE(util::Eventually([] { return util::ThreadNames().count("test-http") == 0; })) << "the loop ended";
  EXPECT_TRUE(util::Eventually([&] { return Connect(port) < 0; })) << "the port is closed";
  EXPECT_EQ((*srv)->GetStats().pollFailures, static_cast<uint64_t>(kMaxPollFailures));
  (*srv)->Stop();
}

// An accept that fails for want of descriptors leaves the client in the
// backlog and the listener readable: the loop stops watching the listener
// for a pause (doubling while it goes on) instead of polling it again at
// once, logs the first failure of the run, and takes the client after.
TEST(HTTPServerAccept, NoDescriptorsPausesAcceptingInsteadOfSpinning) {
  LogCapture logs;
  Handlers h;
  h.Handle("/x", [](const Request&) { return Response{200, "text/plain", "x"}; });
  constexpr int kFailures = 3;
  std::atomic<int> failed{0};
  std::atomic<bool> pausedPollsWatchedNothing{true};
  std::atomic<int> pausedPolls{0};
  std::atomic<int> lastFailureSeen{0};
  ServerImpl::TestHooks hooks{.poll =
                                  [&](pollfd* fds, nfds_t n, int timeout) {
                                    // The first poll after each failure.
                                    if (failed.load() > lastFailureSeen.load()) {
                                      lastFailureSeen = failed.load();
                                      pausedPolls++;
                                      if (fds[0].events != 0 || timeout <= 0) pausedPollsWatchedNothing = false;
                                    }
                                    return ::poll(fds, n, timeout);
                                  },
                              .accept =
                                  [&](int fd) {
                                    if (failed.load() < kFailures) {
                                      failed++;
                                      errno = EMFILE;
                                      return -1;
                                    }
                                    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                                  },
                              // Long enough that a loaded machine does not end it before the next poll.
                              .acceptPause = milliseconds(100)};
  auto srv = ServerImpl::StartForTest(TestOptions(), h, std::move(hooks));
  ASSERT_TRUE(srv.has_value()) << srv.error().message();
  const int port = (*srv)->Port();
  EXPECT_TRUE(Exchange(port, "GET /x HTTP/1.1\r\n\r\n").ends_with("\r\n\r\nx")) << "the client is served after";
  EXPECT_EQ((*srv)->GetStats().acceptFailures, static_cast<uint64_t>(kFailures));
  EXPECT_EQ(pausedPolls.load(), kFailures);
  EXPECT_TRUE(pausedPollsWatchedNothing.load()) << "a poll during a pause watched the listener, or did not wait";
  EXPECT_TRUE(logs.Logged({"Error serving test server on port " + std::to_string(port) + ": accept: ",
                           std::strerror(EMFILE), "accepting again in 100ms"}))
      << logs.All();
  const std::string all = logs.All();
  int lines = 0;
  for (size_t at = all.find("accept: "); at != std::string::npos; at = all.find("accept: ", at + 1)) lines++;
  EXPECT_EQ(lines, 1) << "one line for the run of failures\n" << logs.All();
}

// The one rule of a failed accept, for each error an accept may fail with
// (injected): one of the client's is passed over at once, any other (a
// want of resources, or the listener's own trouble such as EINVAL, which
// would fail again at once) pauses the accepts, counted, before the client
// still in the backlog is taken. The gap from the first failed accept to
// the one that takes the client is measured against a first pause of
// 300 ms.
TEST(HTTPServerAccept, AClientsErrorIsPassedOverAtOnceAndAnyOtherPauses) {
  constexpr milliseconds kPause(300);
  Handlers h;
  h.Handle("/x", [](const Request&) { return Response{200, "text/plain", "x"}; });
  for (const asioutil::AcceptErrorCase& c : asioutil::kAcceptErrorCases) {
    SCOPED_TRACE(std::string(std::strerror(c.err)) + ", " + asioutil::AcceptFailureName(c.failure));
    const size_t failures = c.failure == asioutil::AcceptFailure::Client ? 3 : 1;
    asioutil::FailingAccept::Arm(c.err, static_cast<int>(failures));
    ServerImpl::TestHooks hooks{.accept = &asioutil::FailingAccept::Accept, .acceptPause = kPause};
    auto srv = ServerImpl::StartForTest(TestOptions(), h, std::move(hooks));
    ASSERT_TRUE(srv.has_value()) << srv.error().message();
    EXPECT_TRUE(Exchange((*srv)->Port(), "GET /x HTTP/1.1\r\n\r\n").ends_with("\r\n\r\nx"));
    const auto calls = asioutil::FailingAccept::Calls();
    ASSERT_GT(calls.size(), failures);
    const auto gap = calls[failures] - calls.front();
    if (c.failure == asioutil::AcceptFailure::Client) {
      EXPECT_EQ((*srv)->GetStats().acceptFailures, 0u);
      EXPECT_LT(gap, kPause);
    } else {
      EXPECT_EQ((*srv)->GetStats().acceptFailures, 1u);
      EXPECT_GE(gap, kPause);
    }
    (*srv)->Stop();
  }
}

// A stop during the pause after a failed poll ends it at once.
TEST(HTTPServerPoll, AStopDuringThePauseEndsIt) {
  Handlers h;
  ServerImpl::TestHooks hooks{.poll =
                                  [](pollfd*, nfds_t, int) {
                                    errno = ENOMEM;
                                    return -1;
                                  },
                              .retryPause = std::chrono::minutes(10)};
  auto srv = ServerImpl::StartForTest(TestOptions(), h, std::move(hooks));
  ASSERT_TRUE(srv.has_value()) << srv.error().message();
  ASSERT_TRUE(util::Eventually([&] { return (*srv)->GetStats().pollFailures == 1; }));
  const auto start = std::chrono::steady_clock::now();
  (*srv)->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(30));
}

}  // namespace
}  // namespace kelvane::httpserver
