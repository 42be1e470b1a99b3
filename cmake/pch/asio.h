// Boost.Asio and Beast as pkg/util/asio/asio.h includes them, compiled once
// on top of std.h for the targets whose files include pkg/util/asio/ (with
// the definitions linking kelvane::util_asio gives them).
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
