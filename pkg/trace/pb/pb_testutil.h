// Test helpers of the trace records: bytes from hex text, hex text from
// bytes, a msgpack writer for hand-built inputs, and randomly damaged
// copies of good input.
//
//   std::string in = Hex("92 97 a0");
//   EXPECT_EQ(ToHex(span.Marshal()), "48 ff ff ...");
//   std::string bad = Damaged(good, rng);
#pragma once

#include <cstdio>
#include <random>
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

// `good` with one to three random edits: a byte changed, a few bytes
// taken out, or the rest cut off (never down to nothing).
inline std::string Damaged(const std::string& good, std::mt19937& rng) {
  std::string in = good;
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits; ++e) {
    const size_t at = rng() % in.size();
    switch (rng() % 3) {
      case 0:
        in[at] = static_cast<char>(rng());
        break;
      case 1:
        in.erase(at, 1 + rng() % 4);
        break;
      default:
        in.resize(at);
    }
    if (in.empty()) in = good.substr(0, 1);
  }
  return in;
}

}  // namespace kelvane::trace::pb::testutil
