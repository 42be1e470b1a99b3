#include "pkg/util/asio/listen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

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
  std::vector<std::string> errors;
  bool served = false;
  asio::steady_timer pause(io);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto sock = co_await AcceptNext(acceptor, io.get_executor(), pause, [&](const boost::system::error_code& ec) {
          failures.push_back(std::chrono::steady_clock::now());
          errors.push_back(ec.message());
          if (failures.size() == 3) setrlimit(RLIMIT_NOFILE, &saved);
        });
        served = sock.has_value() && sock->is_open();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(30));
  setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_TRUE(served);
  ASSERT_EQ(failures.size(), 3u);
  for (const auto& e : errors) EXPECT_EQ(e, "Too many open files");
  for (size_t i = 1; i < failures.size(); ++i) {
    EXPECT_GE(failures[i] - failures[i - 1], std::chrono::milliseconds(45));
  }
}

TEST(AcceptNext, NothingOnceTheAcceptorIsClosed) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  ASSERT_FALSE(Listen(acceptor, kLoopback));
  bool ended = false, got = true;
  asio::steady_timer pause(io);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto sock = co_await AcceptNext(acceptor, io.get_executor(), pause);
        got = sock.has_value();
        ended = true;
      },
      asio::detached);
  asio::post(io, [&] { acceptor.close(); });
  io.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(ended);
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace kelvane::asioutil
