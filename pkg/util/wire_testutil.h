// Test helpers for decoders of protobuf's wire form: fields written by
// hand (for what libprotobuf's writer never writes: merged fields, wrong
// wire types, groups, bad lengths) and random edits of an encoded message.
//
//   std::string span = wiretest::Field(5, "name") + wiretest::VarintField(6, 2);
//   std::mt19937 rng(11);
//   std::string b = wiretest::Mutated(base, rng);
//   std::string frame = wiretest::FromHex("28 b5 2f fd");
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace kelvane::util::wiretest {

// The bytes written as pairs of hex digits, spaces between them skipped.
inline std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

inline std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
inline std::string Tag(uint32_t num, uint32_t type) { return Varint(num << 3 | type); }
// A length-delimited field.
inline std::string Field(uint32_t num, const std::string& bytes) { return Tag(num, 2) + Varint(bytes.size()) + bytes; }
inline std::string VarintField(uint32_t num, uint64_t v) { return Tag(num, 0) + Varint(v); }
inline std::string Fixed64Field(uint32_t num, uint64_t v) {
  std::string out = Tag(num, 1);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// `base` with one to three random edits: a byte replaced, a bit flipped,
// up to four bytes cut out, a byte put in.
inline std::string Mutated(const std::string& base, std::mt19937& rng) {
  std::string b = base;
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits && !b.empty(); ++e) {
    const size_t at = rng() % b.size();
    switch (rng() % 4) {
      case 0: b[at] = static_cast<char>(rng()); break;
      case 1: b[at] = static_cast<char>(b[at] ^ (1 << (rng() % 8))); break;
      case 2: b.erase(at, 1 + rng() % 4); break;
      default: b.insert(at, 1, static_cast<char>(rng())); break;
    }
  }
  return b;
}

}  // namespace kelvane::util::wiretest
