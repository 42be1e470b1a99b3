#include "pkg/util/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelvane::util {
namespace {

// The cases of the three readers that repair text (the logs encoders and
// the trace codec one U+FFFD per byte, the Unicode normalizer one per
// maximal subpart), under both rules.
TEST(ToValidUTF8Test, EachByteOrEachMaximalSubpart) {
  constexpr std::string_view R = "\xEF\xBF\xBD";
  const auto r = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out.append(R);
    return out;
  };
  struct Case {
    const char* name;
    std::string in;
    std::string eachByte;
    std::string maximalSubpart;
  } cases[] = {
      {"empty", "", "", ""},
      {"ascii", "plain text, long enough for the eight-byte walk", "plain text, long enough for the eight-byte walk",
       "plain text, long enough for the eight-byte walk"},
      {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"encoded U+FFFD passes", std::string(R), std::string(R), std::string(R)},
      {"a lone bad byte",
       "a\xFF"
       "b",
       "a" + r(1) + "b", "a" + r(1) + "b"},
      {"bad byte then a character whole", "\xFF\xC3\xA9 \xC3 " + std::string(R), r(1) + "\xC3\xA9 " + r(1) + " " + r(1),
       r(1) + "\xC3\xA9 " + r(1) + " " + r(1)},
      {"cut three-byte sequence", "a\xE2\x82", "a" + r(2), "a" + r(1)},
      {"cut before ascii", "\xE2\x82x", r(2) + "x", r(1) + "x"},
      {"cut four-byte sequence", "\xF0\x9F\x98", r(3), r(1)},
      {"surrogate", "\xED\xA0\x80", r(3), r(3)},
      {"overlong two", "\xC0\xAF", r(2), r(2)},
      {"overlong three", "\xE0\x80\x80", r(3), r(3)},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r(4), r(4)},
      {"trail bytes", "\x80\x80", r(2), r(2)},
      {"mark then cut", "\xCC\x81\xCC", "\xCC\x81" + r(1), "\xCC\x81" + r(1)},
      {"bad after a long valid start", std::string(20, 'x') + "\xFF", std::string(20, 'x') + r(1),
       std::string(20, 'x') + r(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto [rule, want] :
         {std::pair{InvalidUTF8::EachByte, &c.eachByte}, std::pair{InvalidUTF8::MaximalSubpart, &c.maximalSubpart}}) {
      std::string scratch = "left over";
      const std::string_view got = ToValidUTF8(c.in, scratch, rule);
      EXPECT_EQ(got, *want);
      // Well-formed text is itself, not a copy.
      if (c.in == *want) {
        EXPECT_EQ(got.data(), c.in.data());
      }
    }
  }
}

}  // namespace
}  // namespace kelvane::util
