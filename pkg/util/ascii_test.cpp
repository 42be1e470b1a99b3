/*
 * Checks the boolean text readers against fixed tables of accepted and refused texts. An accepted
 * text must give true or false and a refused one nullopt, so a refusal is never mistaken for
 * false. ParseBoolText is run on its own words, ParseBoolWords on lists made here and on
 * kTrueFalse.
 */
#include "pkg/util/ascii.h"

#include <gtest/gtest.h>

namespace kelvane::util {
namespace {

TEST(ParseBoolText, TheTwelveTextsAndNothingElse) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBoolText(t), true) << t;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBoolText(f), false) << f;
  // Near misses: the match is by whole text, with no trimming and no number parsing, so "01" is
  // refused though "1" is true.
  for (std::string_view bad : {"", "yes", "on", "tRUE", "true ", " 1", "01", "2", "-1", "nil"}) {
    EXPECT_EQ(ParseBoolText(bad), std::nullopt) << "'" << bad << "'";
  }
}

TEST(ParseBoolWords, TheCallersWordsAsWrittenOrInAnyCase) {
  // "On" keeps its capital so that folding is seen on both sides: "oN" and "On" meet as "on",
  // while the exact match refuses "on".
  static constexpr std::string_view kYes[] = {"yes", "On"}, kNo[] = {"no"};
  struct Case {
    std::string_view text;
    BoolWords::Case match;
    std::optional<bool> want;
  } cases[] = {
      {"yes", BoolWords::kExact, true},  {"On", BoolWords::kExact, true},    {"on", BoolWords::kExact, {}},
      {"YES", BoolWords::kExact, {}},    {"no", BoolWords::kExact, false},   {"YES", BoolWords::kAnyCase, true},
      {"oN", BoolWords::kAnyCase, true}, {"No", BoolWords::kAnyCase, false}, {"", BoolWords::kAnyCase, {}},
      {"yes ", BoolWords::kAnyCase, {}}, {"ye", BoolWords::kAnyCase, {}},    {"true", BoolWords::kAnyCase, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseBoolWords(c.text, {kYes, kNo, c.match}), c.want) << "'" << c.text << "' " << c.match;
  }
  EXPECT_EQ(ParseBoolWords("yes", {kYes, {}}), true);
  // With an empty list for false, "no" is an unknown text and not false.
  EXPECT_EQ(ParseBoolWords("no", {kYes, {}}), std::nullopt);
}

TEST(ParseBoolWords, TrueFalseTakesTheTwoLowerCaseWordsOnly) {
  EXPECT_EQ(ParseBoolWords("true", kTrueFalse), true);
  EXPECT_EQ(ParseBoolWords("false", kTrueFalse), false);
  for (std::string_view other : {"", "True", "TRUE", "False", "1", "0", "t", "yes", "true ", " false", "unknown"}) {
    EXPECT_EQ(ParseBoolWords(other, kTrueFalse), std::nullopt) << "'" << other << "'";
  }
}

}  // namespace
}  // namespace kelvane::util
