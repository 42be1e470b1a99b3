/*
 * Checks on real loopback TCP, UDP and Unix sockets that opened and accepted descriptors carry
 * FD_CLOEXEC, read back with fcntl. Server and client share one thread: a connect finishes once
 * the kernel has queued the connection, so the accept can follow it. The accepted TCP socket must
 * also carry data, and a refused open must leave its acceptor as it was.
 */
#include "pkg/util/asio/cloexec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "pkg/util/asio/listen.h"

namespace kelvane::asioutil {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

bool CloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Every listener of the servers (Listen) and what it accepts are
// close-on-exec from the system call that makes them.
TEST(CloseOnExec, ListenersAndTheirConnections) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  // Port 0 lets the system pick a free one; the client reads it back from local_endpoint.
  ASSERT_FALSE(Listen(acceptor, {asio::ip::make_address_v4("127.0.0.1"), 0}));
  EXPECT_TRUE(CloseOnExec(acceptor.native_handle()));
  // Needed before the accept below: with none pending, a blocking listener would hang in accept4
  // instead of giving would_block.
  acceptor.non_blocking(true);

  auto none = AcceptCloseOnExec(acceptor, io.get_executor());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), asio::error::would_block);

  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  std::optional<tcp::socket> taken;
  AsyncAcceptCloseOnExec(acceptor, io.get_executor(), [&](const boost::system::error_code& ec, tcp::socket s) {
    ASSERT_FALSE(ec) << ec.message();
    taken.emplace(std::move(s));
  });
  // The accept is only posted until now; run returns once its handler has ended and no work is
  // left.
  io.run();
  // A failed ASSERT in the handler leaves only the handler, so the test itself must check that a
  // socket arrived.
  ASSERT_TRUE(taken);
  EXPECT_TRUE(CloseOnExec(taken->native_handle()));
  // A connection Asio can use as its own.
  asio::write(client, asio::buffer(std::string("ping")));
  char got[4] = {};
  asio::read(*taken, asio::buffer(got));
  EXPECT_EQ(std::string(got, 4), "ping");
}

TEST(CloseOnExec, OpenedSocketsOfEachKind) {
  asio::io_context io;
  asio::ip::udp::socket udp(io);
  ASSERT_FALSE(OpenCloseOnExec(udp, asio::ip::udp::v6()));
  EXPECT_TRUE(CloseOnExec(udp.native_handle()));

  const std::string path =
      (std::filesystem::temp_directory_path() / ("kel-cloexec-" + std::to_string(::getpid()))).string();
  ::unlink(path.c_str());
  local::acceptor uds(io);
  ASSERT_FALSE(OpenCloseOnExec(uds, local()));
  uds.bind(local::endpoint(path));
  uds.listen();
  EXPECT_TRUE(CloseOnExec(uds.native_handle()));
  uds.non_blocking(true);
  local::socket client(io);
  client.connect(local::endpoint(path));
  auto taken = AcceptCloseOnExec(uds, io.get_executor());
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(CloseOnExec(taken->native_handle()));
  ::unlink(path.c_str());

  // An acceptor already open is refused and keeps its socket.
  const int before = uds.native_handle();
  // OpenCloseOnExec makes a new descriptor first, assign refuses it, and that one is closed, not
  // the acceptor's.
  EXPECT_EQ(OpenCloseOnExec(uds, local()), asio::error::already_open);
  EXPECT_EQ(uds.native_handle(), before);
}

}  // namespace
}  // namespace kelvane::asioutil
