/*
 * Pins down the results of the tag tools and of the glob matcher behind them with small literal
 * inputs. The metadata cases run a whole path: InitMetadataAsTags prepares the map and the globs,
 * AddMetadataAsTags feeds matches into a TagList, and Compute returns the lists to compare. The
 * TagList test also needs a config, which must hold the separators before the list is built.
 */
#include "pkg/tagger/utils/utils.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pkg/cascara/value.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"

namespace kelvane::tagger::utils {
namespace {

using Tags = std::vector<std::string>;

std::shared_ptr<config::Config> NewCfg() {
  auto cfg = config::NewConfig("kelvane", "KEL_TEST_TAGGER_UTILS", cascara::Replacer{{".", "_"}});
  config::InitConfig(*cfg);
  return cfg;
}

// Takes its argument by value, so the caller's list keeps its order and comparisons don't depend
// on the order Compute returns.
Tags Sorted(Tags t) {
  std::sort(t.begin(), t.end());
  return t;
}

TEST(TagList, AddingRules) {
  auto cfg = NewCfg();
  cfg->Set("tag_value_split_separator", cascara::Map{{"team", cascara::Value(std::string(";"))},
                                                     {"csv", cascara::Value(std::string(","))},
                                                     {"each", cascara::Value(std::string(""))}});
  TagList tl = NewTagList(*cfg);
  tl.AddAuto("+pod_name", "x");
  // Without the "+" no name is left, so nothing is added, just as for the empty name and the empty
  // value below.
  tl.AddAuto("+", "y");
  tl.AddLow("", "v");
  tl.AddLow("n", "");
  tl.AddLow("team", "a;b");
  tl.AddLow("owner", "a;b");
  // Splitting keeps the empty middle piece, which is why "csv:" is expected although an empty
  // value passed directly is dropped.
  tl.AddLow("csv", "a,,b");
  tl.AddLow("each", "xy");
  tl.AddStandard("env", "prod");
  tl.AddLow("env", "prod");  // a set: held once
  auto c = tl.Compute();
  EXPECT_EQ(Sorted(c.high), (Tags{"pod_name:x"}));
  EXPECT_EQ(Sorted(c.low),
            (Tags{"csv:", "csv:a", "csv:b", "each:x", "each:y", "env:prod", "owner:a;b", "team:a", "team:b"}));
  EXPECT_EQ(c.standard, (Tags{"env:prod"}));
  // The copy has its own sets: adding to it gives 10 low tags there while the source stays at 9.
  TagList copy = tl.Copy();
  copy.AddLow("extra", "1");
  EXPECT_EQ(tl.Compute().low.size(), 9u);
  EXPECT_EQ(copy.Compute().low.size(), 10u);
}

TEST(ComputeTagsHash, Cases) {
  EXPECT_EQ(ComputeTagsHash({}), "");
  EXPECT_EQ(ComputeTagsHash({"b", "a"}), "8326707b4eb37b8");
  EXPECT_EQ(ComputeTagsHash({"a", "b"}), "8326707b4eb37b8");
  // Repeated tags are sorted but not removed before hashing, so callers must drop duplicates
  // themselves if they should not count.
  EXPECT_NE(ComputeTagsHash({"a", "a"}), ComputeTagsHash({"a"}));
}

TEST(ConcatenateTags, KeepsOrder) {
  Tags a{"a"}, empty, bc{"b", "c"};
  EXPECT_EQ(ConcatenateTags({&a, &empty, &bc}), (Tags{"a", "b", "c"}));
  EXPECT_TRUE(ConcatenateTags({}).empty());
}

TEST(MetadataAsTags, PatternsAndTemplates) {
  struct Case {
    std::map<std::string, std::string> patterns;
    std::string name, value;
    Tags low, high;
  };
  // Matching uses the lower-cased name, yet the template inserts the original: "App*" matches
  // "Application" and yields "Application:web". An exact key and a glob can both match, giving
  // "app" two tags.
  const std::vector<Case> cases{
      {{{"App*", "%%label%%"}}, "Application", "web", {"Application:web"}, {}},
      {{{"team", "+owner"}}, "TEAM", "a", {}, {"owner:a"}},
      {{{"x", "%%label%%_%%foo%%"}}, "x", "v", {"x_:v"}, {}},
      {{{"app", "a"}, {"a*", "b"}}, "app", "v", {"a:v", "b:v"}, {}},
      {{{"a.*", "%%annotation%%"}}, "a.b/c", "v", {"a.b/c:v"}, {}},
      {{{"exact", "e"}}, "exactly", "v", {}, {}},
  };
  for (const auto& c : cases) {
    auto [m, globs] = InitMetadataAsTags(c.patterns);
    TagList tl;
    AddMetadataAsTags(c.name, c.value, m, globs, tl);
    auto got = tl.Compute();
    EXPECT_EQ(Sorted(got.low), c.low) << c.name;
    EXPECT_EQ(Sorted(got.high), c.high) << c.name;
  }
  auto [m, globs] = InitMetadataAsTags({{"Viz*", "%%label%%"}});
  EXPECT_TRUE(m.contains("viz*"));
  EXPECT_TRUE(globs.contains("viz*"));
}

TEST(Glob, Matching) {
  struct Case {
    std::string pattern, name;
    bool want;
  };
  // The text before and after a star may not overlap: "a*a" needs two characters, so "a" fails.
  const std::vector<Case> cases{
      {"*", "", true},
      {"*", "anything/at.all", true},
      {"a*", "abc", true},
      {"a*", "ba", false},
      {"*c", "abc", true},
      {"*c", "abcd", false},
      {"a*c", "ac", true},
      {"a*a", "a", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "acb", false},
      {"*ab*", "xaby", true},
      {"ab", "ab", true},
      {"ab", "abc", false},
      {"**", "x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Glob::Compile(c.pattern).Match(c.name), c.want) << c.pattern << " " << c.name;
}

TEST(Glob, HostileInputStaysLinear) {
  // A pattern that makes a backtracking matcher exponential or quadratic.
  std::string pattern;
  // Builds 200 "a*" pairs and a final "b" that the all-"a" name can't satisfy, so the match must
  // fail.
  for (int i = 0; i < 200; ++i) pattern += "a*";
  pattern += "b";
  const std::string name(100000, 'a');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Glob::Compile(pattern).Match(name));
  // Generous bound: a backtracking matcher takes minutes here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(StringInRuneset, Cases) {
  EXPECT_TRUE(StringInRuneset("abc", "cba"));
  EXPECT_FALSE(StringInRuneset("abd", "abc"));
  EXPECT_TRUE(StringInRuneset("", ""));
  EXPECT_TRUE(StringInRuneset("éa", "aé"));
}

}  // namespace
}  // namespace kelvane::tagger::utils
