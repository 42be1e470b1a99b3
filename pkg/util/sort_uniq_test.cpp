/*
 * Runs SortUniqInPlace over lists from empty to a hundred strings, checking the kept texts and
 * that they begin at the argument's own storage.
 */
#include "pkg/util/sort_uniq.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvane::util {
namespace {

TEST(SortUniqInPlace, SortsAndDropsRepeatsInTheSameStorage) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  std::vector<std::string> many, many_want;
  for (int i = 99; i >= 0; i--) {
    many.push_back("t" + std::to_string(i % 50));  // above the insertion-sort size, each twice
  }
  for (int i = 0; i < 50; i++) many_want.push_back("t" + std::to_string(i));
  // Byte order is not counting order: "t10" sorts before "t2", so the expected list needs sorting
  // too.
  std::sort(many_want.begin(), many_want.end());
  const std::vector<Case> cases = {
      {{}, {}},
      {{"only"}, {"only"}},
      {{"c", "a", "b", "a"}, {"a", "b", "c"}},
      {{"x", "x", "x"}, {"x"}},
      {{"b", "B", "a", ""}, {"", "B", "a", "b"}},
      {many, many_want},
  };
  // Taken by value, since the call reorders its input and the cases are const.
  for (auto c : cases) {
    std::string* data = c.in.data();
    auto kept = SortUniqInPlace(std::span(c.in));
    EXPECT_EQ(std::vector<std::string>(kept.begin(), kept.end()), c.want);
    EXPECT_EQ(kept.data(), data);  // a prefix of the argument
  }
}

}  // namespace
}  // namespace kelvane::util
