/*
 * Writes values of every kind, nested ones included, through a fresh writer each time and compares
 * the exact text.
 */
#include "pkg/util/common/value_json.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::common {
namespace {

std::string Json(const Value& v) {
  std::string out;
  util::JsonWriter w(out);
  WriteJson(w, v);
  // Finish is checked as well, so a case covers the writer's end state and not just the text.
  EXPECT_FALSE(w.Finish());
  return out;
}

TEST(ValueJsonTest, WritesEveryKind) {
  // The largest uint64_t does not fit an int64_t, so that case fails if unsigned numbers take the
  // signed path.
  struct Case {
    Value in;
    std::string want;
  } cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(int64_t{-3}), "-3"},
      {Value(uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Value(2.5), "2.5"},
      {Value("a<\"b\">"), "\"a\\u003c\\\"b\\\"\\u003e\""},
      {Value(ValueList{Value(1), Value(), Value("x")}), "[1,null,\"x\"]"},
      // Keys come out sorted whatever the insertion order.
      {Value(ValueMap{{"z", Value(1)}, {"a", Value(ValueMap{{"k", Value()}})}}), "{\"a\":{\"k\":null},\"z\":1}"},
      {Value(ValueMap{}), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Json(c.in), c.want);
}

}  // namespace
}  // namespace kelvane::common
