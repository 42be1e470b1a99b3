#include "pkg/aggregator/context_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace kelvane::aggregator {
namespace {

// Checks every key of `ref` is found with its own context and that the
// removed keys are gone.
void ExpectSame(const contextTable& table, const std::map<ckey::ContextKey, std::string>& ref,
                const std::vector<ckey::ContextKey>& removed) {
  ASSERT_EQ(table.size(), ref.size());
  for (const auto& [key, name] : ref) {
    const Context* ctx = table.find(key);
    ASSERT_NE(ctx, nullptr) << key;
    EXPECT_EQ(ctx->Name, name) << key;
  }
  for (auto key : removed) {
    if (!ref.contains(key)) {
      EXPECT_EQ(table.find(key), nullptr) << key;
    }
  }
}

// Random and sequential keys (the latter share all high bits), inserted
// through several growths, then removed in random order and put back:
// removals in the middle of probe runs, across the wrap-around of the
// table, must leave every other key reachable.
TEST(ContextTableTest, InsertEraseReinsertKeepsEveryKeyReachable) {
  std::mt19937_64 rng(7);
  std::vector<std::vector<ckey::ContextKey>> keySets(2);
  for (int i = 0; i < 3000; ++i) keySets[0].push_back(rng());
  for (ckey::ContextKey k = 1; k <= 3000; ++k) keySets[1].push_back(k);

  for (const auto& keys : keySets) {
    contextTable table;
    std::map<ckey::ContextKey, std::string> ref;
    for (auto key : keys) {
      const std::string name = "m" + std::to_string(key);
      table.findOrInsert(key, [&] { return Context{name, {}, ""}; });
      ref[key] = name;
    }
    // A second insert of a present key keeps the first context.
    table.findOrInsert(keys[0], [] { return Context{"other", {}, ""}; });
    ExpectSame(table, ref, {});

    std::vector<ckey::ContextKey> removed = keys;
    std::shuffle(removed.begin(), removed.end(), rng);
    removed.resize(removed.size() * 2 / 3);
    for (size_t i = 0; i < removed.size(); ++i) {
      table.erase(removed[i]);
      ref.erase(removed[i]);
      if (i % 500 == 0) ExpectSame(table, ref, removed);
    }
    table.erase(removed[0]);  // absent: nothing happens
    ExpectSame(table, ref, removed);

    for (size_t i = 0; i < removed.size(); i += 2) {
      const std::string name = "again" + std::to_string(removed[i]);
      table.findOrInsert(removed[i], [&] { return Context{name, {}, ""}; });
      ref[removed[i]] = name;
    }
    ExpectSame(table, ref, removed);
  }
}

TEST(ContextTableTest, EmptyTableFindsAndErasesNothing) {
  contextTable table;
  EXPECT_EQ(table.find(0), nullptr);
  EXPECT_EQ(table.find(42), nullptr);
  table.erase(42);
  EXPECT_EQ(table.size(), 0u);
}

// The resolver keeps the name, host and de-duplicated tags of each context
// and forgets exactly the expired ones.
TEST(ContextResolverTest, TracksAndExpiresManyContexts) {
  timestampContextResolver r;
  std::vector<ckey::ContextKey> keys;
  for (int i = 0; i < 2000; ++i) {
    metrics::MetricSample s;
    s.Name = "metric." + std::to_string(i);
    s.Host = "host" + std::to_string(i % 3);
    s.Tags = {"b:" + std::to_string(i % 7), "a:1", "a:1"};
    keys.push_back(r.trackContext(s, i < 1000 ? 10 : 20));
    EXPECT_EQ(r.trackContext(s, i < 1000 ? 10 : 20), keys.back());
  }
  ASSERT_EQ(r.length(), 2000u);
  auto expired = r.expireContexts(15);
  EXPECT_EQ(expired.size(), 1000u);
  ASSERT_EQ(r.length(), 1000u);
  for (int i = 0; i < 2000; ++i) {
    const Context* ctx = r.get(keys[static_cast<size_t>(i)]);
    if (i < 1000) {
      EXPECT_EQ(ctx, nullptr);
      continue;
    }
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->Name, "metric." + std::to_string(i));
    EXPECT_EQ(ctx->Host, "host" + std::to_string(i % 3));
    std::vector<std::string> tags = ctx->Tags;
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<std::string>{"a:1", "b:" + std::to_string(i % 7)}));
  }
}

}  // namespace
}  // namespace kelvane::aggregator
