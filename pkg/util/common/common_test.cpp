/*
 * Checks that the set lists a member once however it was added, and that the transform keeps the
 * order, length and duplicates of its input.
 */
#include "pkg/util/common/common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace kelvane::common {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(StringSetTest, MembersAreListedOnce) {
  EXPECT_TRUE(StringSet().GetAll().empty());
  // With no arguments the fold over Add is empty, which is valid and leaves the set empty.
  EXPECT_TRUE(NewStringSet().GetAll().empty());

  StringSet set = NewStringSet("a", std::string("b"), std::string_view("a"));
  set.Add("c");
  set.Add("b");
  set.Add("");
  EXPECT_THAT(set.GetAll(), UnorderedElementsAre("a", "b", "c", ""));
  EXPECT_TRUE(set.Contains(""));
  EXPECT_FALSE(set.Contains("d"));

  const std::vector<std::string> items = {"x", "x", "y"};
  // A vector does not convert to a string view, so this call takes the span overload.
  EXPECT_THAT(NewStringSet(items).GetAll(), UnorderedElementsAre("x", "y"));
}

TEST(StringSliceTransformTest, AppliesInOrderAndKeepsLength) {
  const std::vector<std::string> in = {"b", "", "a", "b"};
  auto out = StringSliceTransform(in, [](const std::string& s) { return "<" + s + ">"; });
  EXPECT_THAT(out, ElementsAre("<b>", "<>", "<a>", "<b>"));
  EXPECT_THAT(in, ElementsAre("b", "", "a", "b"));  // the input is untouched
  EXPECT_TRUE(StringSliceTransform({}, [](const std::string& s) { return s; }).empty());
}

}  // namespace
}  // namespace kelvane::common
