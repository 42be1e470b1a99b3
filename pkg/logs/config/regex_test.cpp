/*
 * Checks replacement templates and matching by running small patterns over literal inputs. The
 * table of cases and the many-groups test go through one helper, which compiles the pattern,
 * resolves the placeholder against it and returns the rewritten text. The last test uses the
 * expression directly, since it is about the cost of one long line.
 */
#include "pkg/logs/config/regex.h"

#include <gtest/gtest.h>

namespace kelvane::logs::config {
namespace {

std::string Replace(const std::string& pattern, const std::string& placeholder, const std::string& in) {
  auto re = Regex::Compile(pattern);
  EXPECT_TRUE(re) << pattern;
  if (!re) return "<no regex>";
  auto tmpl = ReplaceTemplate::Parse(placeholder, **re);
  std::string out;
  // No match leaves `out` untouched, so the input itself is the result.
  if (!(*re)->ReplaceAll(in, tmpl, out)) return in;
  return out;
}

TEST(RegexTest, ReplacePlaceholders) {
  struct Case {
    std::string pattern, placeholder, in, want;
  };
  // "a*" on "baaac" matches empty before b, then "aaa", then empty at the end; the empty match
  // right after "aaa" is skipped, which gives "-b-c-". "x*" steps over a two-byte character whole,
  // so no "-" falls between its bytes.
  const Case cases[] = {
      {"(\\d{4})-\\d{4}", "$1-XXXX", "card 1234-5678", "card 1234-XXXX"},
      {"(\\d{4})-(\\d{4})", "${2}-${1}", "1234-5678 and 1111-2222", "5678-1234 and 2222-1111"},
      {"(?P<first>\\d{4})-\\d{4}", "$first-X", "1234-5678", "1234-X"},
      {"(?P<first>\\d{4})-\\d{4}", "${first}X", "1234-5678", "1234X"},
      // A name without braces takes every following letter, digit and "_".
      {"(?P<first>\\d{4})-\\d{4}", "$firstX", "1234-5678", ""},
      {"(?P<first>\\d{4})-\\d{4}", "$first_1", "1234-5678", ""},
      {"(\\d+)", "$1x", "42", ""},
      {"\\d+", "$$", "cost 42", "cost $"},
      {"\\d+", "$$1", "cost 42", "cost $1"},
      {"(\\d+)", "$9", "a1b", "ab"},
      {"(\\d+)", "$0", "a12b", "a12b"},
      {"(\\d+)", "$01", "a12b", "ab"},
      {"\\d+", "$", "a1b", "a$b"},
      {"\\d+", "${1", "a1b", "a${1b"},
      {"\\d+", "$-", "a1b", "a$-b"},
      {"(a)|b", "[$1]", "ab", "[a][]"},
      {"a*", "-", "baaac", "-b-c-"},
      {"x*", "-", "\xC3\xA9", "-\xC3\xA9-"},
      {"^\\w", "_", "ab cd", "_b cd"},
      {"\\d{16}", "[card]", "no digits here", "no digits here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Replace(c.pattern, c.placeholder, c.in), c.want) << c.pattern << " / " << c.placeholder;
  }
}

TEST(RegexTest, ManyGroups) {
  std::string pattern, placeholder, in;
  for (int i = 1; i <= 12; i++) {
    pattern += "(.)";
    // Prepending builds "$12$11...$1": the output is the input reversed only if "$12" is read as
    // group 12, not as group 1 followed by "2".
    placeholder = "$" + std::to_string(i) + placeholder;
    in += static_cast<char>('a' + i - 1);
  }
  EXPECT_EQ(Replace(pattern, placeholder, in), "lkjihgfedcba");
}

TEST(RegexTest, LinearOnPathologicalInput) {
  auto re = Regex::Compile("(a*)*b");
  ASSERT_TRUE(re);
  std::string line(1 << 20, 'a');
  EXPECT_FALSE((*re)->Match(line));
  std::string out;
  EXPECT_FALSE((*re)->ReplaceAll(line, ReplaceTemplate::Parse("x", **re), out));
}

}  // namespace
}  // namespace kelvane::logs::config
