/*
 * Compresses inputs of different sizes and shapes, checks the header and the size bound, and reads
 * the result back with zlib's own decoder. The bound formula is tested apart, against numbers
 * worked out by hand and against zlib's function.
 */
#include "pkg/util/compression/compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace kelvane::compression {
namespace {

// `size` must be at least the original length: the buffer does not grow, and uncompress fails when
// it is too small.
std::string Inflate(const std::string& z, size_t size) {
  std::string out(size, '\0');
  uLongf len = size;
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(z.data()), z.size()),
            Z_OK);
  out.resize(len);
  return out;
}

TEST(CompressTest, ZlibFormatRoundTrips) {
  // The fixed seed gives the same bytes on every run.
  std::mt19937 rng(7);
  std::string random(100000, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  const std::string inputs[] = {"", "a", std::string(1 << 20, 'x'), R"({"series":[{"metric":"m","points":[[1,2]]}]})",
                                random};
  for (const auto& in : inputs) {
    auto z = Compress(in);
    ASSERT_TRUE(z.has_value()) << z.error().message();
    // RFC 1950 header: deflate with a 32K window, default level, no dictionary.
    ASSERT_GE(z->size(), 6u);
    EXPECT_EQ(static_cast<uint8_t>((*z)[0]), 0x78);
    // Read as one number the two bytes are 0x789c = 30876 = 31 * 996; a zlib header must be a
    // multiple of 31.
    EXPECT_EQ(static_cast<uint8_t>((*z)[1]), 0x9c);
    EXPECT_LE(z->size(), CompressBound(in.size()));
    EXPECT_EQ(Inflate(*z, in.size()), in);
  }
  // Incompressible data stays within the bound, repetitive data shrinks.
  EXPECT_LT(Compress(std::string(1 << 20, 'x'))->size(), 2000u);
}

TEST(CompressBoundTest, Formula) {
  EXPECT_EQ(CompressBound(0), 13u);
  // 4095 >> 12 is still 0; from 4096 on that term adds 1.
  EXPECT_EQ(CompressBound(4095), 4095u + 13);
  EXPECT_EQ(CompressBound(4096), 4096u + 1 + 13);
  EXPECT_EQ(CompressBound(16384), 16384u + 4 + 1 + 13);
  // The smallest size at which all three shifts count: 8192, 2048 and 1.
  EXPECT_EQ(CompressBound(size_t{1} << 25), (size_t{1} << 25) + 8192 + 2048 + 1 + 13);
  for (size_t n : {size_t{0}, size_t{1}, size_t{1000}, size_t{1} << 20, size_t{123456789}}) {
    EXPECT_EQ(CompressBound(n), compressBound(n)) << n;  // zlib's own bound
  }
}

}  // namespace
}  // namespace kelvane::compression
