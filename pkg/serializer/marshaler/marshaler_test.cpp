/*
 * Pins down the exact text JsonStream produces for floats, strings and integers, its sticky error,
 * and the starting state of the scratch buffers. The string tests compare the block-wise code with
 * a simple byte-by-byte reference, since mistakes there would show only at certain lengths and
 * offsets. WritePlainString is run on the same inputs as String, so the two can't drift apart.
 */
#include "pkg/serializer/marshaler/marshaler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace kelvane::marshaler {
namespace {

// The cases sit on both sides of the switch between notations: 1e-6 and 1e20 stay decimal, 1e-7
// and 1e21 use an exponent.
TEST(JsonStreamTest, FloatForms) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0.5, "0.5"},     {100, "100"},       {0, "0"},           {1e-7, "1e-07"},       {1e21, "1e+21"},
      {1.5e21, "1.5e+21"}, {1e-6, "0.000001"}, {-2.5e-8, "-2.5e-08"}, {1e20, "100000000000000000000"},
      {0.1, "0.1"},     {1.7976931348623157e308, "1.7976931348623157e+308"}, {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    JsonStream s;
    s.Float(c.v);
    EXPECT_EQ(s.Buffer(), c.want) << c.v;
    EXPECT_FALSE(s.error());
  }
}

// Direct writers reserve kMaxFloatText per value: the longest texts fit
// and read back exactly.
TEST(JsonStreamTest, LongestFloatTextsFit) {
  // Small values just above 1e-6 are long because they stay decimal: the first one needs a sign,
  // "0.", five zeros and 17 digits, 25 characters in all.
  for (double v : {-1.2345678901234567e-06, -1.0000000000000002e-06, -9.999999999999999e20, -1.7976931348623157e308,
                   -5e-324, -2.2250738585072014e-308, -123456789.12345678, -0.1234567890123456}) {
    char tmp[JsonStream::kMaxFloatText];
    char* end = JsonStream::FormatFloat(tmp, v);
    // FormatFloat writes no terminating zero, so the text is copied into a string before strtod
    // reads it.
    const std::string text(tmp, end);
    EXPECT_LT(text.size(), JsonStream::kMaxFloatText) << v;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    JsonStream s;
    s.Float(v);
    EXPECT_EQ(s.Buffer(), text);
  }
}

TEST(JsonStreamTest, NonFiniteRecordsErrorAndWritesNothing) {
  JsonStream s;
  // The '[' written first shows that a refused value leaves earlier output alone.
  s.Raw('[').Float(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(s.Buffer(), "[");
  ASSERT_TRUE(s.error());
  EXPECT_NE(s.error().message().find("unsupported value: "), std::string::npos);
  s.Reset();
  EXPECT_FALSE(s.error());
  EXPECT_EQ(s.Buffer(), "");
}

TEST(JsonStreamTest, StringEscapes) {
  JsonStream s;
  // The explicit length of 21 counts every input byte. The last one, 0xff, is not valid UTF-8 and
  // must still be copied unchanged.
  s.String(std::string("a\"b\\c\nd\re\tf\x01g\x1f<>&\xe2\x80\xa8\xff", 21));
  EXPECT_EQ(s.Buffer(), std::string("\"a\\\"b\\\\c\\nd\\re\\tf\\u0001g\\u001f<>&\xe2\x80\xa8\xff\""));
}

// The string writer checks eight bytes at a time: every byte that needs an
// escape, at every offset around those blocks and beside bytes that
// border the escaped ranges, comes out as the one-byte-at-a-time rule says.
std::string ReferenceString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      out += {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

TEST(JsonStreamTest, StringEscapesAtEveryOffset) {
  // Besides bytes that need escapes, the list holds their neighbours (0x20, 0x21, 0x23, 0x5b,
  // 0x5d) and the quote and backslash with the high bit set (0xa2, 0xdc), where a faulty bit trick
  // would give false hits.
  const unsigned char specials[] = {0x00, 0x01, 0x1f, '"',  '\\', '\n', '\t', 0x20, 0x21,
                                    0x23, 0x5b, 0x5d, 0x7f, 0x80, 0xa2, 0xdc, 0xff};
  // Lengths up to 20 cover the plain byte loop (below 8), whole blocks (8 and 16) and an
  // overlapping tail (such as 9 or 20).
  for (size_t len = 0; len <= 20; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (unsigned char c : specials) {
        for (unsigned char fill : {'a', '\xff', '!'}) {
          std::string in(len, static_cast<char>(fill));
          in[at] = static_cast<char>(c);
          JsonStream s;
          // The leading 'x' makes String append to a buffer that is not empty.
          s.Raw('x').String(in);
          ASSERT_EQ(s.Buffer(), "x" + ReferenceString(in)) << "len " << len << " at " << at << " byte " << int(c);
          // The longest input needs 20 + 2 bytes, so 32 are enough.
          char direct[32];
          char* end = JsonStream::WritePlainString(direct, in);
          // Each escape adds at least one byte, so a result of exactly len + 2 means nothing was
          // escaped.
          if (ReferenceString(in).size() == len + 2) {
            ASSERT_NE(end, nullptr) << "len " << len << " at " << at << " byte " << int(c);
            ASSERT_EQ(std::string(direct, end), ReferenceString(in));
          } else {
            ASSERT_EQ(end, nullptr) << "len " << len << " at " << at << " byte " << int(c);
          }
        }
      }
    }
  }
  JsonStream s;
  s.String("").String("plain text longer than eight").String("two\"escapes\\in one");
  EXPECT_EQ(s.Buffer(), R"("""plain text longer than eight""two\"escapes\\in one")");
}

TEST(JsonStreamTest, Integers) {
  JsonStream s;
  // The extremes of both types show that neither the sign nor the top bit is lost.
  s.Int(-42).Raw(',').Int(std::numeric_limits<int64_t>::min()).Raw(',').Uint(18446744073709551615ull);
  EXPECT_EQ(s.Buffer(), "-42,-9223372036854775808,18446744073709551615");
}

TEST(BufferContextTest, DefaultHasEmptyBuffersWithCapacity) {
  auto ctx = DefaultBufferContext();
  for (auto* b : {&ctx.CompressorInput, &ctx.CompressorOutput, &ctx.PrecompressionBuf}) {
    EXPECT_TRUE(b->empty());
    // reserve may allocate more than asked, so only the lower bound is checked.
    EXPECT_GE(b->capacity(), 1024u);
  }
}

}  // namespace
}  // namespace kelvane::marshaler
