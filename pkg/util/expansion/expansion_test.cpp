#include "pkg/util/expansion/expansion.h"

#include <gtest/gtest.h>

namespace kelvane::expansion {
namespace {

TEST(ExpandTest, Table) {
  const std::map<std::string, std::string> env = {{"A", "alpha"}, {"B_2", "beta"}, {"", "empty-name"},
                                                  {"EMPTY", ""}};
  const MappingFunc mapping = MappingFuncFor(env);
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"$(A)", "alpha"},
      {"x$(A)y$(B_2)z", "xalphaybetaz"},
      {"$$(A)", "$(A)"},  // an escaped "$" followed by (A), even with A defined
      {"$$$(A)", "$alpha"},
      {"$$$$", "$$"},
      {"$(C)", "$(C)"},  // unknown names stay as written
      {"$(EMPTY)|", "|"},
      {"$()", "empty-name"},
      {"$(A", "$(A"},  // unterminated: kept with the rest of the text
      {"$(A $(A)", "$(A $(A)"},  // the name runs to the first ")": "A $(A"
      {"$(A$(A))", "$(A$(A))"},  // name "A$(A" is unknown; the last ")" is copied
      {"a$(", "a$("},
      {"$", "$"},
      {"cost $", "cost $"},
      {"$A", "$A"},
      {"$)", "$)"},
      {"$\xc3\xa9t\xc3\xa9", "$\xc3\xa9t\xc3\xa9"},  // bytes after "$" are copied unchanged
      {"$(A)$", "alpha$"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Expand(c.in, mapping), c.want) << "input " << c.in;
  }
}

TEST(MappingFuncForTest, FirstMapHoldingTheNameWins) {
  const std::map<std::string, std::string> first = {{"X", "1"}};
  const std::map<std::string, std::string> second = {{"X", "2"}, {"Y", "3"}};
  MappingFunc mapping = MappingFuncFor(first, second);
  EXPECT_EQ(mapping("X"), "1");
  EXPECT_EQ(mapping("Y"), "3");
  EXPECT_EQ(mapping("Z"), "$(Z)");
  EXPECT_EQ(MappingFuncFor()("Z"), "$(Z)");
  EXPECT_EQ(SyntaxWrap("N"), "$(N)");
}

// The mapping reads the map itself: a name added after the mapping was made
// is found, as the variables of a container are expanded in list order.
TEST(MappingFuncForTest, SeesLaterChangesToItsMaps) {
  std::map<std::string, std::string, std::less<>> vars;
  const MappingFunc mapping = MappingFuncFor(vars);
  EXPECT_EQ(Expand("$(K)", mapping), "$(K)");
  vars["K"] = "v";
  EXPECT_EQ(Expand("$(K)", mapping), "v");
  vars["K"] = "changed";
  EXPECT_EQ(Expand("$(K)", mapping), "changed");
}

}  // namespace
}  // namespace kelvane::expansion
