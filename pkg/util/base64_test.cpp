/*
 * Runs the four encodings over known answers, long binary input, line breaks and malformed text.
 * The tables name an encoding by reference, which is sound because the accessors return objects
 * with static lifetime. Failures are compared by their full message, so both the wording and the
 * reported offset are pinned.
 */
#include "pkg/util/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::util {
namespace {

TEST(Base64Test, EncodeAndDecodeKnownAnswers) {
  struct Case {
    std::string plain, std, url, rawStd, rawURL;
  };
  // Lengths 0 to 6 take each remainder modulo 3 through the encoder. The zero bytes need an
  // explicit length, since a string built from the bare literal would end at the first NUL.
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      // Bytes that land on the two alphabet-specific symbols.
      {"\xfb\xff", "+/8=", "-_8=", "+/8", "-_8"},
      {"\xfb\xef\xbe", "++++", "----", "++++", "----"},
      {std::string("\0\0\0\0", 4), "AAAAAA==", "AAAAAA==", "AAAAAA", "AAAAAA"},
  };
  // A pointer to member selects the column of Case that belongs to an encoding, so one loop body
  // serves all four.
  struct Enc {
    const Base64Encoding& e;
    const std::string Case::*field;
    const char* name;
  };
  const Enc encodings[] = {
      {Base64StdEncoding(), &Case::std, "std"},
      {Base64URLEncoding(), &Case::url, "url"},
      {Base64RawStdEncoding(), &Case::rawStd, "raw std"},
      {Base64RawURLEncoding(), &Case::rawURL, "raw url"},
  };
  for (const auto& c : cases) {
    for (const auto& enc : encodings) {
      const std::string& want = c.*enc.field;
      EXPECT_EQ(enc.e.Encode(c.plain), want) << enc.name;
      EXPECT_EQ(enc.e.EncodedLen(c.plain.size()), want.size()) << enc.name;
      auto back = enc.e.Decode(want);
      // back.error() may only be read when there is no value; the streamed text is evaluated only
      // when the assertion fails, which is just that case.
      ASSERT_TRUE(back.has_value()) << enc.name << " " << want << ": " << back.error().message();
      EXPECT_EQ(*back, c.plain) << enc.name;
      // DecodedLen is an upper bound, not the exact size: for "Zg==" it gives 3, while one byte
      // comes out.
      EXPECT_LE(back->size(), enc.e.DecodedLen(want.size())) << enc.name;
    }
  }
}

TEST(Base64Test, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // These lengths leave remainders 2, 0 and 1 modulo 3, so each way of ending is tried after a
  // long run of full groups.
  for (size_t len : {size_t{254}, size_t{255}, size_t{256}}) {
    const std::string in = all.substr(0, len);
    for (const Base64Encoding* e : {&Base64StdEncoding(), &Base64URLEncoding(), &Base64RawStdEncoding(),
                                    &Base64RawURLEncoding()}) {
      auto back = e->Decode(e->Encode(in));
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, in);
    }
  }
}

// Breaks are placed between two quanta, after the padding, and between the two '=' characters,
// which the decoder skips at different points.
TEST(Base64Test, DecodeSkipsLineBreaks) {
  auto got = Base64StdEncoding().Decode("Zm9v\r\nYmE=\n");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "fooba");
  got = Base64StdEncoding().Decode("Zm9vYg=\n=");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "foob");
}

TEST(Base64Test, DecodeErrorsNameTheOffendingByte) {
  struct Case {
    const Base64Encoding& e;
    std::string input;
    std::string want;
  };
  // The offset follows one of three rules: the offending character itself ("Zm9v!mFy" gives 4),
  // the end of the input when the second '=' is absent ("Zg=" gives 3), or the start of a quantum
  // left unfinished ("Zm9vZg" gives 4, not 6).
  const Case cases[] = {
      {Base64StdEncoding(), "Zm9v!mFy", "illegal base64 data at input byte 4"},
      {Base64StdEncoding(), "Zm9v-_8=", "illegal base64 data at input byte 4"},  // URL symbols
      {Base64URLEncoding(), "+/8=", "illegal base64 data at input byte 0"},      // standard symbols
      {Base64StdEncoding(), "Zg", "illegal base64 data at input byte 0"},        // padding missing
      {Base64StdEncoding(), "Zm9vZg", "illegal base64 data at input byte 4"},
      {Base64StdEncoding(), "Zg=", "illegal base64 data at input byte 3"},   // half the padding
      {Base64StdEncoding(), "Z===", "illegal base64 data at input byte 1"},  // padding after one symbol
      {Base64StdEncoding(), "=", "illegal base64 data at input byte 0"},
      {Base64StdEncoding(), "Zg==Zg==", "illegal base64 data at input byte 4"},  // data after padding
      {Base64StdEncoding(), "Zm8=x", "illegal base64 data at input byte 4"},
      {Base64StdEncoding(), "Zg=x", "illegal base64 data at input byte 3"},
      {Base64StdEncoding(), "Z", "illegal base64 data at input byte 0"},
      {Base64RawStdEncoding(), "Zg==", "illegal base64 data at input byte 2"},  // no padding allowed
      {Base64RawStdEncoding(), "Zm9vY", "illegal base64 data at input byte 4"}, // a lone last symbol
      {Base64RawURLEncoding(), "Zm 9v", "illegal base64 data at input byte 2"},
      {Base64RawURLEncoding(), std::string("Zm\0v", 4), "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    auto got = c.e.Decode(c.input);
    // Reading *got is valid here because the message is built only if decoding unexpectedly
    // succeeded.
    ASSERT_FALSE(got.has_value()) << "input " << c.input << " decoded to " << *got;
    EXPECT_EQ(got.error().message(), c.want) << "input " << c.input;
  }
}

}  // namespace
}  // namespace kelvane::util
