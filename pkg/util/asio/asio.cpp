// The non-template code of Boost.Asio, its TLS streams and Boost.Beast, for
// every user of asio.h and ssl.h: one unit, so the libraries' headers are
// read once.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
