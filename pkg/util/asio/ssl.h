// TLS over Boost.Asio and Boost.Beast streams, with the libraries' own code
// compiled once in this package (see asio.h).
//
//   #include "pkg/util/asio/ssl.h"
//   boost::asio::ssl::context tls(boost::asio::ssl::context::tls_server);
//   boost::beast::ssl_stream<boost::beast::tcp_stream> stream(std::move(socket), tls);
#pragma once

#include "pkg/util/asio/asio.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
