#include "pkg/util/unicode/unicode.h"

#include <gtest/gtest.h>

namespace kelvane::unicode {
namespace {

TEST(Unicode, LoadsICU) { EXPECT_TRUE(Available()); }

TEST(Unicode, NormalizeNFKD) {
  struct Case {
    std::string in;
    std::u32string want;
  } cases[] = {
      {"", U""},
      {"abc", U"abc"},
      {"\u00e9", U"e\u0301"},         // precomposed: letter and mark
      {"\ufb01", U"fi"},              // compatibility ligature
      {"\u2460", U"1"},               // circled digit
      {"\U0001F600", U"\U0001F600"},  // beyond the BMP, as it is
      {"a\xff"
       "b",
       U"a\ufffdb"},            // malformed byte
      {"\xe2\x82", U"\ufffd"},  // cut sequence
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeNFKD(c.in), c.want) << c.in;
}

TEST(Unicode, CombiningClass) {
  EXPECT_EQ(CombiningClass(U'e'), 0);
  EXPECT_EQ(CombiningClass(U'\u0301'), 230);
  EXPECT_EQ(CombiningClass(U'\u0327'), 202);
}

TEST(Unicode, FoldCase) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"jmx", "JMX", true},
      {"Stra\u00dfe", "STRASSE", true},  // full folding: ß is ss
      {"\u03a3\u03b1", "\u03c3\u03b1", true},
      {"kafka", "tomcat", false},
      {"a\xff", "A\xff", true},  // malformed bytes fold as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(FoldCase(c.a) == FoldCase(c.b), c.same) << c.a << " / " << c.b;
  EXPECT_EQ(FoldCase("Stra\u00dfe"), "strasse");
}

}  // namespace
}  // namespace kelvane::unicode
