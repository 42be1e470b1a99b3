/*
 * Pins down what a context key depends on: the name, the host and the set of tags, each in its own
 * role, but not tag order, tag repetition or the generator used. Most cases build keys through
 * KeyOf; the others fill an accumulator themselves because they inspect it, reuse it or need the
 * tags hash as well. The last case counts heap allocations around repeated rounds on a warm
 * accumulator.
 */
#include "pkg/aggregator/ckey/ckey.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/util/heapcount/heapcount_testutil.h"

namespace kelvane::ckey {
namespace {

// The generator comes from the caller, so consecutive calls run through the same remembered state,
// while the accumulator is new each time and carries no tags over.
ContextKey KeyOf(KeyGenerator& g, std::string_view name, std::string_view host, std::vector<std::string> tags) {
  tagset::HashingTagsAccumulator acc;
  acc.AppendAll(tags);
  return g.Generate(name, host, acc);
}

TEST(ContextKeyTest, TagOrderAndRepetitionDoNotMatter) {
  KeyGenerator g;
  tagset::HashingTagsAccumulator first, second;
  first.Append({"a", "b"});
  second.Append({"b", "a", "a"});
  EXPECT_EQ(g.Generate("m", "h", first), g.Generate("m", "h", second));
  // The accumulator itself ends up without the repeat: three tags were appended, two are left once
  // the key is made.
  EXPECT_EQ(second.Len(), 2u);
}

// The parts of a context are not interchangeable: moving a text from one
// part to another gives another key.
TEST(ContextKeyTest, PartsCannotStandInForEachOther) {
  KeyGenerator g;
  struct Case {
    std::string name, host;
    std::vector<std::string> tags;
  } pairs[][2] = {
      {{"a", "b", {}}, {"b", "a", {}}},
      {{"a", "", {}}, {"", "a", {}}},
      {{"a", "", {}}, {"", "", {"a"}}},
      {{"", "a", {}}, {"", "", {"a"}}},
      {{"m", "h", {"x"}}, {"m", "x", {"h"}}},
      {{"m", "m", {}}, {"h", "h", {}}},
  };
  for (auto& p : pairs) {
    EXPECT_NE(KeyOf(g, p[0].name, p[0].host, p[0].tags), KeyOf(g, p[1].name, p[1].host, p[1].tags))
        << p[0].name << "/" << p[0].host << " vs " << p[1].name << "/" << p[1].host;
  }
  // A context whose name equals its host no longer collapses to 0.
  EXPECT_FALSE(IsZero(KeyOf(g, "same", "same", {})));
  EXPECT_TRUE(IsZero(0));
}

TEST(ContextKeyTest, DistinctContextsDiffer) {
  KeyGenerator g;
  std::vector<ContextKey> keys = {
      KeyOf(g, "m", "h", {}),         KeyOf(g, "m", "h", {"a"}),      KeyOf(g, "m", "h", {"a", "b"}),
      KeyOf(g, "m", "h2", {"a"}),     KeyOf(g, "m2", "h", {"a"}),     KeyOf(g, "m", "", {}),
      KeyOf(g, "", "", {}),
  };
  // Compares each unordered pair once: 7 keys give 6 + 5 + 4 + 3 + 2 + 1 = 21 comparisons.
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]) << i << " vs " << j;
  }
}

TEST(ContextKeyTest, KeyFromTheTagsHashMatchesTheFullOne) {
  struct Case {
    std::string name, host;
    std::vector<std::string> tags;
  };
  // Hosts alternate and repeat, for the generator's remembered host.
  const std::vector<Case> cases = {
      {"m", "h", {"a", "b"}},          {"m", "h", {"b", "a", "a"}}, {"m", "other", {"a", "b"}},
      {"n", "other", {}},              {"n", "", {"x:1"}},          {"n", "h", {"x:1"}},
      {"m", "h", {"a", "b"}},          {"", "", {""}},              {"long.metric.name.beyond.one.block", "h", {"a"}},
  };
  // Kept apart so that fromHash sees nothing but hash-based calls: a host it remembers can only
  // come from that path.
  KeyGenerator full, fromHash;
  for (const Case& c : cases) {
    tagset::HashingTagsAccumulator acc;
    acc.AppendAll(c.tags);
    uint64_t tagsHash = 0;
    const ContextKey want = full.Generate(c.name, c.host, acc, &tagsHash);
    EXPECT_EQ(fromHash.GenerateWithTagsHash(c.name, c.host, tagsHash), want) << c.name << "/" << c.host;
    EXPECT_EQ(want, KeyOf(full, c.name, c.host, c.tags));
  }
}

TEST(ContextKeyTest, StableAcrossGenerators) {
  KeyGenerator a, b;
  EXPECT_EQ(KeyOf(a, "m", "h", {"x", "y"}), KeyOf(b, "m", "h", {"y", "x"}));
}

TEST(ContextKeyTest, GenerateAllocatesNothingWithWarmBuffer) {
  KeyGenerator g;
  tagset::HashingTagsAccumulator acc;
  for (size_t n : {1u, 4u, 10u, 64u, 513u}) {
    std::vector<std::string> tags;
    // Built before the count is read, so these strings' own allocations stay out of it.
    for (size_t i = 0; i < n; ++i) tags.push_back("some_tag_name_" + std::to_string(i) + ":with-a-long-value");
    tags.push_back(tags.front());  // one duplicate
    // Warm up: the buffer grows to its size once.
    acc.Reset();
    acc.AppendAll(tags);
    g.Generate("metric.name", "host", acc);

    // Read after the warm-up, so the difference below covers the three rounds alone; one
    // allocation per round would show as 3.
    const long before = kelvane::testutil::HeapAllocations();
    for (int round = 0; round < 3; ++round) {
      acc.Reset();
      acc.AppendAll(tags);
      g.Generate("metric.name", "host", acc);
    }
    EXPECT_EQ(kelvane::testutil::HeapAllocations() - before, 0) << n << " tags";
  }
}

}  // namespace
}  // namespace kelvane::ckey
