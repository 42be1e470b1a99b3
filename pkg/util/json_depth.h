// The nesting bound of JSON texts from outside, checked before the text is
// parsed: a walk over a parsed document (our own converters, a copy, a
// dump) recurses once per level, so a body of a few hundred kilobytes of
// "[" would otherwise end the process on its stack.
//
//   if (util::Error err = util::CheckJSONDepth(body)) return Bad(err.message());
//   auto doc = nlohmann::json::parse(body, nullptr, false);
//
// Arrays and objects count one level each; brackets inside strings do not.
// The scan reads each byte once and allocates nothing, so it costs a small
// part of the parse that follows.
#pragma once

#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::util {

// Deepest nesting taken from outside, the same as libprotobuf's.
inline constexpr int kMaxJSONDepth = 100;

// Whether arrays and objects in `text` nest deeper than `maxDepth`.
bool JSONNestedDeeper(std::string_view text, int maxDepth = kMaxJSONDepth);

// An error "JSON nested deeper than N levels" when they do.
Error CheckJSONDepth(std::string_view text, int maxDepth = kMaxJSONDepth);

}  // namespace kelvane::util
