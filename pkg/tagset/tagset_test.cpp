#include "pkg/tagset/tagset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pkg/util/murmur3.h"

namespace kelvane::tagset {
namespace {

template <class T>
std::vector<std::string> Sorted(std::span<const T> tags) {
  std::vector<std::string> v(tags.begin(), tags.end());
  std::sort(v.begin(), v.end());
  return v;
}

uint64_t XorOf(const std::set<std::string>& tags) {
  uint64_t x = 0;
  for (const auto& t : tags) x ^= HashTag(t);
  return x;
}

TEST(HashTagTest, IsFirstHalfOfMurmur3AndEmptyIsZero) {
  EXPECT_EQ(HashTag(""), 0u);
  EXPECT_EQ(HashTag("env:prod"), util::Murmur3Sum128("env:prod").h1);
}

// Every strategy (pairwise behind a bitmap up to 24 tags, table up to 512,
// sort above) must
// give the XOR of the distinct hashes and leave exactly the distinct tags.
TEST(HashGeneratorTest, XorOfDistinctTagsForEverySize) {
  struct Case {
    size_t distinct;
    size_t duplicates;
  } cases[] = {
      {0, 0}, {1, 0}, {1, 3}, {2, 2}, {4, 0}, {3, 1}, {4, 1}, {5, 0}, {5, 5}, {10, 8}, {12, 12}, {20, 4}, {24, 0},
      {16, 40}, {100, 100}, {400, 112}, {511, 1}, {512, 0}, {513, 0}, {300, 300}, {1000, 50},
  };
  std::mt19937 rng(7);
  HashGenerator g;
  HashingTagsAccumulator acc;
  for (const auto& c : cases) {
    std::vector<std::string> all;
    std::set<std::string> distinct;
    for (size_t i = 0; i < c.distinct; ++i) {
      all.push_back("tag" + std::to_string(i) + ":some-typical-value");
      distinct.insert(all.back());
    }
    for (size_t i = 0; i < c.duplicates; ++i) all.push_back(all[rng() % c.distinct]);
    std::shuffle(all.begin(), all.end(), rng);

    acc.Reset();
    acc.AppendAll(all);
    SCOPED_TRACE(testing::Message() << c.distinct << " distinct + " << c.duplicates << " duplicates");
    EXPECT_EQ(g.Hash(acc), XorOf(distinct));
    EXPECT_EQ(Sorted(acc.Get()), std::vector<std::string>(distinct.begin(), distinct.end()));
    // Hashes still belong to the tags at the same position.
    for (size_t i = 0; i < acc.Len(); ++i) ASSERT_EQ(acc.Hashes()[i], HashTag(acc.Get()[i]));
    if (all.size() > 512) {
      EXPECT_TRUE(std::is_sorted(acc.Get().begin(), acc.Get().end()));
    }
  }
}

TEST(HashGeneratorTest, DuplicateIsReplacedByLastEntry) {
  HashGenerator g;
  HashingTagsAccumulator acc;
  // "a" at 2 is a duplicate, "c" (last) takes its place.
  acc.Append({"a", "b", "a", "c"});
  g.Hash(acc);
  EXPECT_EQ(acc.Copy(), (std::vector<std::string>{"a", "b", "c"}));
  // With more tags: the same rule.
  acc.Reset();
  acc.Append({"a", "b", "a", "c", "d", "e"});
  g.Hash(acc);
  EXPECT_EQ(acc.Copy(), (std::vector<std::string>{"a", "b", "e", "c", "d"}));
}

TEST(HashGeneratorTest, EqualHashesWithDifferentTextsBothSurvive) {
  HashGenerator g;
  for (size_t n : {2u, 30u, 600u}) {  // one size per strategy
    HashingTagsAccumulator acc;
    acc.AppendWithHash("x", 99);
    acc.AppendWithHash("y", 99);
    for (size_t i = 2; i < n; ++i) acc.Append("t" + std::to_string(i));
    // And a true duplicate of "y" behind them, which must go.
    acc.AppendWithHash("y", 99);
    size_t before = acc.Len();
    g.Hash(acc);
    EXPECT_EQ(acc.Len(), before - 1) << n;
  }
}

TEST(HashGeneratorTest, FullTableOf512DistinctTagsAndReuse) {
  HashGenerator g;
  HashingTagsAccumulator acc;
  std::set<std::string> distinct;
  for (int i = 0; i < 512; ++i) distinct.insert(std::to_string(i));
  for (const auto& t : distinct) acc.Append(t);
  EXPECT_EQ(g.Hash(acc), XorOf(distinct));
  EXPECT_EQ(acc.Len(), 512u);
  // A second, smaller call on the same generator must not see old slots.
  acc.Reset();
  acc.Append({"0", "1", "2", "3", "4", "0"});
  EXPECT_EQ(g.Hash(acc), XorOf({"0", "1", "2", "3", "4"}));
}

TEST(HashingTagsAccumulatorTest, SortUniqSortsBothListsTogether) {
  HashingTagsAccumulator acc;
  acc.Append({"c", "a", "b", "a", "c"});
  acc.SortUniq();
  EXPECT_EQ(acc.Copy(), (std::vector<std::string>{"a", "b", "c"}));
  for (size_t i = 0; i < acc.Len(); ++i) EXPECT_EQ(acc.Hashes()[i], HashTag(acc.Get()[i]));

  HashingTagsAccumulator one;
  one.Append("only");
  one.SortUniq();
  EXPECT_EQ(one.Copy(), (std::vector<std::string>{"only"}));
}

// Orders that stress the in-place sort: sorted, reversed, all equal, few
// distinct values, random.
TEST(HashingTagsAccumulatorTest, SortUniqMatchesReferenceOnHardOrders) {
  std::mt19937 rng(11);
  auto name = [](size_t i) { return "k" + std::to_string(i); };
  std::vector<std::vector<std::string>> inputs;
  for (size_t n : {13u, 100u, 2000u}) {
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i) v.push_back(name(i));
    std::sort(v.begin(), v.end());
    inputs.push_back(v);
    inputs.push_back({v.rbegin(), v.rend()});
    inputs.push_back(std::vector<std::string>(n, "same"));
    std::vector<std::string> few;
    for (size_t i = 0; i < n; ++i) few.push_back(name(rng() % 3));
    inputs.push_back(few);
    std::shuffle(v.begin(), v.end(), rng);
    inputs.push_back(v);
  }
  for (const auto& in : inputs) {
    HashingTagsAccumulator acc;
    acc.AppendAll(in);
    acc.SortUniq();
    std::vector<std::string> want = in;
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    ASSERT_EQ(acc.Copy(), want) << in.size();
    for (size_t i = 0; i < acc.Len(); ++i) ASSERT_EQ(acc.Hashes()[i], HashTag(acc.Get()[i]));
  }
}

TEST(HashingTagsAccumulatorTest, ResetTruncateAndDup) {
  HashingTagsAccumulator acc;
  acc.Append({"a", "b", "c"});
  HashingTagsAccumulator dup = acc.Dup();
  acc.Truncate(1);
  EXPECT_EQ(acc.Copy(), (std::vector<std::string>{"a"}));
  acc.Truncate(5);  // never grows
  EXPECT_EQ(acc.Len(), 1u);
  acc.Reset();
  acc.Append("z");
  EXPECT_EQ(acc.Copy(), (std::vector<std::string>{"z"}));
  EXPECT_EQ(dup.Copy(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(dup.Hashes()[2], HashTag("c"));
}

// Borrowed tags are views of the caller's texts, copied ones live in the
// buffer's own store; both kinds mixed must survive the store's growth
// (which moves its texts), sorting and de-duplication, and a refill after
// Reset. A Dup owns all of its texts.
TEST(HashingTagsAccumulatorTest, BorrowedAndCopiedTagsMixed) {
  std::vector<std::string> borrowed;
  for (int i = 0; i < 40; ++i) borrowed.push_back("borrowed:" + std::to_string(i % 25));
  HashingTagsAccumulator acc(2);
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> want;
    for (int i = 0; i < 40; ++i) {
      // Copied texts from a temporary that dies at once.
      acc.Append(std::string("copied:") + std::to_string(i % 30) + std::string(20 * round, 'x'));
      want.push_back("copied:" + std::to_string(i % 30) + std::string(20 * round, 'x'));
      acc.AppendBorrowed(std::span(borrowed).subspan(static_cast<size_t>(i), 1));
      want.push_back(borrowed[static_cast<size_t>(i)]);
    }
    // Tags given with their hashes, duplicates of earlier ones.
    acc.AppendBorrowedWithHashes(std::span(borrowed).first(2),
                                 std::vector<uint64_t>{HashTag(borrowed[0]), HashTag(borrowed[1])});
    acc.SortUniq();
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(acc.Copy(), want);
    HashingTagsAccumulator dup = acc.Dup();
    acc.Reset();
    EXPECT_EQ(acc.Len(), 0u);
    EXPECT_EQ(Sorted(dup.Get()).size(), dup.Len());
    for (size_t i = 0; i < dup.Len(); ++i) EXPECT_EQ(dup.HashAt(i), HashTag(dup.TagAt(i)));
  }
}

TEST(HashedTagsTest, AppendHashedKeepsGivenHashesAndSliceSharesStorage) {
  HashedTags h = HashedTags::FromHashed({"a", "b", "c"}, {1, 2, 3});
  HashedTags s = h.Slice(1, 3);
  ASSERT_EQ(s.Len(), 2u);
  EXPECT_EQ(&s.Get()[0], &h.Get()[1]);
  EXPECT_EQ(&s.Hashes()[1], &h.Hashes()[2]);
  EXPECT_EQ(s.Copy(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(h.Slice(2, 99).Len(), 1u);
  EXPECT_EQ(h.Slice(5, 1).Len(), 0u);

  HashingTagsAccumulator acc;
  acc.AppendHashed(s);
  EXPECT_EQ(std::vector<uint64_t>(acc.Hashes().begin(), acc.Hashes().end()), (std::vector<uint64_t>{2, 3}));

  HashedTags f = HashedTags::FromSlice({"x"});
  EXPECT_EQ(f.Hashes()[0], HashTag("x"));
  EXPECT_EQ(HashedTags().Len(), 0u);
  EXPECT_TRUE(HashedTags().Get().empty());
}

TEST(HashlessTagsAccumulatorTest, AppendAndSortUniq) {
  HashlessTagsAccumulator acc;
  acc.Append({"b", "a"});
  acc.AppendHashed(HashedTags::FromSlice({"b", "c"}));
  acc.SortUniq();
  EXPECT_EQ(acc.Get(), (std::vector<std::string>{"a", "b", "c"}));
  acc.Reset();
  EXPECT_TRUE(acc.Get().empty());
}

}  // namespace
}  // namespace kelvane::tagset
