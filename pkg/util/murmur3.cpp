/*
 * Hashes a text block by block, 16 bytes at a time for the 128-bit sum and 4 for the 32-bit one,
 * then mixes in the leftover bytes and the length. The 128-bit sum leaves that last step to the
 * header's Finish, shared with the short-text path.
 */
#include "pkg/util/murmur3.h"

#include <bit>
#include <cstring>

namespace kelvane::util {
using murmur3_detail::kC1;
using murmur3_detail::kC2;
using murmur3_detail::Load64LE;

Murmur3Hash128 Murmur3Sum128(std::string_view data, uint32_t seed) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t len = data.size();
  const size_t nblocks = len / 16;

  uint64_t h1 = seed;
  uint64_t h2 = seed;

  for (size_t i = 0; i < nblocks; ++i) {
    uint64_t k1 = Load64LE(p + i * 16);
    uint64_t k2 = Load64LE(p + i * 16 + 8);

    k1 *= kC1;
    k1 = std::rotl(k1, 31);
    k1 *= kC2;
    h1 ^= k1;
    h1 = std::rotl(h1, 27);
    h1 += h2;
    h1 = h1 * 5 + 0x52dce729;

    k2 *= kC2;
    k2 = std::rotl(k2, 33);
    k2 *= kC1;
    h2 ^= k2;
    h2 = std::rotl(h2, 31);
    // h1 already holds this block's k1 here, so swapping the two halves changes the sum.
    h2 += h1;
    h2 = h2 * 5 + 0x38495ab5;
  }

  return murmur3_detail::Finish(h1, h2, p + nblocks * 16, len & 15, len);
}

uint32_t Murmur3Sum32(std::string_view data, uint32_t seed) {
  constexpr uint32_t c1 = 0xcc9e2d51;
  constexpr uint32_t c2 = 0x1b873593;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t len = data.size();
  uint32_t h = seed;
  const size_t nblocks = len / 4;
  for (size_t i = 0; i < nblocks; ++i) {
    uint32_t k = murmur3_detail::Load32LE(p + 4 * i);
    k *= c1;
    k = std::rotl(k, 15);
    k *= c2;
    h ^= k;
    h = std::rotl(h, 13);
    h = h * 5 + 0xe6546b64;
  }
  const unsigned char* tail = p + 4 * nblocks;
  uint32_t k = 0;
  // A 7-byte text leaves 3 bytes: tail[2], tail[1] and tail[0] enter k at bits 16, 8 and 0, and
  // only the last case mixes k into h.
  switch (len & 3) {
    case 3:
      k ^= static_cast<uint32_t>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k ^= static_cast<uint32_t>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= c1;
      k = std::rotl(k, 15);
      k *= c2;
      h ^= k;
  }
  // Zero tail bytes leave k at 0, so only the length tells an empty text from a single zero byte.
  h ^= static_cast<uint32_t>(len);
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

}  // namespace kelvane::util
