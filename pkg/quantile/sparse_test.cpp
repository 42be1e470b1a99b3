/*
 * Checks the bin helpers first and then whole-store operations, comparing exact bin lists so that
 * the place of a remainder bin counts as well as the totals. The store tests set bins and count by
 * hand, run one operation with a config from WithLimit and compare the result. A limit of 0 keeps
 * trimming out of the picture; it is tested on its own and once after a merge.
 */
#include "pkg/quantile/sparse.h"
#include "pkg/quantile/quantile_testutil.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace kelvane::quantile {
namespace {

// Equal neighbours pass, because a key with more than 65535 values takes several bins.
bool Sorted(const binList& bins) {
  for (size_t i = 1; i < bins.size(); ++i) {
    if (bins[i - 1].k > bins[i].k) return false;
  }
  return true;
}

// A config that only carries a bin limit, for the store operations.
Config WithLimit(int64_t limit) {
  Config c = Default();
  c.binLimit = limit;
  return c;
}

TEST(SparseTest, AppendSafeWritesTheRemainderFirst) {
  const struct {
    uint64_t n;
    binList want;
  } cases[] = {
      {0, {}},
      {1, {{7, 1}}},
      {65535, {{7, 65535}}},
      {65536, {{7, 1}, {7, 65535}}},
      {70000, {{7, 4465}, {7, 65535}}},
      {131070, {{7, 65535}, {7, 65535}}},
      {131071, {{7, 1}, {7, 65535}, {7, 65535}}},
  };
  for (const auto& c : cases) {
    // The bin of key 3 shows that appendSafe adds behind what the list already holds; with n = 0
    // it must stay alone.
    binList got = {{3, 9}};
    appendSafe(got, 7, c.n);
    binList want = {{3, 9}};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(got, want) << c.n;
  }
}

TEST(SparseTest, IncrSafe) {
  bin b{1, 65000};
  EXPECT_EQ(incrSafe(b, 535), 0u);
  EXPECT_EQ(b.n, 65535);
  b.n = 65000;
  // Only 535 more fit above 65000, so 600 leaves 65 for the caller to place.
  EXPECT_EQ(incrSafe(b, 600), 65u);
  EXPECT_EQ(b.n, 65535);
}

TEST(SparseTest, TrimLeft) {
  binList wide(4100);
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = {static_cast<Key>(i + 1), 1};
  // Four of the 4100 bins must go: keys 1 to 4, with one value each, join key 5, whose count
  // becomes 1 + 4 = 5.
  binList wideWant(wide.begin() + 4, wide.end());
  wideWant[0].n = 5;

  const struct {
    const char* name;
    binList in;
    int64_t limit;
    binList want;
  } cases[] = {
      {"limit 0 keeps all", {{1, 1}, {2, 1}, {3, 1}}, 0, {{1, 1}, {2, 1}, {3, 1}}},
      {"at the limit", {{1, 1}, {2, 1}}, 2, {{1, 1}, {2, 1}}},
      {"4100 to 4096", wide, 4096, wideWant},
      {"fold into first kept", {{1, 3}, {2, 4}, {5, 10}}, 1, {{5, 17}}},
      // 65535 + 65535 + 10 folded: two full bins recorded along the way,
      // the last 10 overflow the kept bin by 5.
      {"overflow recorded",
       {{1, 65535}, {2, 65535}, {3, 10}, {4, 65530}, {6, 2}},
       2,
       {{2, 65535}, {3, 65535}, {4, 5}, {4, 65535}, {6, 2}}},
      {"kept bin already full", {{1, 65535}, {2, 65535}}, 1, {{2, 65535}, {2, 65535}}},
  };
  for (const auto& c : cases) {
    binList got = c.in;
    trimLeft(got, c.limit);
    EXPECT_EQ(got, c.want) << c.name;
    // Folding may move values to a higher key but must not drop any, even where the result exceeds
    // the limit.
    EXPECT_EQ(Total(got), Total(c.in)) << c.name;
    EXPECT_TRUE(Sorted(got)) << c.name;
  }
}

TEST(SparseTest, InsertMergesSortedRuns) {
  sparseStore s;
  s.bins = {{2, 1}, {5, 65535}, {9, 3}};
  s.count = 65539;
  // Sorted, these are 1, 1, 5, 5, 9, 9, 12. Key 5 already has a full bin, so two more values make
  // 65537, stored as 2 and then 65535.
  std::vector<Key> keys = {9, 1, 5, 5, 12, 1, 9};
  s.insert(WithLimit(0), keys);
  const binList want = {{1, 2}, {2, 1}, {5, 2}, {5, 65535}, {9, 5}, {12, 1}};
  EXPECT_EQ(s.bins, want);
  EXPECT_EQ(s.count, 65546);
  EXPECT_EQ(static_cast<uint64_t>(s.count), Total(s.bins));
}

TEST(SparseTest, InsertCountsTakesOnePairAtATime) {
  sparseStore s;
  s.bins = {{5, 1}, {8, 1}};
  s.count = 2;
  std::vector<KeyCount> kcs = {{5, 2}, {3, 70000}, {5, 2}};
  s.insertCounts(WithLimit(0), kcs);
  // The second pair of key 5 comes after the existing bin was consumed and
  // becomes a bin of its own.
  const binList want = {{3, 4465}, {3, 65535}, {5, 3}, {5, 2}, {8, 1}};
  EXPECT_EQ(s.bins, want);
  EXPECT_EQ(s.count, 70006);
}

TEST(SparseTest, MergeAddsEqualKeysAndTrims) {
  sparseStore a, b;
  a.bins = {{1, 1}, {4, 40000}};
  a.count = 40001;
  b.bins = {{0, 2}, {4, 40000}, {6, 1}};
  b.count = 40003;
  a.merge(WithLimit(3), b);
  // {0:2, 1:1, 4:14465, 4:65535, 6:1} trimmed to 3: 3 folded into 14465.
  const binList want = {{4, 14468}, {4, 65535}, {6, 1}};
  EXPECT_EQ(a.bins, want);
  EXPECT_EQ(a.count, 80004);
  EXPECT_EQ(Total(a.bins), 80004u);
}

TEST(SparseTest, MergeWithItself) {
  sparseStore s;
  s.bins = {{1, 2}, {3, 40000}};
  s.count = 40002;
  // Source and target are one object, so the merge must not read bins it has already changed. Key
  // 3 doubles to 80000 = 14465 + 65535.
  s.merge(WithLimit(0), s);
  const binList want = {{1, 4}, {3, 14465}, {3, 65535}};
  EXPECT_EQ(s.bins, want);
  EXPECT_EQ(s.count, 80004);
}

TEST(SparseTest, BinListText) {
  EXPECT_EQ(BinListString({}), "");
  // Position 0 is a multiple of 32 too, hence the leading line break.
  EXPECT_EQ(BinListString({{1, 2}, {-3, 4}}), "\n1:2 -3:4");
  binList many(33, bin{1, 1});
  std::string want = "\n1:1";
  for (int i = 1; i < 32; ++i) want += " 1:1";
  want += "\n1:1";
  EXPECT_EQ(BinListString(many), want);
}

TEST(SparseTest, MemSizeCountsFourBytesPerBin) {
  sparseStore s;
  s.bins.reserve(10);
  s.bins = {{1, 1}, {2, 1}};
  const auto [used, allocated] = s.MemSize();
  EXPECT_EQ(used, sizeof(sparseStore) + 8);
  // Uses the real capacity, since reserve may allocate more than 10.
  EXPECT_EQ(allocated, sizeof(sparseStore) + 4 * s.bins.capacity());
  s.Reset();
  EXPECT_TRUE(s.bins.empty());
  EXPECT_EQ(s.count, 0);
  EXPECT_GE(s.bins.capacity(), 10u);
}

}  // namespace
}  // namespace kelvane::quantile
