#include "pkg/util/murmur3.h"

#include <bit>
#include <cstring>

namespace kelvane::util {
using murmur3_detail::FMix64;
using murmur3_detail::kC1;
using murmur3_detail::kC2;
using murmur3_detail::Load64LE;
using murmur3_detail::LoadUpTo8LE;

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
    h2 += h1;
    h2 = h2 * 5 + 0x38495ab5;
  }

  const unsigned char* tail = p + nblocks * 16;
  const size_t rest = len & 15;
  uint64_t k1 = 0;
  uint64_t k2 = 0;
  // Bytes 8..14 of the tail go to k2, bytes 0..7 to k1, little-endian. The
  // tail is read with a few loads that may overlap, never past its end.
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

}  // namespace kelvane::util
