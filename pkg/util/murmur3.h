// MurmurHash3, x64 128-bit variant (and the x86 32-bit one), with a 32-bit seed. Blocks are read
// little-endian whatever the host, so sums are the same on every machine.
//
//   auto [h1, h2] = util::Murmur3Sum128("hello");        // seed 0
//   uint64_t h = util::Murmur3Sum64("hello", 42);         // h1 of the 128-bit sum
//   uint32_t w = util::Murmur3Sum32("hello");             // x86 32-bit: 0x248bfa47
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace kelvane::util {

struct Murmur3Hash128 {
  uint64_t h1 = 0;
  uint64_t h2 = 0;
  friend bool operator==(const Murmur3Hash128&, const Murmur3Hash128&) = default;
};

Murmur3Hash128 Murmur3Sum128(std::string_view data, uint32_t seed = 0);
// The x86 32-bit variant.
uint32_t Murmur3Sum32(std::string_view data, uint32_t seed = 0);
inline Murmur3Hash128 Murmur3Sum128(std::span<const uint8_t> data, uint32_t seed = 0) {
  return Murmur3Sum128(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), seed);
}

namespace murmur3_detail {

inline uint64_t Load64LE(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline uint32_t Load32LE(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

// The n bytes (1 to 8) at p as a little-endian number, read with loads
// that may overlap but never pass the end.
inline uint64_t LoadUpTo8LE(const unsigned char* p, size_t n) {
  if (n == 8) return Load64LE(p);
  if (n >= 4) {
    // The shared bytes of the two loads land on the same positions, so
    // OR-ing keeps them right.
    const uint64_t lo = Load32LE(p);
    const uint64_t hi = Load32LE(p + n - 4);
    return lo | (hi << (8 * (n - 4)));
  }
  // 1 to 3 bytes: first, middle and last (some may coincide).
  return static_cast<uint64_t>(p[0]) | (static_cast<uint64_t>(p[n / 2]) << (8 * (n / 2))) |
         (static_cast<uint64_t>(p[n - 1]) << (8 * (n - 1)));
}

inline uint64_t FMix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

inline constexpr uint64_t kC1 = 0x87c37b91114253d5ULL;
inline constexpr uint64_t kC2 = 0x4cf5ad432745937fULL;

// The tail step (the last `rest` < 16 bytes at `tail`) and the
// finalisation of the 128-bit sum of a text of `len` bytes, from the state
// after its whole blocks. Inline, so that a loop hashing many short texts
// (tags) overlaps their multiplications.
inline Murmur3Hash128 Finish(uint64_t h1, uint64_t h2, const unsigned char* tail, size_t rest, size_t len) {
  uint64_t k1 = 0;
  uint64_t k2 = 0;
  // Bytes 8..14 of the tail go to k2, bytes 0..7 to k1, little-endian.
  if (rest >= 8) {
    k1 = Load64LE(tail);
    if (rest > 8) k2 = LoadUpTo8LE(tail + 8, rest - 8);
  } else if (rest > 0) {
    k1 = LoadUpTo8LE(tail, rest);
  }
  if (rest > 8) {
    k2 *= kC2;
    k2 = std::rotl(k2, 33);
    k2 *= kC1;
    h2 ^= k2;
  }
  if (rest > 0) {
    k1 *= kC1;
    k1 = std::rotl(k1, 31);
    k1 *= kC2;
    h1 ^= k1;
  }
  h1 ^= static_cast<uint64_t>(len);
  h2 ^= static_cast<uint64_t>(len);
  h1 += h2;
  h2 += h1;
  h1 = FMix64(h1);
  h2 = FMix64(h2);
  h1 += h2;
  h2 += h1;
  return {h1, h2};
}

// The sum of a text shorter than one block.
inline Murmur3Hash128 Short128(std::string_view data, uint32_t seed) {
  return Finish(seed, seed, reinterpret_cast<const unsigned char*>(data.data()), data.size(), data.size());
}

}  // namespace murmur3_detail

// The first half (h1) of the 128-bit sum.
inline uint64_t Murmur3Sum64(std::string_view data, uint32_t seed = 0) {
  if (data.size() < 16) return murmur3_detail::Short128(data, seed).h1;
  return Murmur3Sum128(data, seed).h1;
}

}  // namespace kelvane::util
