/*
 * Proves the block finder by using its answer: a compressed stream is edited at the positions
 * found, extended with one more block and inflated again. LibdeflateRaw and ZlibRaw produce raw
 * streams from the inputs of Contents, Continued does the editing, and the inflated bytes must
 * equal the input. A second test feeds truncated, extended, unfinished and random streams, which
 * the finder must refuse or at least survive.
 */
#include "pkg/serializer/stream/deflate_blocks.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "pkg/util/compression/compression_testutil.h"

namespace kelvane::stream {
namespace {

using compression::testutil::Inflate;

std::string LibdeflateRaw(const std::string& data, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  std::string out(libdeflate_deflate_compress_bound(c, data.size()), '\0');
  // The bound leaves room for the worst case, so the call does not return 0 for lack of space; the
  // string is then cut to the bytes written.
  out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// zlib's raw deflate; `flushEvery` > 0 adds a full flush (an empty stored
// block) after every that many bytes; `last` ends it (Z_FINISH, or
// Z_SYNC_FLUSH for a part without a final block).
std::string ZlibRaw(const std::string& data, int level, int strategy, size_t flushEvery = 0, int last = Z_FINISH) {
  z_stream z{};
  // Negative window bits ask zlib for raw deflate, without header or checksum, which is the form
  // FindLastBlock reads.
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy);
  // deflateBound does not count repeated flushes, so each gets 8 extra bytes: 100000 bytes flushed
  // every 7777 add 12 * 8 = 96.
  std::string out(deflateBound(&z, data.size()) + 64 + (flushEvery ? data.size() / flushEvery * 8 : 0), '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  size_t at = 0;
  // The body runs once even for empty data, so an empty input still gets its ending.
  do {
    const size_t n = flushEvery ? std::min(flushEvery, data.size() - at) : data.size() - at;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
    z.avail_in = static_cast<uInt>(n);
    at += n;
    // at has already moved past this chunk, so the chunk that reaches the end gets the closing
    // flush instead of a full one.
    deflate(&z, at == data.size() ? last : Z_FULL_FLUSH);
  } while (at < data.size());
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// The stream with the found last block made non-final and an empty final
// block of fixed codes written right where the stream ended, as a zlib
// body of `data`: it inflates to `data` only when both findings are right.
std::string Continued(std::string seg, const LastBlock& last, const std::string& data) {
  // A headerBit of 35 is bit 3 of byte 4.
  seg[last.headerBit / 8] &= static_cast<char>(~(1u << (last.headerBit % 8)));
  size_t bit = seg.size() * 8 - static_cast<size_t>(last.unusedBits);
  // With 3 unused bits the mask is 31 and keeps the low five; with 0 it is 255 and keeps the byte
  // whole. The new block is ORed in, so leftover ones would corrupt it.
  seg.back() &= static_cast<char>((1u << (8 - last.unusedBits)) - 1);
  // final bit 1, type 01, then the 7-bit end-of-block code 0000000.
  for (int k = 0; k < 10; ++k, ++bit) {
    if (bit / 8 >= seg.size()) seg.push_back('\0');
    if (k < 2) seg[bit / 8] |= static_cast<char>(1u << (bit % 8));
  }
  // The inner call yields the checksum's starting value; the zlib trailer stores the result high
  // byte first.
  const uLong adler = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()),
                              static_cast<uInt>(data.size()));
  std::string body = "\x78\x9c" + seg;
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<char>((adler >> shift) & 0xff));
  return body;
}

// The seed is fixed, so each run sees the same inputs. The mixed entry alternates text that
// compresses well with random bytes that do not, to vary the blocks within one stream.
std::vector<std::pair<std::string, std::string>> Contents() {
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  std::string json, bytes, runs, mixed;
  for (int i = 0; i < 3000; ++i) {
    json += R"({"metric":"kubernetes_state.pod.ready","tags":["pod_name:web)" + std::to_string(next() % 300) +
            R"(","kube_namespace:ns-)" + std::to_string(i % 20) + R"("]},)";
  }
  for (int i = 0; i < 100000; ++i) bytes.push_back(static_cast<char>(next()));
  runs.assign(100000, 'z');
  for (int i = 0; i < 40; ++i) mixed += (i % 2 ? bytes.substr(i * 1000, 5000) : json.substr(i * 7000, 9000));
  return {{"json", json}, {"bytes", bytes}, {"runs", runs}, {"mixed", mixed}, {"one byte", "a"}, {"empty", ""}};
}

TEST(FindLastBlockTest, EveryCompressorsLastBlockIsFound) {
  const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> compressors{
      {"libdeflate 1", [](const std::string& d) { return LibdeflateRaw(d, 1); }},
      {"libdeflate 6", [](const std::string& d) { return LibdeflateRaw(d, 6); }},
      {"libdeflate 12", [](const std::string& d) { return LibdeflateRaw(d, 12); }},
      {"zlib stored", [](const std::string& d) { return ZlibRaw(d, 0, Z_DEFAULT_STRATEGY); }},
      {"zlib 6", [](const std::string& d) { return ZlibRaw(d, 6, Z_DEFAULT_STRATEGY); }},
      {"zlib fixed", [](const std::string& d) { return ZlibRaw(d, 6, Z_FIXED); }},
      {"zlib huffman", [](const std::string& d) { return ZlibRaw(d, 6, Z_HUFFMAN_ONLY); }},
      {"zlib rle", [](const std::string& d) { return ZlibRaw(d, 9, Z_RLE); }},
      {"zlib flushed", [](const std::string& d) { return ZlibRaw(d, 6, Z_DEFAULT_STRATEGY, 7777); }},
  };
  for (const auto& [cname, compress] : compressors) {
    for (const auto& [dname, data] : Contents()) {
      SCOPED_TRACE(cname + " / " + dname);
      const std::string seg = compress(data);
      auto last = FindLastBlock(seg);
      ASSERT_TRUE(last);
      EXPECT_TRUE(Inflate(Continued(seg, *last, data)) == data);
    }
  }
}

TEST(FindLastBlockTest, AnythingButOneCompleteStreamIsRefused) {
  const std::string json = Contents()[0].second;
  const std::string seg = LibdeflateRaw(json, 6);
  EXPECT_FALSE(FindLastBlock(""));
  EXPECT_FALSE(FindLastBlock(seg.substr(0, seg.size() - 1)));
  EXPECT_FALSE(FindLastBlock(seg.substr(0, seg.size() / 2)));
  // A whole extra byte is not the same as unused bits within the last byte, and is refused even
  // when zero.
  EXPECT_FALSE(FindLastBlock(seg + '\0'));
  EXPECT_FALSE(FindLastBlock(std::string("\x07", 1)));  // block type 3
  // A sync-flushed part has no final block.
  const std::string part = ZlibRaw(json, 6, Z_DEFAULT_STRATEGY, 0, Z_SYNC_FLUSH);
  EXPECT_FALSE(FindLastBlock(part));
  // Random bytes end without a hang or a crash, almost always refused.
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 500; ++i) {
    std::string junk;
    for (int k = 0; k < 1 + i % 300; ++k) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      junk.push_back(static_cast<char>(x));
    }
    (void)FindLastBlock(junk);
    std::string edited = seg;
    // Flips one bit of a valid stream. The result is ignored because a changed literal, for
    // example, can leave a stream that is still complete.
    edited[x % edited.size()] ^= static_cast<char>(1u << (x >> 40) % 8);
    (void)FindLastBlock(edited);
  }
}

}  // namespace
}  // namespace kelvane::stream
