/*
 * Compares the escaper with a table that includes empty text, text already escaped, and a NUL
 * followed by UTF-8 bytes, given with its length so that the NUL counts.
 */
#include "pkg/util/html.h"

#include <gtest/gtest.h>

namespace kelvane::util {
namespace {

TEST(HTMLEscape, Cases) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"plain text/1", "plain text/1"},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"a & b \"c\"", "a &amp; b &#34;c&#34;"},
      {"&amp;", "&amp;amp;"},
      {std::string_view("\0\xc3\xa9", 3), std::string_view("\0\xc3\xa9", 3)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HTMLEscape(in), want) << in;
}

}  // namespace
}  // namespace kelvane::util
