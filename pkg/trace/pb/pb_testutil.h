// Test helpers of the trace records: bytes from hex text, hex text from
// bytes, and a msgpack writer for hand-built inputs.
//
//   std::string in = Hex("92 97 a0");
//   EXPECT_EQ(ToHex(span.Marshal()), "48 ff ff ...");
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace kelvane::trace::pb::testutil {

// "8c a7 73" (spaces optional) to bytes.
inline std::string Hex(std::string_view hex) {
  std::string out;
  int nibble = -1;
  for (char c : hex) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<char>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

inline std::string ToHex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof(buf), "%02x", c);
    if (!out.empty()) out.push_back(' ');
    out.append(buf);
  }
  return out;
}

// Writes s as a fixstr (shorter than 32 bytes).
inline std::string FixStr(std::string_view s) {
  std::string out(1, static_cast<char>(0xa0 | s.size()));
  out.append(s);
  return out;
}

}  // namespace kelvane::trace::pb::testutil
