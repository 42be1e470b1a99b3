#include "pkg/serializer/marshaler/marshaler.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelvane::marshaler {
namespace {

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

TEST(JsonStreamTest, NonFiniteRecordsErrorAndWritesNothing) {
  JsonStream s;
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
  s.String(std::string("a\"b\\c\nd\re\tf\x01g\x1f<>&\xe2\x80\xa8\xff", 21));
  EXPECT_EQ(s.Buffer(), std::string("\"a\\\"b\\\\c\\nd\\re\\tf\\u0001g\\u001f<>&\xe2\x80\xa8\xff\""));
}

TEST(JsonStreamTest, Integers) {
  JsonStream s;
  s.Int(-42).Raw(',').Int(std::numeric_limits<int64_t>::min()).Raw(',').Uint(18446744073709551615ull);
  EXPECT_EQ(s.Buffer(), "-42,-9223372036854775808,18446744073709551615");
}

TEST(BufferContextTest, DefaultHasEmptyBuffersWithCapacity) {
  auto ctx = DefaultBufferContext();
  for (auto* b : {&ctx.CompressorInput, &ctx.CompressorOutput, &ctx.PrecompressionBuf}) {
    EXPECT_TRUE(b->empty());
    EXPECT_GE(b->capacity(), 1024u);
  }
}

}  // namespace
}  // namespace kelvane::marshaler
