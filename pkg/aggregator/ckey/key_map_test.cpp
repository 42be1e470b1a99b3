#include "pkg/aggregator/ckey/key_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pkg/util/heapcount/heapcount_testutil.h"

namespace kelvane::ckey {
namespace {

// Checks every key of `ref` is found with its own context and that the
// removed keys are gone.
void ExpectSame(const KeyMap<std::unique_ptr<std::string>>& table, const std::map<ContextKey, std::string>& ref,
                const std::vector<ContextKey>& removed) {
  ASSERT_EQ(table.size(), ref.size());
  for (const auto& [key, name] : ref) {
    const auto* ctx = table.find(key);
    ASSERT_NE(ctx, nullptr) << key;
    EXPECT_EQ(**ctx, name) << key;
  }
  for (auto key : removed) {
    if (!ref.contains(key)) {
      EXPECT_EQ(table.find(key), nullptr) << key;
    }
  }
}

// Random and sequential keys (the latter share all high bits), inserted
// through several growths, then removed in random order and put back:
// removals (erased or taken out) in the middle of probe runs, across the
// wrap-around of the table, must leave every other key reachable; in a
// table half full at most, and in one filled to 7/8 (long probe runs).
TEST(KeyMapTest, InsertEraseReinsertKeepsEveryKeyReachable) {
  std::mt19937_64 rng(7);
  std::vector<std::vector<ContextKey>> keySets(2);
  for (int i = 0; i < 3000; ++i) keySets[0].push_back(rng());
  for (ContextKey k = 1; k <= 3000; ++k) keySets[1].push_back(k);

  for (unsigned load : {4u, 7u})
    for (const auto& keys : keySets) {
      KeyMap<std::unique_ptr<std::string>> table(load);
      std::map<ContextKey, std::string> ref;
      for (auto key : keys) {
        const std::string name = "m" + std::to_string(key);
        table.findOrInsert(key, [&] { return std::make_unique<std::string>(name); });
        ref[key] = name;
      }
      // A second insert of a present key keeps the first context.
      table.findOrInsert(keys[0], [] { return std::make_unique<std::string>("other"); });
      ExpectSame(table, ref, {});

      std::vector<ContextKey> removed = keys;
      std::shuffle(removed.begin(), removed.end(), rng);
      removed.resize(removed.size() * 2 / 3);
      for (size_t i = 0; i < removed.size(); ++i) {
        // Half erased, half taken out with their values.
        if (i % 2 == 0) {
          table.erase(removed[i]);
        } else {
          std::unique_ptr<std::string> taken = table.take(removed[i]);
          ASSERT_NE(taken, nullptr) << removed[i];
          EXPECT_EQ(*taken, ref[removed[i]]);
        }
        ref.erase(removed[i]);
        if (i % 500 == 0) ExpectSame(table, ref, removed);
      }
      table.erase(removed[0]);  // absent: nothing happens
      EXPECT_EQ(table.take(removed[1]), nullptr);
      ExpectSame(table, ref, removed);

      for (size_t i = 0; i < removed.size(); i += 2) {
        const std::string name = "again" + std::to_string(removed[i]);
        table.findOrInsert(removed[i], [&] { return std::make_unique<std::string>(name); });
        ref[removed[i]] = name;
      }
      ExpectSame(table, ref, removed);
    }
}

// Keys of 32 bits (a table of hashes): 0 and the highest key are keys
// like any other, and entries are found, erased and put back through
// growths as with context keys, in slots of 8 bytes.
TEST(KeyMapTest, ThirtyTwoBitKeys) {
  static_assert(sizeof(KeyMap<uint32_t, uint32_t>::Entry) == 8);
  std::mt19937 rng(3);
  std::vector<uint32_t> keys{0, 0xffffffffu, 1};
  for (int i = 0; i < 5000; ++i) keys.push_back(static_cast<uint32_t>(rng()));
  KeyMap<uint32_t, uint32_t> table(6);
  std::map<uint32_t, uint32_t> ref;
  for (uint32_t key : keys) {
    const auto value = static_cast<uint32_t>(ref.size() + 1);
    bool inserted = false;
    const uint32_t got = table.findOrInsert(key, [&] { return value; }, &inserted);
    EXPECT_EQ(inserted, !ref.contains(key));
    ref.try_emplace(key, value);
    EXPECT_EQ(got, ref[key]);
  }
  const auto expectSame = [&] {
    ASSERT_EQ(table.size(), ref.size());
    for (const auto& [key, value] : ref) {
      const uint32_t* v = table.find(key);
      ASSERT_NE(v, nullptr) << key;
      EXPECT_EQ(*v, value) << key;
    }
  };
  expectSame();
  for (size_t i = 0; i < keys.size(); i += 2) {
    table.erase(keys[i]);
    ref.erase(keys[i]);
    EXPECT_EQ(table.find(keys[i]), nullptr) << keys[i];
  }
  expectSame();
  for (size_t i = 0; i < keys.size(); i += 4) table.findOrInsert(keys[i], [&] { return ref[keys[i]] = 7; });
  expectSame();
}

TEST(KeyMapTest, EmptyTableFindsAndErasesNothing) {
  KeyMap<std::unique_ptr<std::string>> table;
  EXPECT_EQ(table.find(0), nullptr);
  EXPECT_EQ(table.find(42), nullptr);
  table.erase(42);
  EXPECT_EQ(table.size(), 0u);
}

// The walk sees every entry once; `inserted` tells a new key from a known one.
TEST(KeyMapTest, ForEachAndInsertedFlag) {
  KeyMap<std::unique_ptr<int>> m;
  bool inserted = false;
  for (int i = 0; i < 100; ++i) {
    m.findOrInsert(static_cast<ContextKey>(i * 7919), [&] { return std::make_unique<int>(i); }, &inserted);
    EXPECT_TRUE(inserted);
  }
  m.findOrInsert(0, [] { return std::make_unique<int>(-1); }, &inserted);
  EXPECT_FALSE(inserted);
  int sum = 0, n = 0;
  m.forEach([&](ContextKey k, const std::unique_ptr<int>& v) {
    EXPECT_EQ(k, static_cast<ContextKey>(*v * 7919));
    sum += *v;
    ++n;
  });
  EXPECT_EQ(n, 100);
  EXPECT_EQ(sum, 99 * 100 / 2);
  m.clear();
  EXPECT_EQ(m.find(0), nullptr);
  EXPECT_TRUE(m.empty());
}

// forEachAhead visits what forEach visits, in the same order, and hands
// `ahead` only stored values.
TEST(KeyMapTest, ForEachAheadVisitsEveryEntryOnce) {
  KeyMap<std::unique_ptr<int>> m;
  for (int k = 1; k <= 300; ++k) m.findOrInsert(static_cast<ContextKey>(k) * 7919, [k] { return std::make_unique<int>(k); });
  std::vector<ContextKey> want, got;
  m.forEach([&](ContextKey k, const std::unique_ptr<int>&) { want.push_back(k); });
  for (size_t distance : {0u, 1u, 8u, 5000u}) {
    got.clear();
    size_t aheads = 0;
    m.forEachAhead(
        distance,
        [&](const std::unique_ptr<int>& v) {
          EXPECT_NE(v, nullptr);
          ++aheads;
        },
        [&](ContextKey k, std::unique_ptr<int>& v) {
          EXPECT_EQ(static_cast<ContextKey>(*v) * 7919, k);
          got.push_back(k);
        });
    EXPECT_EQ(got, want) << distance;
    EXPECT_LE(aheads, want.size()) << distance;
  }
}

// A table made to fill to 7/8 holds the same keys in no more memory than
// one half full at most, and in less for many sizes: up to 16/7 slots'
// worth per entry, against up to 4.
TEST(KeyMapTest, TableOfLastingKeysTakesLessMemory) {
  using Table = KeyMap<int>;
  size_t total[8] = {};
  for (size_t n : {1000u, 3000u, 5000u}) {
    size_t bytes[8] = {};
    for (unsigned load : {4u, 7u}) {
      const size_t before = kelvane::testutil::LiveHeapBytes();
      Table table(load);
      for (ContextKey k = 1; k <= n; ++k) table.findOrInsert(k * 7919, [] { return 1; });
      bytes[load] = kelvane::testutil::LiveHeapBytes() - before;
      total[load] += bytes[load];
      ASSERT_EQ(table.size(), n);
    }
    EXPECT_LE(bytes[7], bytes[4]) << n;
    EXPECT_LE(bytes[7], n * sizeof(Table::Entry) * 16 / 7 + 64) << n;
    EXPECT_LE(bytes[4], n * sizeof(Table::Entry) * 4 + 64) << n;
  }
  EXPECT_LT(total[7], total[4]);
}

TEST(KeyMapTest, ShrinkGivesBackTheMemoryOfAnEmptiedTable) {
  const size_t before = kelvane::testutil::LiveHeapBytes();
  KeyMap<int> m;
  for (ContextKey k = 1; k <= 10000; ++k) m.findOrInsert(k * 7919, [] { return 1; });
  const size_t full = kelvane::testutil::LiveHeapBytes();
  m.shrink();
  EXPECT_EQ(kelvane::testutil::LiveHeapBytes(), full);  // full enough: kept
  for (ContextKey k = 11; k <= 10000; ++k) m.erase(k * 7919);
  EXPECT_EQ(kelvane::testutil::LiveHeapBytes(), full);  // erasing alone gives nothing back
  m.shrink();
  EXPECT_LE(kelvane::testutil::LiveHeapBytes() - before, (full - before) / 64);
  ASSERT_EQ(m.size(), 10u);
  for (ContextKey k = 1; k <= 10; ++k) EXPECT_NE(m.find(k * 7919), nullptr) << k;
  EXPECT_EQ(m.find(11 * 7919), nullptr);
}

// The layout changes whenever values may move, and only then; copies have
// their own, a move takes it along.
TEST(KeyMapTest, LayoutChangesWhenValuesMayMove) {
  KeyMap<std::unique_ptr<int>> m;
  m.findOrInsert(1, [] { return std::make_unique<int>(1); });
  uint64_t layout = m.layout();
  m.findOrInsert(2, [] { return std::make_unique<int>(2); });  // room: nothing moves
  EXPECT_EQ(m.layout(), layout);
  const size_t slots = m.capacity();
  for (ContextKey k = 3; m.capacity() == slots; ++k) m.findOrInsert(k, [k] { return std::make_unique<int>(k); });
  EXPECT_NE(m.layout(), layout);  // grown
  layout = m.layout();
  m.erase(999);  // absent
  EXPECT_EQ(m.layout(), layout);
  m.erase(2);
  EXPECT_NE(m.layout(), layout);
  layout = m.layout();
  KeyMap<std::unique_ptr<int>> moved(std::move(m));
  EXPECT_EQ(moved.layout(), layout);
  EXPECT_NE(m.layout(), layout);  // NOLINT(bugprone-use-after-move): the moved-from map is empty
  KeyMap<int> a;
  a.findOrInsert(5, [] { return 5; });
  KeyMap<int> b(a);
  EXPECT_NE(b.layout(), a.layout());
  b.clear();
  EXPECT_EQ(b.size(), 0u);
}

}  // namespace
}  // namespace kelvane::ckey
