#include "pkg/util/asio/listen.h"

#include <algorithm>
#include <chrono>

namespace kelvane::asioutil {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// How often an accept held back for room looks again.
constexpr auto kRoomPoll = std::chrono::milliseconds(10);
}  // namespace

boost::system::error_code Listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, int backlog) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(backlog, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

asio::awaitable<std::optional<tcp::socket>> AcceptNext(tcp::acceptor& acceptor, asio::any_io_executor onto,
                                                       asio::steady_timer& pause,
                                                       std::function<void(const boost::system::error_code&)> failed) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock = co_await acceptor.async_accept(onto, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return std::nullopt;
    if (!ec) co_return std::optional<tcp::socket>(std::move(sock));
    if (failed) failed(ec);
    pause.expires_after(kAcceptPause);
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!acceptor.is_open()) co_return std::nullopt;
  }
}

asio::awaitable<bool> WaitForRoom(const ConnLimiter& limiter, tcp::acceptor& acceptor, asio::steady_timer& pause) {
  while (auto wait = limiter.RoomIn(std::chrono::steady_clock::now())) {
    pause.expires_after(std::min<std::chrono::steady_clock::duration>(*wait, kRoomPoll));
    boost::system::error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (!acceptor.is_open()) co_return false;
  }
  co_return acceptor.is_open();
}

asio::awaitable<ConnLimiter::Id> AdmitWhenRoom(ConnLimiter& limiter, tcp::acceptor& acceptor, asio::steady_timer& pause,
                                               std::function<void()> close) {
  for (;;) {
    if (!(co_await WaitForRoom(limiter, acceptor, pause))) co_return 0;
    if (const ConnLimiter::Id id = limiter.Admit(close)) co_return id;
    if (limiter.Full()) co_return 0;
  }
}

}  // namespace kelvane::asioutil
