/*
 * Runs tables of patterns through the resource filter, the replacement function and the replacer,
 * for spans and for statistics groups. The replacement table fixes the details of references and
 * empty matches on which the replacer tests then build. Those check which fields a rule name
 * selects, that rules chain in order, and that a status code in a group stays numeric.
 */
#include "pkg/trace/filters/filters.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <string>

namespace kelvane::trace::filters {
namespace {

// Each resource is tried both as a span and as a statistics group, because the two must get the
// same answer.
TEST(BlacklisterTest, Patterns) {
  struct Case {
    std::vector<std::string> patterns;
    std::string resource;
    bool allowed;
  };
  const Case cases[] = {
      {{"health"}, "GET /health", false},
      {{"health"}, "GET /healthz", false},
      {{"^GET /health$"}, "GET /health", false},
      {{"^GET /health$"}, "GET /healthz", true},
      {{"(unclosed", "^GET /health$"}, "GET /health", false},  // the bad pattern is skipped
      {{"(unclosed"}, "anything", true},
      {{}, "anything", true},
  };
  for (const auto& c : cases) {
    Blacklister b(c.patterns);
    pb::Span s;
    s.Resource = c.resource;
    pb::ClientGroupedStats g;
    g.Resource = c.resource;
    EXPECT_EQ(b.Allows(s), c.allowed) << c.resource;
    EXPECT_EQ(b.AllowsStat(g), c.allowed) << c.resource;
  }
  EXPECT_EQ(Blacklister({"(unclosed", "ok"}).Size(), 1u);
}

TEST(ReplaceAllTest, Expansion) {
  struct Case {
    std::string pattern, in, repl, want;
  };
  // The "x*" and "a*" rows cover empty matches: one before each character and one at the end, but
  // none directly after a non-empty match. "${2}x" shows that braces end a name where "$userx"
  // would run on. In the last row the unclosed "${" stays as text in place of the "a".
  const Case cases[] = {
      {"token=([^&]*)", "a=1&token=abc&b=2", "token=?", "a=1&token=?&b=2"},
      {"(\\w+)@(\\w+)", "joe@home", "$2 at $1", "home at joe"},
      {"(\\w+)@(\\w+)", "joe@home", "${2}x", "homex"},
      {"(?P<user>\\w+)@", "joe@home", "$user!", "joe!home"},
      {"(?P<user>\\w+)@", "joe@home", "$userx", "home"},  // the name runs on: no such group, empty
      {"a", "banana", "$$", "b$n$n$"},
      {"x*", "abc", "-", "-a-b-c-"},
      {"a*", "baaac", "-", "-b-c-"},
      {"(?s).*", "line1\nline2", "?", "?"},
      {"\\d+", "id 42 and 7", "N", "id N and N"},
      {"a", "abc", "${", "${bc"},
  };
  for (const auto& c : cases) {
    RE2 re(c.pattern);
    ASSERT_TRUE(re.ok()) << c.pattern;
    EXPECT_EQ(ReplaceAll(re, c.in, c.repl), c.want) << c.pattern << " on " << c.in;
  }
}

std::unique_ptr<pb::Span> SpanWith(std::string resource, std::vector<std::pair<std::string, std::string>> meta) {
  auto s = std::make_unique<pb::Span>();
  s->Service = "svc";
  s->Resource = std::move(resource);
  // The map is created even when no pairs are given, so the tests can call Find on it without
  // checking first.
  s->Meta.emplace();
  for (auto& [k, v] : meta) s->Meta->Set(k, v);
  return s;
}

TEST(ReplacerTest, Spans) {
  std::vector<ReplaceRule> rules;
  // In a span the status code is text, so "5xx" is accepted here, while a statistics group would
  // keep its number.
  rules.push_back(*NewReplaceRule("http.status_code", "5(\\d\\d)", "5xx"));
  rules.push_back(*NewReplaceRule("resource.name", "\\d+", "?"));
  rules.push_back(*NewReplaceRule("a", "x", "y"));
  rules.push_back(*NewReplaceRule("a", "y", "z"));  // sees the first rule's output
  Replacer r(std::move(rules));
  pb::Trace t;
  t.push_back(SpanWith("GET /u/42", {{"http.status_code", "503"}, {"a", "x"}}));
  t.push_back(SpanWith("GET /", {}));
  r.Replace(t);
  EXPECT_EQ(*t[0]->Meta->Find("http.status_code"), "5xx");
  EXPECT_EQ(t[0]->Resource, "GET /u/?");
  EXPECT_EQ(*t[0]->Meta->Find("a"), "z");
  EXPECT_EQ(t[1]->Meta->Find("a"), nullptr);  // a missing key is not added
  EXPECT_EQ(t[0]->Service, "svc");

  // The "*" rule covers the resource and all meta values. Keys are not rewritten.
  Replacer star({*NewReplaceRule("*", "secret", "?")});
  pb::Trace u;
  u.push_back(SpanWith("q secret", {{"k", "my secret"}, {"j", "none"}}));
  star.Replace(u);
  EXPECT_EQ(u[0]->Resource, "q ?");
  EXPECT_EQ(*u[0]->Meta->Find("k"), "my ?");
  EXPECT_EQ(*u[0]->Meta->Find("j"), "none");
  // The unclosed group gives an error instead of a rule, so dereferencing this result would be
  // invalid.
  EXPECT_FALSE(NewReplaceRule("x", "(", "y"));
}

TEST(ReplacerTest, StatsGroups) {
  struct Case {
    std::string name, pattern, repl;
    uint32_t code;
    std::string resource;
    uint32_t wantCode;
    std::string wantResource;
  };
  // A code of 0 is matched as the text "0", so a rule can fill it in. The "*" row changes both
  // fields, 503 to 504 and "r3" to "r4", whereas "resource.name" leaves the code alone and
  // "other.key" leaves both.
  const Case cases[] = {
      {"http.status_code", "^5..$", "500", 503, "r", 500, "r"},
      {"http.status_code", "^5..$", "5xx", 503, "r", 503, "r"},  // not a number: unchanged
      {"http.status_code", "^0$", "200", 0, "r", 200, "r"},
      {"*", "3", "4", 503, "r3", 504, "r4"},
      {"resource.name", "3", "4", 503, "r3", 503, "r4"},
      {"other.key", "3", "4", 503, "r3", 503, "r3"},
      {"http.status_code", "^.*$", "99999999999", 503, "r", 503, "r"},  // beyond 32 bits
  };
  for (const auto& c : cases) {
    Replacer r({*NewReplaceRule(c.name, c.pattern, c.repl)});
    pb::ClientGroupedStats g;
    g.HTTPStatusCode = c.code;
    g.Resource = c.resource;
    r.ReplaceStatsGroup(g);
    EXPECT_EQ(g.HTTPStatusCode, c.wantCode) << c.name << " " << c.pattern;
    EXPECT_EQ(g.Resource, c.wantResource) << c.name << " " << c.pattern;
  }
}

}  // namespace
}  // namespace kelvane::trace::filters
