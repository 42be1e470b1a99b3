// The listening side every Asio server of the tree shares: the listen, and
// the loop that accepts its connections, admits them under the server's
// ConnLimiter (conn_limiter.h: its rule, its grace) and starts each one's
// session on its own executor. A server gives the loop what is its own: where
// a connection runs, what it is made of, how it is closed for room, and its
// session.
//
//   if (auto ec = asioutil::Listen(acceptor_, endpoint)) return ...;
//   asio::co_spawn(acceptStrand_, asioutil::AcceptLoop(acceptor_, limiter_, asioutil::Acceptance<tcp::acceptor, Conn>{
//       .onto = [this] { return asio::make_strand(io_); },
//       .make = [](tcp::socket s) { return std::make_shared<Conn>(std::move(s)); },
//       .close = [](Conn& c) { c.stream.close(); },
//       .serve = [this](std::shared_ptr<Conn> c, asioutil::ConnLimiter::Id id) { return Session(std::move(c), id); }}),
//       asio::detached);
//
// Accepted sockets are close-on-exec from the start (accept4). Accepts that
// fail for their client alone are passed over at once, any other failure
// pauses the loop (accept_backoff.h: AcceptFailureOf, AcceptBackoff); it
// ends once the acceptor is closed (the server's stop, which also calls the
// limiter's CloseAll).
// Include in .cpp files only (it brings Asio, see asio.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/util/asio/accept_backoff.h"
#include "pkg/util/asio/asio.h"
#include "pkg/util/asio/cloexec.h"
#include "pkg/util/asio/conn_limiter.h"

namespace kelvane::asioutil {

// How often an accept held back for room looks again (a connection that
// ends meanwhile makes room too).
inline constexpr std::chrono::milliseconds kRoomPoll{10};

// Opens, binds (the address reused) and listens with `backlog` (the
// system's longest by default); on an error the acceptor is left closed.
[[nodiscard]] boost::system::error_code Listen(boost::asio::ip::tcp::acceptor& acceptor,
                                               const boost::asio::ip::tcp::endpoint& endpoint,
                                               int backlog = boost::asio::socket_base::max_listen_connections);

// Waits on `pause` for `wait` (the acceptor's close does not cut it short:
// each caller looks at the acceptor after it, and its server's stop ends the
// loop the timer runs on).
inline boost::asio::awaitable<void> PauseFor(boost::asio::steady_timer& pause,
                                             std::chrono::steady_clock::duration wait) {
  pause.expires_after(wait);
  boost::system::error_code ignored;
  co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

// The next connection, accepted onto `onto`, close-on-exec. An accept that
// fails for its client (AcceptFailure::Client) is told to `failed` with no
// pause and the next is taken at once; any other failure (a want of
// resources, the listener's own) is told with the pause that follows it
// (`backoff`'s next) and tried again after it; a connection taken resets
// `backoff`. Nothing once the acceptor is closed or its operations aborted.
template <class Acceptor>
[[nodiscard]] boost::asio::awaitable<std::optional<typename Acceptor::protocol_type::socket>> AcceptNext(
    Acceptor& acceptor, boost::asio::any_io_executor onto, boost::asio::steady_timer& pause, AcceptBackoff& backoff,
    std::function<void(const boost::system::error_code&, std::chrono::milliseconds)> failed = {}) {
  using Socket = typename Acceptor::protocol_type::socket;
  using boost::asio::redirect_error;
  using boost::asio::use_awaitable;
  for (;;) {
    boost::system::error_code ec;
    // Each accept waits its turn on the loop, as Asio's own async_accept
    // does: a full backlog taken in one go would starve the connections'
    // handshakes on the same threads. The wait for readiness comes only once
    // the backlog is empty: this yield already gave the loop its turn, and a
    // wait before each accept would add a trip through the reactor for
    // every connection.
    co_await boost::asio::post(acceptor.get_executor(), use_awaitable);
    if (!acceptor.is_open()) co_return std::nullopt;
    if (!acceptor.non_blocking()) acceptor.non_blocking(true, ec);
    int fd = -1;
    if (!ec) fd = AcceptCloexec(acceptor.native_handle(), ec);
    if (ec == boost::asio::error::would_block) {
      co_await acceptor.async_wait(Acceptor::wait_read, redirect_error(use_awaitable, ec));
      if (ec == boost::asio::error::operation_aborted || !acceptor.is_open()) co_return std::nullopt;
      continue;
    }
    if (!acceptor.is_open()) {
      if (fd >= 0) ::close(fd);
      co_return std::nullopt;
    }
    if (fd >= 0) {
      auto sock = AdoptAccepted(acceptor, fd, onto);
      if (sock) {
        backoff.Reset();
        co_return std::optional<Socket>(std::move(*sock));
      }
      ec = sock.error();
    }
    if (AcceptFailureOf(ec) == AcceptFailure::Client) {
      if (failed) failed(ec, std::chrono::milliseconds(0));
      continue;
    }
    const auto wait = backoff.Next();
    if (failed) failed(ec, wait);
    co_await PauseFor(pause, wait);
    if (!acceptor.is_open()) co_return std::nullopt;
  }
}

// Waits while `limiter` holds new clients back (ConnLimiter::RoomIn: the
// only connections that might make room are new ones in their grace, each
// until its first request is whole; with `whenFull`, also
// while every connection is being served), looking again every kRoomPoll.
// `heldBack` is told of each look that waits. False once the acceptor is
// closed.
template <class Acceptor>
[[nodiscard]] boost::asio::awaitable<bool> WaitForRoom(const ConnLimiter& limiter, Acceptor& acceptor,
                                                       boost::asio::steady_timer& pause, bool whenFull = false,
                                                       std::function<void()> heldBack = {}) {
  for (;;) {
    const ConnLimiter::Room room = limiter.RoomIn(std::chrono::steady_clock::now());
    if (room.kind == ConnLimiter::Room::Now || (room.kind == ConnLimiter::Room::Full && !whenFull)) break;
    if (heldBack) heldBack();
    const auto wait = room.kind == ConnLimiter::Room::Later
                          ? std::min<std::chrono::steady_clock::duration>(room.wait, kRoomPoll)
                          : std::chrono::steady_clock::duration(kRoomPoll);
    co_await PauseFor(pause, wait);
    if (!acceptor.is_open()) co_return false;
  }
  co_return acceptor.is_open();
}

// Admits a connection just accepted (ConnLimiter::Admit, `close` its
// closer) once there is room: while the ones that might make room are in
// their grace it waits as WaitForRoom does (also when the room seen before
// the accept was taken meanwhile; `heldBack` told of each look that waits).
// 0 when every connection is being served and not `whenFull` (refused:
// counted by the limiter), or once the acceptor is closed.
template <class Acceptor>
[[nodiscard]] boost::asio::awaitable<ConnLimiter::Id> AdmitWhenRoom(ConnLimiter& limiter, Acceptor& acceptor,
                                                                    boost::asio::steady_timer& pause,
                                                                    std::function<void()> close, bool whenFull = false,
                                                                    std::function<void()> heldBack = {}) {
  for (;;) {
    if (!(co_await WaitForRoom(limiter, acceptor, pause, whenFull, heldBack))) co_return 0;
    if (const ConnLimiter::Id id = limiter.Admit(close)) co_return id;
    if (!whenFull && limiter.RoomIn(std::chrono::steady_clock::now()).kind == ConnLimiter::Room::Full) {
      limiter.Refused();
      co_return 0;
    }
  }
}

// What a server's AcceptLoop does with its connections (C: the server's own
// connection record, made of the accepted socket).
template <class Acceptor, class C>
struct Acceptance {
  using Socket = typename Acceptor::protocol_type::socket;
  // The executor the next connection is accepted onto and served on (its
  // own strand, or one of the server's loops).
  std::function<boost::asio::any_io_executor()> onto;
  // The record of a connection just accepted.
  std::function<std::shared_ptr<C>(Socket)> make;
  // Closes it (for room, for the stop, or refused), run on its executor
  // while it lives.
  std::function<void(C&)> close;
  // Its session, spawned on its executor once admitted; it is removed from
  // the limiter when the session ends.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<C>, ConnLimiter::Id)> serve;
  // Told (before its close) of a new connection refused: every connection
  // was being served.
  std::function<void()> refused;
  // Told of each accept that failed, with the pause before the next (none
  // for an error of its client's: AcceptFailure::Client).
  std::function<void(const boost::system::error_code&, std::chrono::milliseconds)> failed;
  // Asked before each accept: false turns it away (a lease used up); the
  // loop pauses as after a failure and asks again.
  std::function<bool()> mayAccept;
  // Told of each connection accepted, and of each look for room that waits.
  std::function<void()> accepted;
  std::function<void()> heldBack;
  // At the limit with every connection being served, new clients wait in
  // the backlog (not refused).
  bool waitWhenFull = false;
};

// Accepts, admits and serves `acceptor`'s connections until it is closed.
// Run it on the acceptor's executor.
template <class Acceptor, class C>
boost::asio::awaitable<void> AcceptLoop(Acceptor& acceptor, ConnLimiter& limiter, Acceptance<Acceptor, C> a) {
  namespace asio = boost::asio;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  AcceptBackoff backoff;
  for (;;) {
    if (a.mayAccept && !a.mayAccept()) {
      co_await PauseFor(pause, backoff.Next());
      if (!acceptor.is_open()) co_return;
      continue;
    }
    // While every connection that might make room is in its grace, new
    // clients wait in the backlog, in turn.
    if (!(co_await WaitForRoom(limiter, acceptor, pause, a.waitWhenFull, a.heldBack))) co_return;
    const asio::any_io_executor ex = a.onto();
    auto sock = co_await AcceptNext(acceptor, ex, pause, backoff, a.failed);
    if (!sock) co_return;
    if (a.accepted) a.accepted();
    std::shared_ptr<C> conn = a.make(std::move(*sock));
    std::weak_ptr<C> weak = conn;
    // The one taken while the connections changed waits for room likewise.
    // Named: g++ 12 copies a co_await expression's temporaries byte by byte.
    std::function<void()> closer = [weak, ex, close = a.close] {
      asio::post(ex, [weak, close] {
        if (auto c = weak.lock()) close(*c);
      });
    };
    const ConnLimiter::Id id =
        co_await AdmitWhenRoom(limiter, acceptor, pause, std::move(closer), a.waitWhenFull, a.heldBack);
    if (!acceptor.is_open()) {
      // The server's stop, whose CloseAll may have come before the
      // admission: the socket closes with its record, unserved.
      if (id != 0) limiter.Remove(id);
      co_return;
    }
    if (id == 0) {
      if (a.refused) a.refused();
      // On its executor, like every close (no operation is pending on it).
      asio::post(ex, [conn, close = a.close] { close(*conn); });
      continue;
    }
    asio::co_spawn(ex, a.serve(conn, id), [&limiter, id](std::exception_ptr) { limiter.Remove(id); });
  }
}

}  // namespace kelvane::asioutil
