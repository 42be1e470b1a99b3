// The test that decides whether a text may serve as the agent's host name.
//
//   if (auto err = validate::ValidHostname(name)) { ... err.message() ... }
#pragma once

#include <cstddef>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::validate {

// The longest host name accepted, in bytes.
inline constexpr size_t kMaxLength = 255;

// No error when `name` is a valid host name; otherwise the reason:
// "hostname is empty", "%s is a local hostname", "name exceeded the
// maximum length of %d characters" or "%s is not RFC1123 compliant" (the
// last two are also logged at error level).
util::Error ValidHostname(std::string_view name);

}  // namespace kelvane::validate
