#include "pkg/util/url.h"

#include <gtest/gtest.h>

namespace kelvane::util {
namespace {

TEST(URLTest, ParseAndWriteBack) {
  struct Case {
    const char* raw;
    const char* scheme;
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
  };
  const Case cases[] = {
      {"https://app.kelvane.com", "https", "app.kelvane.com", "app.kelvane.com", "", ""},
      {"HTTP://h.example:8080/a/b?x=1#f", "http", "h.example:8080", "h.example", "8080", "/a/b"},
      {"http://user:p%40ss@h.example/", "http", "h.example", "h.example", "", "/"},
      {"http://[::1]:5000/x", "http", "[::1]:5000", "::1", "5000", "/x"},
      {"app.kelvane.com", "", "", "", "", "app.kelvane.com"},
      {"/relative/path", "", "", "", "", "/relative/path"},
      {"https://h.example/%2Fkept", "https", "h.example", "h.example", "", "/%2Fkept"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u.has_value()) << c.raw << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->host, c.host) << c.raw;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.raw;
    EXPECT_EQ(u->Port(), c.port) << c.raw;
    EXPECT_EQ(u->path, c.path) << c.raw;
  }
  // Written back unchanged (the scheme lower-cased).
  for (const char* raw : {"https://app.kelvane.com", "http://h.example:8080/a/b?x=1#f", "http://u@h/", "mailto:a@b",
                          "http://h/?", "/p?q"}) {
    auto u = ParseURL(raw);
    ASSERT_TRUE(u.has_value()) << raw;
    EXPECT_EQ(u->String(), raw);
  }
}

TEST(URLTest, ParseErrors) {
  struct Case {
    const char* raw;
    const char* want;
  };
  const Case cases[] = {
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://h:abc/", "parse \"http://h:abc/\": invalid port \":abc\" after host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/%4", "parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"http://h/\x01", "parse \"http://h/\\x01\": net/url: invalid control character in URL"},
      {"a:b/c:d", nullptr},  // scheme "a", opaque: fine
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    if (!c.want) {
      EXPECT_TRUE(u.has_value()) << c.raw;
      continue;
    }
    ASSERT_FALSE(u.has_value()) << c.raw;
    EXPECT_EQ(u.error().message(), c.want) << c.raw;
  }
}

}  // namespace
}  // namespace kelvane::util
