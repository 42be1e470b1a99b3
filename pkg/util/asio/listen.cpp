#include "pkg/util/asio/listen.h"

#include <chrono>

namespace kelvane::asioutil {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
}  // namespace

boost::system::error_code Listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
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

}  // namespace kelvane::asioutil
