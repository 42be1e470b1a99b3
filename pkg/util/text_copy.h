// Copies of short texts without a call: the keys and values of trace
// records are mostly under 32 bytes, where a call to memcpy costs more
// than the copy.
//
//   char* p = out;
//   p = util::CopyText(p, "urn:");
//   p = util::CopyText(p, name);
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace kelvane::util {

// Copies s to p and returns the byte after it. Up to 32 bytes in
// overlapping words; the bytes read and written are s's and their copy's
// only.
inline char* CopyText(char* p, std::string_view s) {
  const char* src = s.data();
  const size_t n = s.size();
  uint64_t a, b;
  if (n <= 16) {
    if (n >= 8) {
      std::memcpy(&a, src, 8);
      std::memcpy(&b, src + n - 8, 8);
      std::memcpy(p, &a, 8);
      std::memcpy(p + n - 8, &b, 8);
    } else if (n >= 4) {
      uint32_t x, y;
      std::memcpy(&x, src, 4);
      std::memcpy(&y, src + n - 4, 4);
      std::memcpy(p, &x, 4);
      std::memcpy(p + n - 4, &y, 4);
    } else if (n > 0) {
      p[0] = src[0];
      p[n / 2] = src[n / 2];
      p[n - 1] = src[n - 1];
    }
    return p + n;
  }
  if (n <= 32) {
    uint64_t c, d;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + 8, 8);
    std::memcpy(&c, src + n - 16, 8);
    std::memcpy(&d, src + n - 8, 8);
    std::memcpy(p, &a, 8);
    std::memcpy(p + 8, &b, 8);
    std::memcpy(p + n - 16, &c, 8);
    std::memcpy(p + n - 8, &d, 8);
    return p + n;
  }
  std::memcpy(p, src, n);
  return p + n;
}

}  // namespace kelvane::util
