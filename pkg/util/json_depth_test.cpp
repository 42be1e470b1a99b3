#include "pkg/util/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::util {
namespace {

std::string Nested(int depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JSONNestedDeeper, CountsArraysAndObjectsOutsideStrings) {
  struct Case {
    std::string text;
    int max;
    bool deeper;
  };
  const Case cases[] = {
      {"", 100, false},
      {"1", 0, false},
      {"[]", 0, true},
      {"[]", 1, false},
      {Nested(100), 100, false},
      {Nested(101), 100, true},
      {Nested(101, '{', '}'), 100, true},
      {R"({"a":[{"b":[1]}]})", 4, false},
      {R"({"a":[{"b":[1]}]})", 3, true},
      // brackets inside strings, escaped quotes and backslashes before the closing quote
      {R"(["[[[[", "{{{{"])", 1, false},
      {R"(["a\"[[[[", 1])", 1, false},
      {R"(["a\\", [[1]]])", 2, true},
      {R"(["a\\\"[[", 1])", 1, false},
      // levels closed in between do not add up
      {"[[]][[]][[]]", 2, false},
      // an unterminated string or body: only what was seen counts
      {"[\"[[[[[[", 1, false},
      {std::string(50000, '['), 100, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSONNestedDeeper(c.text, c.max), c.deeper) << c.text.substr(0, 80) << " max " << c.max;
  }
}

TEST(CheckJSONDepth, NamesTheBound) {
  EXPECT_FALSE(CheckJSONDepth(Nested(kMaxJSONDepth)));
  const Error err = CheckJSONDepth(Nested(1000000));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "JSON nested deeper than 100 levels");
}

}  // namespace
}  // namespace kelvane::util
