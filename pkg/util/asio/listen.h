// The TCP listening side the tree's Asio servers share:
//
//   if (auto ec = asioutil::Listen(acceptor_, endpoint)) return ...;
//   asio::steady_timer pause(io_);
//   for (;;) {
//     if (!co_await asioutil::WaitForRoom(limiter, acceptor_, pause)) co_return;
//     auto sock = co_await asioutil::AcceptNext(acceptor_, strand, pause, [](auto& ec) { log ... });
//     if (!sock) co_return;  // the acceptor was closed: the server's stop
//     ... admit *sock ...
//   }
#pragma once

#include <functional>
#include <optional>

#include "pkg/util/asio/asio.h"
#include "pkg/util/asio/conn_limiter.h"

namespace kelvane::asioutil {

// Opens, binds (the address reused) and listens with `backlog` (the
// system's longest by default); on an error the acceptor is left closed.
[[nodiscard]] boost::system::error_code Listen(boost::asio::ip::tcp::acceptor& acceptor,
                                               const boost::asio::ip::tcp::endpoint& endpoint,
                                               int backlog = boost::asio::socket_base::max_listen_connections);

// The next connection, accepted onto `onto`. An accept that fails (out of
// descriptors and the like: the client stays in the backlog, so at once
// again would spin) is told to `failed` and tried again after a pause on
// `pause`. Nothing once the acceptor is closed or its operations aborted.
[[nodiscard]] boost::asio::awaitable<std::optional<boost::asio::ip::tcp::socket>> AcceptNext(
    boost::asio::ip::tcp::acceptor& acceptor, boost::asio::any_io_executor onto, boost::asio::steady_timer& pause,
    std::function<void(const boost::system::error_code&)> failed = {});

// Waits while `limiter` holds new clients back (ConnLimiter::RoomIn: the
// connections that might make room are in their grace), looking again every
// few milliseconds (a connection that ends meanwhile makes room too). False
// once the acceptor is closed.
[[nodiscard]] boost::asio::awaitable<bool> WaitForRoom(const ConnLimiter& limiter,
                                                       boost::asio::ip::tcp::acceptor& acceptor,
                                                       boost::asio::steady_timer& pause);

// Admits a connection just accepted (ConnLimiter::Admit, `close` its
// closer) once there is room: while the ones that might make room are in
// their grace it waits as WaitForRoom does (also when the room seen before
// the accept was taken meanwhile). 0 when every connection is being served
// (refused) or the acceptor was closed.
[[nodiscard]] boost::asio::awaitable<ConnLimiter::Id> AdmitWhenRoom(ConnLimiter& limiter,
                                                                    boost::asio::ip::tcp::acceptor& acceptor,
                                                                    boost::asio::steady_timer& pause,
                                                                    std::function<void()> close);

}  // namespace kelvane::asioutil
