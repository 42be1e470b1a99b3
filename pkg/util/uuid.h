// Random (version 4) UUIDs in their 36-character text form: lower-case
// hexadecimal digits and hyphens, 8-4-4-4-12.
//
//   std::string id = util::NewRandomUUID();   // "3f2b8c1e-9a4d-4f6e-b1c2-7d8e9f0a1b2c"
//
// The bits come from the kernel's random source; should it ever fail, from
// a generator seeded once from the clock and the process, so a UUID is
// always made.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::util {

std::string NewRandomUUID();

// True for the 36-character form of a version 4, variant 1 UUID.
bool IsRandomUUID(std::string_view text);

}  // namespace kelvane::util
