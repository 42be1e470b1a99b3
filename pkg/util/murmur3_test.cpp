#include "pkg/util/murmur3.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::util {
namespace {

TEST(Murmur3Test, KnownAnswers) {
  struct Case {
    uint32_t seed;
    uint64_t h1, h2;
    std::string input;
  };
  const Case cases[] = {
      {0, 0x0000000000000000ULL, 0x0000000000000000ULL, ""},
      {0, 0xcbd8a7b341bd9b02ULL, 0x5b1e906a48ae1d19ULL, "hello"},
      {0, 0x342fac623a5ebc8eULL, 0x4cdcbc079642414dULL, "hello, world"},
      {0, 0xb89e5988b737affcULL, 0x664fc2950231b2cbULL, "19 Jan 2038 at 3:14:07 AM"},
      {0, 0xcd99481f9ee902c9ULL, 0x695da1a38987b6e7ULL, "The quick brown fox jumps over the lazy dog."},
      {1, 0x4610abe56eff5cb5ULL, 0x51622daa78f83583ULL, ""},
      {1, 0xa78ddff5adae8d10ULL, 0x128900ef20900135ULL, "hello"},
      {1, 0x8b95f808840725c6ULL, 0x1597ed5422bd493bULL, "hello, world"},
      {1, 0x2a929de9c8f97b2fULL, 0x56a41d99af43a2dbULL, "19 Jan 2038 at 3:14:07 AM"},
      {1, 0xfb3325171f9744daULL, 0xaaf8b92a5f722952ULL, "The quick brown fox jumps over the lazy dog."},
      {42, 0xf02aa77dfa1b8523ULL, 0xd1016610da11cbb9ULL, ""},
      {42, 0xc4b8b3c960af6f08ULL, 0x2334b875b0efbc7aULL, "hello"},
      {42, 0xb91864d797caa956ULL, 0xd5d139a55afe6150ULL, "hello, world"},
      {42, 0xfd8f19ebdc8c6b6aULL, 0xd30fdc310fa08ff9ULL, "19 Jan 2038 at 3:14:07 AM"},
      {42, 0x74f33c659cda5af7ULL, 0x4ec7a891caf316f0ULL, "The quick brown fox jumps over the lazy dog."},
  };
  for (const auto& c : cases) {
    const Murmur3Hash128 got = Murmur3Sum128(c.input, c.seed);
    EXPECT_EQ(got.h1, c.h1) << "seed " << c.seed << " input " << c.input;
    EXPECT_EQ(got.h2, c.h2) << "seed " << c.seed << " input " << c.input;
    EXPECT_EQ(Murmur3Sum64(c.input, c.seed), c.h1);
  }
}

// The algorithm's own self-check: hash the keys {}, {0}, {0,1}, ...,
// {0..254} with seed 256-len, hash the concatenated 128-bit results
// (little-endian) with seed 0; the low 32 bits are 0x6384BA69. This walks
// every tail length and the block loop.
TEST(Murmur3Test, VerificationValueOverEveryLength) {
  std::vector<uint8_t> key(256);
  std::vector<uint8_t> hashes(256 * 16);
  for (int i = 0; i < 256; ++i) {
    key[i] = static_cast<uint8_t>(i);
    const Murmur3Hash128 h = Murmur3Sum128(std::span<const uint8_t>(key.data(), i), 256 - i);
    for (int b = 0; b < 8; ++b) {
      hashes[i * 16 + b] = static_cast<uint8_t>(h.h1 >> (8 * b));
      hashes[i * 16 + 8 + b] = static_cast<uint8_t>(h.h2 >> (8 * b));
    }
  }
  const Murmur3Hash128 final_hash = Murmur3Sum128(std::span<const uint8_t>(hashes), 0);
  EXPECT_EQ(static_cast<uint32_t>(final_hash.h1), 0x6384BA69u);
}

}  // namespace
// Murmur3Sum64 has its own inline path for texts shorter than a block:
// it must agree with the full sum (checked above against the published
// verification value) for every short length and seed.
TEST(Murmur3Test, ShortPathAgreesWithTheFullSum) {
  std::string text;
  for (int len = 0; len < 40; ++len) {
    for (uint32_t seed : {0u, 1u, 0xdeadbeefu}) {
      EXPECT_EQ(Murmur3Sum64(text, seed), Murmur3Sum128(text, seed).h1) << "length " << len << " seed " << seed;
    }
    text.push_back(static_cast<char>(0x80 + len * 7));
  }
}

}  // namespace kelvane::util

namespace kelvane::util {
namespace {

TEST(Murmur3Sum32, PublishedValues) {
  EXPECT_EQ(Murmur3Sum32(""), 0u);
  EXPECT_EQ(Murmur3Sum32("", 1), 0x514e28b7u);
  EXPECT_EQ(Murmur3Sum32("hello"), 0x248bfa47u);
  EXPECT_EQ(Murmur3Sum32("hello, world"), 0x149bbb7fu);
  EXPECT_EQ(Murmur3Sum32("The quick brown fox jumps over the lazy dog"), 0x2e4ff723u);
}

}  // namespace
}  // namespace kelvane::util
