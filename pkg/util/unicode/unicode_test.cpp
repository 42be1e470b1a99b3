#include "pkg/util/unicode/unicode.h"

#include <gtest/gtest.h>

namespace kelvane::unicode {
namespace {

using namespace std::string_literals;

// The decomposition and the folding of each text, as the agent gave them
// when it ran on ICU: names matched by `agent check` and the widths of the
// status page must stay as they were.
TEST(Unicode, DecomposesAndFolds) {
  struct Case {
    const char* name;
    std::string in;
    std::u32string nfkd;
    std::string fold;
  } cases[] = {
      {"empty", "", U"", ""},
      {"ascii", "abC", U"abC", "abc"},
      {"precomposed", "\u00e9", U"e\u0301", "\u00e9"},
      {"marks reordered", "a\u0301\u0323", U"a\u0323\u0301", "a\u0301\u0323"},
      {"leading mark", "\u0301x", U"\u0301x", "\u0301x"},
      {"ligature fi", "\ufb01", U"fi", "fi"},
      {"ligature ffi", "\ufb03", U"ffi", "ffi"},
      {"full-width", "\uff21\uff22\uff43", U"ABc", "\uff41\uff42\uff43"},
      {"circled digit", "\u2460", U"1", "\u2460"},
      {"vulgar fraction", "\u00bd", U"1\u20442", "\u00bd"},
      {"trade mark", "\u2122", U"TM", "\u2122"},
      {"dotted capital I", "\u0130", U"I\u0307", "i\u0307"},
      {"dotless i", "\u0131", U"\u0131", "\u0131"},
      {"sharp s", "Stra\u00dfe", U"Stra\u00dfe", "strasse"},
      {"capital sharp s", "\u1e9e", U"\u1e9e", "ss"},
      {"final sigma", "\u03a3\u03b1\u03c2", U"\u03a3\u03b1\u03c2", "\u03c3\u03b1\u03c3"},
      {"angstrom sign", "\u212b", U"A\u030a", "\u00e5"},
      {"iota subscript", "\u1f88", U"\u0391\u0313\u0345", "\u1f00\u03b9"},
      {"dz digraph", "\u01c5", U"Dz\u030c", "\u01c6"},
      {"cherokee", "\u13f8\uab70", U"\u13f8\uab70", "\u13f0\u13a0"},
      {"deseret", "\U00010400", U"\U00010400", "\U00010428"},
      {"math bold", "\U0001D400", U"A", "\U0001D400"},
      {"cjk", "\u4e2d\u6587", U"\u4e2d\u6587", "\u4e2d\u6587"},
      {"ideographic space", "\u3000", U" ", "\u3000"},
      {"hangul syllable", "\uac00", U"\u1100\u1161", "\uac00"},
      {"emoji", "\U0001F600", U"\U0001F600", "\U0001F600"},
      {"emoji joined", "\U0001F469\u200d\U0001F4BB", U"\U0001F469\u200d\U0001F4BB", "\U0001F469\u200d\U0001F4BB"},
      {"emoji skin tone", "\U0001F44D\U0001F3FD", U"\U0001F44D\U0001F3FD", "\U0001F44D\U0001F3FD"},
      {"noncharacter", "\uFFFE", U"\uFFFE", "\uFFFE"},
      {"nul", "a\0B"s, U"a\0B"s, "a\0b"s},
      // Malformed: one U+FFFD for each maximal ill-formed piece.
      {"stray byte",
       "a\xff"
       "b",
       U"a\ufffdb", "a\ufffdb"},
      {"cut sequence", "\xe2\x82", U"\ufffd", "\ufffd"},
      {"cut before ascii", "\xe2\x82x", U"\ufffdx", "\ufffdx"},
      {"cut emoji", "\xf0\x9f\x98", U"\ufffd", "\ufffd"},
      {"surrogate", "\xed\xa0\x80", U"\ufffd\ufffd\ufffd", "\ufffd\ufffd\ufffd"},
      {"overlong", "\xc0\xaf", U"\ufffd\ufffd", "\ufffd\ufffd"},
      {"overlong three", "\xe0\x80\x80", U"\ufffd\ufffd\ufffd", "\ufffd\ufffd\ufffd"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", U"\ufffd\ufffd\ufffd\ufffd", "\ufffd\ufffd\ufffd\ufffd"},
      {"trail bytes", "\x80\x80", U"\ufffd\ufffd", "\ufffd\ufffd"},
      {"mark then cut", "\xcc\x81\xcc", U"\u0301\ufffd", "\u0301\ufffd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeNFKD(c.in), c.nfkd) << c.name;
    EXPECT_EQ(FoldCase(c.in), c.fold) << c.name;
  }
}

TEST(Unicode, FoldedNamesMatch) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"jmx", "JMX", true},
      {"Stra\u00dfe", "STRASSE", true},
      {"\u03a3\u03af\u03c3\u03c5\u03c6\u03bf\u03c2", "\u03a3\u038a\u03a3\u03a5\u03a6\u039f\u03a3", true},
      {"\u0130stanbul", "istanbul", false},  // U+0130 folds to i and a dot above
      {"\uff4a\uff4d\uff58", "jmx", false},  // folding does not decompose
      {"kafka", "tomcat", false},
      {"a\xff", "A\xfe", true},  // malformed bytes fold as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(FoldCase(c.a) == FoldCase(c.b), c.same) << c.a << " / " << c.b;
}

TEST(Unicode, CombiningClass) {
  struct Case {
    char32_t c;
    int want;
  } cases[] = {
      {U'e', 0},      {U'\u0301', 230}, {U'\u0323', 220},   {U'\u0327', 202},        {U'\u0345', 240},
      {U'\u3099', 8}, {U'\ufffd', 0},   {U'\U0001F3FD', 0}, {char32_t{0x110000}, 0}, {char32_t{0xFFFFFFFF}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CombiningClass(c.c), c.want) << static_cast<uint32_t>(c.c);
}

}  // namespace
}  // namespace kelvane::unicode
