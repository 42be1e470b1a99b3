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
    h2 += h1;
    h2 = h2 * 5 + 0x38495ab5;
  }

  return murmur3_detail::Finish(h1, h2, p + nblocks * 16, len & 15, len);
}

}  // namespace kelvane::util
