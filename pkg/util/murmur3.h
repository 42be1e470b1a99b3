// MurmurHash3, x64 128-bit variant, with a 32-bit seed. Blocks are read
// little-endian whatever the host, so sums are the same on every machine.
//
//   auto [h1, h2] = util::Murmur3Sum128("hello");        // seed 0
//   uint64_t h = util::Murmur3Sum64("hello", 42);         // h1 of the 128-bit sum
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kelvane::util {

struct Murmur3Hash128 {
  uint64_t h1 = 0;
  uint64_t h2 = 0;
  friend bool operator==(const Murmur3Hash128&, const Murmur3Hash128&) = default;
};

Murmur3Hash128 Murmur3Sum128(std::string_view data, uint32_t seed = 0);
inline Murmur3Hash128 Murmur3Sum128(std::span<const uint8_t> data, uint32_t seed = 0) {
  return Murmur3Sum128(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), seed);
}

// The first half (h1) of the 128-bit sum.
inline uint64_t Murmur3Sum64(std::string_view data, uint32_t seed = 0) {
  return Murmur3Sum128(data, seed).h1;
}

}  // namespace kelvane::util
