// The JSON reader, compiled once on top of std.h (or std.h and test.h) for
// the targets whose files include it; see cmake/Kelvane.cmake for why it is
// not in every target's header.
#pragma once

#include <nlohmann/json.hpp>
