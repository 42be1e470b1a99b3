// Boost.Asio and Boost.Beast for the tree's network servers and clients,
// compiled once: the libraries' own (non-template) code lives in this
// package's units instead of being compiled again in every unit that uses
// them, so a new user pays only for the templates it instantiates.
//
// A new user (an HTTP server or client on Asio/Beast) links the package
// privately and includes this header in place of the Boost headers:
//
//   # CMakeLists.txt
//   kelvane_package(NAME trace_api ... PRIVATE_DEPS kelvane::util_asio)
//
//   // receiver.cpp
//   #include "pkg/util/asio/asio.h"       // Asio, Beast core and HTTP
//   #include "pkg/util/asio/ssl.h"        // and TLS streams, when needed
//   namespace asio = boost::asio;
//
// Linking the package sets BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION for the linking target's own units; a unit
// that included the Boost headers without them would compile the libraries'
// code again, which the check below refuses. Keep the include in .cpp files:
// these headers cost seconds per unit.
#pragma once

#if !defined(BOOST_ASIO_SEPARATE_COMPILATION) || !defined(BOOST_BEAST_SEPARATE_COMPILATION)
#error "pkg/util/asio/asio.h: link kelvane::util_asio to the target that includes it"
#endif

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
