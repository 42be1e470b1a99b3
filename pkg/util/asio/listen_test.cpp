#include "pkg/util/asio/listen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/asio/accept_testutil.h"
#include "pkg/util/asio/cloexec_internal.h"
#include "pkg/util/eventually.h"
#include "pkg/util/mutex.h"

namespace kelvane::asioutil {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const tcp::endpoint kLoopback(asio::ip::make_address_v4("127.0.0.1"), 0);

TEST(Listen, APortInUseLeavesTheAcceptorClosed) {
  asio::io_context io;
  tcp::acceptor first(io), second(io);
  ASSERT_FALSE(Listen(first, kLoopback));
  const tcp::endpoint taken(kLoopback.address(), first.local_endpoint().port());
  const boost::system::error_code ec = Listen(second, taken);
  EXPECT_EQ(ec, asio::error::address_in_use) << ec.message();
  EXPECT_FALSE(second.is_open());
}

// Out of descriptors, the client stays in the backlog: each failed accept is
// told and followed by a pause (not tried again at once), and the client is
// served once descriptors are free again.
TEST(AcceptNext, PausesAfterAFailedAcceptAndServesTheClientAfter) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  ASSERT_FALSE(Listen(acceptor, kLoopback));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowestFree = 0;
  while (fcntl(lowestFree, F_GETFD) != -1) ++lowestFree;
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowestFree);  // no descriptor left for the accepted one
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  std::vector<std::chrono::steady_clock::time_point> failures;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> errors;
  bool served = false;
  bool failingAfter = true;
  asio::steady_timer pause(io);
  AcceptBackoff backoff;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto sock = co_await AcceptNext(acceptor, io.get_executor(), pause, backoff,
                                        [&](const boost::system::error_code& ec, std::chrono::milliseconds wait) {
                                          failures.push_back(std::chrono::steady_clock::now());
                                          pauses.push_back(wait);
                                          errors.push_back(ec.message());
                                          if (failures.size() == 3) setrlimit(RLIMIT_NOFILE, &saved);
                                        });
        served = sock.has_value() && sock->is_open();
        failingAfter = backoff.Failing();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(30));
  setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_TRUE(served);
  EXPECT_FALSE(failingAfter);  // the connection taken starts the pauses over
  ASSERT_EQ(failures.size(), 3u);
  for (const auto& e : errors) EXPECT_EQ(e, "Too many open files");
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(5), std::chrono::milliseconds(10),
                                                            std::chrono::milliseconds(20)}));
  for (size_t i = 1; i < failures.size(); ++i) EXPECT_GE(failures[i] - failures[i - 1], pauses[i - 1]);
}

TEST(AcceptNext, NothingOnceTheAcceptorIsClosed) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  ASSERT_FALSE(Listen(acceptor, kLoopback));
  bool ended = false, got = true;
  asio::steady_timer pause(io);
  AcceptBackoff backoff;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto sock = co_await AcceptNext(acceptor, io.get_executor(), pause, backoff);
        got = sock.has_value();
        ended = true;
      },
      asio::detached);
  asio::post(io, [&] { acceptor.close(); });
  io.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(ended);
  EXPECT_FALSE(got);
}

// A test server on AcceptLoop: each connection is told "hi" and then held
// (being served) until `release` fires, or ends at once when not `hold`.
struct LoopServer {
  struct Conn {
    explicit Conn(asio::local::stream_protocol::socket s) : sock(std::move(s)) {}
    asio::local::stream_protocol::socket sock;
  };
  using Acceptor = asio::local::stream_protocol::acceptor;

  explicit LoopServer(size_t max) : limiter(max, std::chrono::milliseconds(0)), acceptor(io), release(io) {
    release.expires_at(std::chrono::steady_clock::time_point::max());
    path = ::testing::TempDir() + "/loop-" + std::to_string(::getpid()) + ".sock";
    ::unlink(path.c_str());
    acceptor.open();
    acceptor.bind(asio::local::stream_protocol::endpoint(path));
    acceptor.listen();
  }
  ~LoopServer() {
    asio::post(io, [this] {
      acceptor.close();
      release.cancel();
    });
    if (thread.joinable()) thread.join();
    ::unlink(path.c_str());
  }
  void Start(Acceptance<Acceptor, Conn> a) {
    a.onto = [this] { return asio::any_io_executor(io.get_executor()); };
    a.make = [](asio::local::stream_protocol::socket s) { return std::make_shared<Conn>(std::move(s)); };
    a.close = [](Conn& c) { c.sock.close(); };
    a.serve = [this](std::shared_ptr<Conn> c, ConnLimiter::Id id) -> asio::awaitable<void> {
      limiter.Busy(id);
      boost::system::error_code ec;
      co_await asio::async_write(c->sock, asio::buffer(std::string_view("hi")),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (hold.load()) co_await release.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    };
    asio::co_spawn(io, AcceptLoop(acceptor, limiter, std::move(a)), asio::detached);
    thread = std::thread([this] { io.run_for(std::chrono::seconds(60)); });
  }
  // What a new client reads before its end ("hi", or "" when refused).
  std::string Read(asio::local::stream_protocol::socket& client) {
    std::string got(2, '\0');
    size_t n = 0;
    asio::async_read(client, asio::buffer(got), [&n](const boost::system::error_code&, size_t k) { n = k; });
    // A server that never answers fails the read instead of hanging the test.
    clientIo.restart();
    if (clientIo.run_for(std::chrono::seconds(30)) == 0) {
      client.cancel();
      clientIo.restart();
      clientIo.run();
    }
    got.resize(n);
    return got;
  }
  asio::local::stream_protocol::socket Connect() {
    asio::local::stream_protocol::socket client(clientIo);
    client.connect(asio::local::stream_protocol::endpoint(path));
    return client;
  }

  asio::io_context io{1};
  asio::io_context clientIo;
  ConnLimiter limiter;
  Acceptor acceptor;
  asio::steady_timer release;
  std::atomic<bool> hold{true};
  std::string path;
  std::thread thread;
};

// At the limit with every connection being served, a new client is refused
// (told, closed and counted) or, when the server would rather, waits in the
// backlog and is served once a connection ends (counted as no refusal).
TEST(AcceptLoop, AtTheLimitANewClientIsRefusedOrWaitsInTheBacklog) {
  for (const bool waitWhenFull : {false, true}) {
    SCOPED_TRACE(waitWhenFull ? "waits" : "refused");
    LoopServer srv(1);
    std::atomic<int> refused{0}, heldBack{0};
    srv.Start({.refused = [&] { refused++; }, .heldBack = [&] { heldBack++; }, .waitWhenFull = waitWhenFull});
    auto first = srv.Connect();
    EXPECT_EQ(srv.Read(first), "hi");
    auto second = srv.Connect();
    if (!waitWhenFull) {
      EXPECT_EQ(srv.Read(second), "");
      EXPECT_EQ(refused.load(), 1);
      EXPECT_EQ(srv.limiter.GetStats().refused, 1u);
      continue;
    }
    ASSERT_TRUE(util::Eventually([&] { return heldBack.load() > 0; }, std::chrono::seconds(30)));
    srv.hold = false;  // read on the loop only after the release below
    asio::post(srv.io, [&] { srv.release.cancel(); });
    EXPECT_EQ(srv.Read(second), "hi");
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(srv.limiter.GetStats().refused, 0u);
    EXPECT_EQ(srv.limiter.GetStats().admitted, 2u);
  }
}

// An accept turned away (a lease used up) is asked again after a pause that
// doubles (5, 10, 20 ms), the client waiting in the backlog; every session's
// end leaves the limiter.
TEST(AcceptLoop, AnAcceptTurnedAwayIsAskedAgainAfterAPauseAndEachEndLeavesTheLimiter) {
  LoopServer srv(4);
  srv.hold = false;
  std::atomic<int> accepted{0};
  util::Mutex mu;
  std::vector<std::chrono::steady_clock::time_point> asks;  // guarded by mu
  srv.Start({.mayAccept =
                 [&] {
                   util::MutexLock l(mu);
                   asks.push_back(std::chrono::steady_clock::now());
                   return asks.size() > 3;
                 },
             .accepted = [&] { accepted++; }});
  for (int i = 0; i < 3; i++) {
    auto client = srv.Connect();
    EXPECT_EQ(srv.Read(client), "hi");
  }
  EXPECT_TRUE(
      util::Eventually([&] { return srv.limiter.Open() == 0 && accepted.load() == 3; }, std::chrono::seconds(30)));
  util::MutexLock l(mu);
  // Three turned away, then one ask before each accept and one for the next.
  ASSERT_EQ(asks.size(), 7u);
  const std::chrono::milliseconds pauses[] = {std::chrono::milliseconds(5), std::chrono::milliseconds(10),
                                              std::chrono::milliseconds(20)};
  for (size_t i = 0; i < 3; i++) EXPECT_GE(asks[i + 1] - asks[i], pauses[i]) << i;
}

// Accepted sockets are close-on-exec from the start, over TCP and Unix
// sockets alike.
TEST(AcceptNext, TheAcceptedSocketIsCloseOnExec) {
  asio::io_context io;
  asio::steady_timer pause(io);
  AcceptBackoff backoff;
  auto flagsOf = [&](auto& acceptor) {
    int flags = -1;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto sock = co_await AcceptNext(acceptor, io.get_executor(), pause, backoff);
          if (sock) flags = ::fcntl(sock->native_handle(), F_GETFD);
        },
        asio::detached);
    io.restart();
    io.run_for(std::chrono::seconds(30));
    return flags;
  };
  tcp::acceptor tcpAcceptor(io);
  ASSERT_FALSE(Listen(tcpAcceptor, kLoopback));
  tcp::socket tcpClient(io);
  tcpClient.connect(tcpAcceptor.local_endpoint());
  const int tcpFlags = flagsOf(tcpAcceptor);
  ASSERT_NE(tcpFlags, -1);
  EXPECT_TRUE(tcpFlags & FD_CLOEXEC);

  const std::string path = ::testing::TempDir() + "/cloexec-" + std::to_string(::getpid()) + ".sock";
  ::unlink(path.c_str());
  asio::local::stream_protocol::acceptor unixAcceptor(io, asio::local::stream_protocol::endpoint(path));
  asio::local::stream_protocol::socket unixClient(io);
  unixClient.connect(asio::local::stream_protocol::endpoint(path));
  const int unixFlags = flagsOf(unixAcceptor);
  ::unlink(path.c_str());
  ASSERT_NE(unixFlags, -1);
  EXPECT_TRUE(unixFlags & FD_CLOEXEC);
}

// The one rule as the accept loop lives it, for each error an accept may
// fail with (injected): one of the client's is passed over at once (told
// with no pause), any other is told with its pause and waits it out before
// the client, still in the backlog, is taken. The gap from the first failed
// accept to the one that takes the client is measured against a first
// pause of 300 ms.
TEST(AcceptNext, AClientsErrorIsPassedOverAtOnceAndAnyOtherPauses) {
  constexpr std::chrono::milliseconds kPause(300);
  for (const AcceptErrorCase& c : kAcceptErrorCases) {
    SCOPED_TRACE(std::string(std::strerror(c.err)) + ", " + AcceptFailureName(c.failure));
    asio::io_context io;
    tcp::acceptor acceptor(io);
    ASSERT_FALSE(Listen(acceptor, kLoopback));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    const size_t failures = c.failure == AcceptFailure::Client ? 3 : 1;
    FailingAccept::Arm(c.err, static_cast<int>(failures));
    SetAccept4ForTest(&FailingAccept::Accept4);
    std::vector<std::chrono::milliseconds> told;
    bool served = false;
    asio::steady_timer pause(io);
    AcceptBackoff backoff(kPause);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto sock = co_await AcceptNext(acceptor, io.get_executor(), pause, backoff,
                                          [&](const boost::system::error_code& ec, std::chrono::milliseconds wait) {
                                            EXPECT_EQ(ec.value(), c.err);
                                            told.push_back(wait);
                                          });
          served = sock.has_value();
        },
        asio::detached);
    io.run_for(std::chrono::seconds(30));
    SetAccept4ForTest(nullptr);
    EXPECT_TRUE(served);
    const auto calls = FailingAccept::Calls();
    ASSERT_EQ(calls.size(), failures + 1);
    const auto gap = calls.back() - calls.front();
    if (c.failure == AcceptFailure::Client) {
      // EINTR is tried again within the accept, untold.
      EXPECT_LE(told.size(), failures);
      for (const auto wait : told) EXPECT_EQ(wait.count(), 0);
      EXPECT_LT(gap, kPause);
    } else {
      EXPECT_EQ(told, std::vector<std::chrono::milliseconds>{kPause});
      EXPECT_GE(gap, kPause);
    }
  }
}

}  // namespace
}  // namespace kelvane::asioutil
