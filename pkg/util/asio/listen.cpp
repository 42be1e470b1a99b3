#include "pkg/util/asio/listen.h"

#include "pkg/util/asio/cloexec.h"

namespace kelvane::asioutil {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

boost::system::error_code Listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, int backlog) {
  // Close-on-exec from the start: no child started meanwhile holds the port.
  boost::system::error_code ec = OpenCloseOnExec(acceptor, endpoint.protocol());
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(backlog, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace kelvane::asioutil
