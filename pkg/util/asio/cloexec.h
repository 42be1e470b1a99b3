// Asio sockets made close-on-exec by the system call that makes them: Asio's
// own open and accept leave the flag off, and a child process started before
// a later fcntl would keep the socket (a listener: its port stays bound after
// the program is gone).
//
//   tcp::acceptor acceptor(io);
//   if (auto ec = asioutil::OpenCloseOnExec(acceptor, endpoint.protocol())) return ec;
//   ... bind, listen, acceptor.non_blocking(true) ...
//   asioutil::AsyncAcceptCloseOnExec(acceptor, io.get_executor(), [](boost::system::error_code ec, tcp::socket s) {
//     ...
//   });
//
// Include in .cpp files only (it brings Asio, see asio.h).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <utility>

#include "pkg/util/asio/accept_backoff.h"
#include "pkg/util/asio/asio.h"

namespace kelvane::asioutil {

// Opens `s` (an acceptor or a socket, closed) for `protocol`, close-on-exec.
template <class Socket>
[[nodiscard]] boost::system::error_code OpenCloseOnExec(Socket& s, const typename Socket::protocol_type& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code ec;
  s.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

namespace detail {
// The system's accept4, or the one a test put in its place
// (cloexec_internal.h).
int Accept4(int fd, sockaddr* addr, socklen_t* len, int flags);
}  // namespace detail

// Takes the next pending connection of `fd`, close-on-exec and non-blocking
// from the start (a child forked meanwhile holds none of it): its descriptor,
// or -1 with the error (would_block: none pending).
[[nodiscard]] inline int AcceptCloexec(int fd, boost::system::error_code& ec) {
  for (;;) {
    const int got = detail::Accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (got >= 0) {
      ec.clear();
      return got;
    }
    if (errno != EINTR) {
      ec.assign(errno == EWOULDBLOCK ? EAGAIN : errno, boost::system::system_category());
      return -1;
    }
  }
}

// The failure an accept's error means (AcceptFailureOf; an error not of the
// system's is the listener's).
[[nodiscard]] inline AcceptFailure AcceptFailureOf(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return AcceptFailure::Listener;
  return AcceptFailureOf(ec.value());
}

// The connection `fd` accepted on `acceptor`, as a socket on `onto`; `fd`
// is closed on an error.
template <class Acceptor>
[[nodiscard]] std::expected<typename Acceptor::protocol_type::socket, boost::system::error_code> AdoptAccepted(
    Acceptor& acceptor, int fd, const boost::asio::any_io_executor& onto) {
  typename Acceptor::protocol_type::socket s(onto);
  boost::system::error_code ec;
  const auto protocol = acceptor.local_endpoint(ec).protocol();
  if (!ec) s.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  return s;
}

// The next connection waiting on `acceptor` (which is non-blocking),
// close-on-exec, onto `onto`; would_block when none waits. An accept that
// failed for its client alone (AcceptFailure::Client: it ended before it
// was taken) is passed over, as Asio's accept does; any other error is the
// caller's to act on.
template <class Acceptor>
[[nodiscard]] std::expected<typename Acceptor::protocol_type::socket, boost::system::error_code> AcceptCloseOnExec(
    Acceptor& acceptor, const boost::asio::any_io_executor& onto) {
  for (;;) {
    boost::system::error_code accepted;
    const int fd = AcceptCloexec(acceptor.native_handle(), accepted);
    if (fd >= 0) return AdoptAccepted(acceptor, fd, onto);
    if (AcceptFailureOf(accepted) == AcceptFailure::Client) continue;
    return std::unexpected(accepted);
  }
}

// Asio's async_accept, close-on-exec: takes the next connection of
// `acceptor` (non-blocking), waiting until it is readable when none is
// pending (AcceptCloseOnExec); `handler` gets (error_code, socket), the
// socket closed on an error (operation_aborted once the acceptor is closed),
// always from the executor, never inside this call. Each accept first
// yields to the loop (the post), as Asio's own async_accept completes
// through it, so a full backlog does not hold the loop's other work; the
// wait for readiness comes only once the backlog is empty, since the yield
// already gave the loop its turn and a wait before each accept would add a
// trip through the reactor for every connection.
template <class Acceptor, class Handler>
void AsyncAcceptCloseOnExec(Acceptor& acceptor, boost::asio::any_io_executor onto, Handler handler) {
  boost::asio::post(acceptor.get_executor(), [&acceptor, onto, handler = std::move(handler)]() mutable {
    using Socket = typename Acceptor::protocol_type::socket;
    if (!acceptor.is_open()) return handler(boost::asio::error::operation_aborted, Socket(onto));
    auto taken = AcceptCloseOnExec(acceptor, onto);
    if (taken) return handler(boost::system::error_code(), std::move(*taken));
    if (taken.error() != boost::asio::error::would_block && taken.error() != boost::asio::error::try_again) {
      return handler(taken.error(), Socket(onto));
    }
    acceptor.async_wait(Acceptor::wait_read, [&acceptor, onto, handler = std::move(handler)](
                                                 const boost::system::error_code& waited) mutable {
      if (waited) return handler(waited, Socket(onto));
      AsyncAcceptCloseOnExec(acceptor, std::move(onto), std::move(handler));
    });
  });
}

}  // namespace kelvane::asioutil
