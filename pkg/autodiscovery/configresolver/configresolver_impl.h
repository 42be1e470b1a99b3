// Internals of template variable resolution, for the package and its tests.
//
//   auto out = configresolver::PlaceValue("host: %%host%%\n", 6, 14, "10.0.0.1");
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::configresolver {

// `text` with [begin, end) replaced by `value` as the YAML around it
// allows: escaped inside double or single quotes; refused in a plain
// scalar, comment or block when it holds a line break, and in a plain
// scalar when it holds ": " or " #", ends in ":", starts the scalar with
// an indicator, or (inside a flow collection) holds one of ",[]{}".
[[nodiscard]] std::expected<std::string, util::Error> PlaceValue(std::string_view text, size_t begin, size_t end,
                                                                 std::string_view value);

}  // namespace kelvane::configresolver
