#include "pkg/trace/api/proxies.h"

#include <gtest/gtest.h>

namespace kelvane::trace::api {
namespace {

TEST(JoinBelowTest, DecodedResolvedAndKeptBelow) {
  struct Case {
    std::string base, path, want;  // want empty: refused
  } cases[] = {
      {"", "/api/v2/events", "/api/v2/events"},
      {"/intake", "/api/v2/events", "/intake/api/v2/events"},
      {"/intake/", "/a/./b/../c", "/intake/a/c"},
      {"", "/a%2Fb", "/a/b"},
      {"", "/a%20b", "/a%20b"},
      {"", "/a/", "/a/"},
      {"", "", "/"},
      {"/intake", "/..", ""},
      {"/intake", "/api/..%2f..%2fsecret", ""},
      {"", "/%2e%2e/x", ""},
      {"", "/a/%zz", ""},
  };
  for (const auto& c : cases) {
    auto got = JoinBelow(c.base, c.path);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.base << " + " << c.path << " gave " << (got ? *got : "");
    } else {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.path;
    }
  }
}

TEST(DebuggerQueryTest, TagsSetOthersKeptSorted) {
  EXPECT_EQ(DebuggerQuery("zrtags=a:b&x=1", "host:h"), "x=1&zrtags=host%3Ah%2Ca%3Ab");
  EXPECT_EQ(DebuggerQuery("", "host:h"), "zrtags=host%3Ah");
  EXPECT_EQ(DebuggerQuery("zrtags=&b=2&a=1+2", "t"), "a=1+2&b=2&zrtags=t");
}

}  // namespace
}  // namespace kelvane::trace::api
