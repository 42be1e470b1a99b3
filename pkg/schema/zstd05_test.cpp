// The 0.5 frame writer against libzstd's reader of that generation: every
// frame is read back whole into a buffer of exactly the content's size and
// streamed through small buffers, and both must give the input back.
#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <string>

#include "pkg/schema/zstd.h"
#include "pkg/util/wire_testutil.h"

namespace kelvane::schema {
namespace {

using kelvane::util::wiretest::FromHex;

// One call into a buffer of exactly the expected size: the reader's checks
// against the end of its output hold at the end of the frame.
std::string ReadWhole(const std::string& frame, size_t size) {
  std::string out(size, '\0');
  const size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) return std::string("error: ") + ZSTD_getErrorName(n);
  out.resize(n);
  return out;
}

// Streams the frame in pieces of `piece` bytes through an output buffer of
// the same size, as `zstd -dc` does with its own buffers. The first piece
// holds the frame header at least: the reader tells the frame's generation
// from its first five bytes.
std::string ReadStreaming(const std::string& frame, size_t piece) {
  ZSTD_DStream* ds = ZSTD_createDStream();
  ZSTD_initDStream(ds);
  std::string out, buf(piece, '\0');
  ZSTD_inBuffer in{frame.data(), 0, 0};
  for (;;) {
    in.size = std::min(frame.size(), std::max<size_t>(in.size + piece, 5));
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    const size_t r = ZSTD_decompressStream(ds, &o, &in);
    if (ZSTD_isError(r)) {
      out = std::string("error: ") + ZSTD_getErrorName(r);
      break;
    }
    out.append(buf.data(), o.pos);
    if (r == 0) break;
    if (in.size == frame.size() && in.pos == in.size && o.pos == 0) {
      out = "error: truncated";
      break;
    }
  }
  ZSTD_freeDStream(ds);
  return out;
}

std::string Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Lines of a log: words from a small vocabulary, counters, timestamps.
std::string Text(size_t n, uint32_t seed) {
  static const char* kWords[] = {"pod",         "namespace", "default", "running", "container",
                                 "kube-system", "ready",     "restart", "image",   "registry.example/app",
                                 "node",        "10.0.",     "true",    "false"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += "2024-03-01T10:" + std::to_string(rng() % 60) + ":" + std::to_string(rng() % 60) + "Z ";
    for (int w = 0; w < 6; ++w)
      s += std::string(kWords[rng() % 14]) + (rng() % 3 ? " " : "=") + std::to_string(rng() % 300);
    s += '\n';
  }
  s.resize(n);
  return s;
}

// Records of the process message's shape: varints, lengths and short
// strings, each byte value present (so the literal table is not nibbles).
std::string Records(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += '\x0a';
    s += static_cast<char>(0x80 | (rng() & 0x7F));
    s += '\x01';
    s += "/usr/lib/jvm/bin/java --option=" + std::to_string(rng() % 100000);
    for (int k = 0; k < 6; ++k) s += static_cast<char>(rng());
    s += '\x10';
    s += std::string(rng() % 5, '\0');
  }
  s.resize(n);
  return s;
}

TEST(Zstd05Frame, LibzstdReadsEveryShapeBack) {
  struct Case {
    const char* name;
    std::string data;
  };
  std::string everyByte;
  for (int i = 0; i < 20000; ++i) everyByte += static_cast<char>((i * 7) % 256);
  std::string bigRepeat = Text(70000, 5);
  while (bigRepeat.size() < 3000000)
    bigRepeat += bigRepeat.substr(0, 70000) + Text(900, static_cast<uint32_t>(bigRepeat.size()));
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"short", "hello, hello, hello, hello"},
      {"eleven bytes repeated", std::string(11, 'z')},
      {"run over blocks", std::string(300000, 'a')},
      {"runs of two bytes",
       [] {
         std::string s;
         for (int i = 0; i < 5000; ++i) s += std::string(1 + i % 37, i % 2 ? 'a' : 'b');
         return s;
       }()},
      {"random 1", Random(1, 1)},
      {"random 1 KiB", Random(1024, 2)},
      {"random block less one", Random(kZstd05MaxBlock - 1, 3)},
      {"random block", Random(kZstd05MaxBlock, 4)},
      {"random block and one", Random(kZstd05MaxBlock + 1, 5)},
      {"text 100 bytes", Text(100, 6)},
      {"text 1023 bytes", Text(1023, 7)},
      {"text 1024 bytes", Text(1024, 8)},
      {"text 3 MB", Text(3000000, 9)},
      {"every byte value", everyByte},
      {"records", Records(400000, 10)},
      {"repeats further than the window", bigRepeat},
      {"text then random", Text(200000, 11) + Random(200000, 12) + Text(200000, 11)},
      {"four-byte words (a sequence every four bytes)",
       [] {
         const std::string words = Random(64, 15);
         std::mt19937 rng(16);
         std::string s;
         while (s.size() < 400000) s += words.substr(4 * (rng() % 16), 4);
         return s;
       }()},
      {"a repeat past the window", Random(20000, 13) + std::string(1100000, '\0') + Random(20000, 13)},
  };
  for (const Case& c : cases) {
    const std::string frame = Zstd05Frame(c.data);
    EXPECT_EQ(frame.substr(0, 4), FromHex("25 b5 2f fd")) << c.name;
    EXPECT_EQ(ReadWhole(frame, c.data.size()), c.data) << c.name;
    EXPECT_EQ(ReadStreaming(frame, 4096), c.data) << c.name;
    // Never more than the stored form: block headers and the frame's eight bytes.
    const size_t blocks = (c.data.size() + kZstd05MaxBlock - 1) / kZstd05MaxBlock;
    EXPECT_LE(frame.size(), 8 + 3 * blocks + c.data.size()) << c.name;
  }
}

// A match reaches back 1 MiB less a block: the reader, streaming, keeps a
// window-sized buffer that it starts over when a block no longer fits.
TEST(Zstd05Frame, FarMatches) {
  const std::string r = Random(20000, 14);
  for (size_t gap : {size_t{50000}, size_t{880000}}) {
    const std::string data = std::string(200000, '\0') + r + std::string(gap, '\0') + r + std::string(100000, '\0');
    const std::string frame = Zstd05Frame(data);
    EXPECT_LT(frame.size(), r.size() + 2000) << gap;
    EXPECT_EQ(ReadStreaming(frame, 4096), data) << gap;
    EXPECT_EQ(ReadWhole(frame, data.size()), data) << gap;
  }
}

TEST(Zstd05Frame, Layout) {
  // No blocks; then an input too small to gain: one raw block.
  EXPECT_EQ(Zstd05Frame(""), FromHex("25 b5 2f fd 06 c0 00 00"));
  EXPECT_EQ(Zstd05Frame("ab"), FromHex("25 b5 2f fd 06 40 00 02 61 62 c0 00 00"));
  // The window grows with the input, to 1 MiB.
  EXPECT_EQ(Zstd05Frame(Text(300000, 1))[4], 0x08);
  EXPECT_EQ(Zstd05Frame(Text(3000000, 1))[4], 0x09);
  // An incompressible block is stored as it came.
  const std::string r = Random(kZstd05MaxBlock, 2);
  const std::string f = Zstd05Frame(r);
  EXPECT_EQ(f.substr(5, 3), FromHex("42 00 00"));
  EXPECT_EQ(f.substr(8, r.size()), r);
  // Appending keeps what the buffer held.
  std::string out = "head";
  AppendZstd05Frame(out, "ab");
  EXPECT_EQ(out, "head" + Zstd05Frame("ab"));
}

// Level-5 matching and entropy coding: within a tenth of libzstd's own
// current-format frame at level 5 on data like the payloads.
TEST(Zstd05Frame, CompressesLikeLevel5) {
  for (const std::string& data : {Text(500000, 21), Records(500000, 22), Text(20000, 23)}) {
    const std::string ours = Zstd05Frame(data);
    std::string theirs(ZSTD_compressBound(data.size()), '\0');
    theirs.resize(ZSTD_compress(theirs.data(), theirs.size(), data.data(), data.size(), 5));
    EXPECT_LT(ours.size(), theirs.size() * 11 / 10) << data.size();
    EXPECT_LT(ours.size(), data.size() / 2);
  }
}

// Inputs of every size to 3,000 bytes and random shapes: small blocks take
// the edge paths (one or four literal streams, stored and single-symbol
// tables, the repeat offsets).
TEST(Zstd05Frame, ManySmallInputs) {
  std::mt19937 rng(77);
  for (size_t n = 0; n < 3000; n += 1 + n / 50) {
    std::string s;
    const int alphabet = 1 + static_cast<int>(rng() % 256);
    while (s.size() < n) {
      if (rng() % 3 == 0 && !s.empty()) {
        const size_t off = 1 + rng() % s.size();
        const size_t len = 1 + rng() % 30;
        const size_t from = s.size() - off;
        for (size_t i = 0; i < len; ++i) s += s[from + i];
      } else {
        s += static_cast<char>(rng() % alphabet);
      }
    }
    s.resize(n);
    const std::string frame = Zstd05Frame(s);
    ASSERT_EQ(ReadWhole(frame, n), s) << n;
    ASSERT_EQ(ReadStreaming(frame, 1 + n % 97), s) << n;
  }
}

}  // namespace
}  // namespace kelvane::schema
