#include "pkg/trace/pb/flat_map.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::trace::pb {
namespace {

// Keys of every length up to past the word compares (0 to 40 bytes), and
// for each length keys that differ in one byte only: the first, one in the
// middle, the last, and one in each word a compare reads.
std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  for (size_t n = 0; n <= 40; ++n) {
    std::string base(n, 'k');
    for (size_t i = 0; i < n; ++i) base[i] = static_cast<char>('a' + i % 26);
    keys.push_back(base);
    for (size_t at : {size_t{0}, n / 2, n - 1, size_t{7}, size_t{8}, size_t{15}, size_t{16}, size_t{24}}) {
      if (n == 0 || at >= n) continue;
      std::string k = base;
      k[at] = '#';
      keys.push_back(k);
    }
  }
  return keys;
}

// A map under random Slot, Find, Erase and clear calls holds what a list of
// entries in insertion order holds: the same entries in the same order,
// through reused entries and past the size where it builds an index.
TEST(FlatMap, MatchesAnOrderedListOfEntries) {
  const std::vector<std::string> keys = Keys();
  std::mt19937 rng(3);
  FlatMap<std::string> m;
  std::vector<std::pair<std::string, std::string>> want;
  auto find = [&](const std::string& k) {
    for (size_t i = 0; i < want.size(); ++i) {
      if (want[i].first == k) return static_cast<int>(i);
    }
    return -1;
  };
  for (int round = 0; round < 200000; ++round) {
    // Few keys at a time keep the map small now and then, many make it large.
    const size_t span = round % 20000 < 10000 ? 12 : keys.size();
    const std::string& k = keys[rng() % std::min(span, keys.size())];
    switch (rng() % 16) {
      case 0:
        ASSERT_EQ(m.Erase(k), find(k) >= 0) << k;
        if (find(k) >= 0) want.erase(want.begin() + find(k));
        break;
      case 1:
        if (rng() % 50 == 0) {
          m.clear();
          want.clear();
        }
        break;
      case 2:
      case 3:
      case 4: {
        const std::string* got = m.Find(k);
        ASSERT_EQ(got != nullptr, find(k) >= 0) << k;
        if (got) {
          ASSERT_EQ(*got, want[find(k)].second) << k;
        }
        break;
      }
      default: {
        const std::string v = std::to_string(round);
        m.Slot(k) = v;
        if (find(k) >= 0) {
          want[find(k)].second = v;
        } else {
          want.emplace_back(k, v);
        }
      }
    }
    ASSERT_EQ(m.size(), want.size());
    if (round % 7 == 0) {
      size_t i = 0;
      for (const auto& e : m) {
        ASSERT_EQ(e.key, want[i].first);
        ASSERT_EQ(e.value, want[i].second);
        ++i;
      }
    }
  }
}

// Keys of one length that differ in one byte are told apart: by the entry
// a cleared map reuses, by a small map's search and by a large one's index.
TEST(FlatMap, TellsApartKeysThatDifferInOneByte) {
  const std::vector<std::string> keys = Keys();
  for (const std::string& a : keys) {
    for (const std::string& b : keys) {
      if (a == b || a.size() != b.size()) continue;
      FlatMap<std::string> m;
      m.Slot(a) = "a";
      m.clear();
      m.Slot(b) = "b";
      ASSERT_EQ(m.begin()->key, b) << a << " then " << b;
      ASSERT_EQ(m.Find(a), nullptr) << a << " then " << b;
      for (int i = 0; i < 20; ++i) m.Slot("filler " + std::to_string(i));
      ASSERT_EQ(m.Find(a), nullptr) << a << " beside " << b;
      ASSERT_NE(m.Find(b), nullptr) << b;
    }
  }
}

// A new slot is empty or zero, whatever the reused entry held before.
TEST(FlatMap, NewSlotsAreEmptyInReusedEntries) {
  FlatMap<double> metrics;
  FlatMap<std::string> meta;
  for (const std::string& k : Keys()) {
    metrics.Slot(k) = 2.5;
    meta.Slot(k) = "a value long enough for the heap";
  }
  metrics.clear();
  meta.clear();
  for (const std::string& k : Keys()) {
    EXPECT_EQ(metrics.Slot(k), 0.0) << k;
    EXPECT_EQ(meta.Slot(k), "") << k;
  }
}

// A key added without the search is found like any other, in a small map
// and in an indexed one, and its slot is empty in a reused entry.
TEST(FlatMap, SlotAbsentAddsAKeyFoundLikeTheOthers) {
  for (int before : {0, 3, 15, 16, 40}) {
    FlatMap<std::string> m;
    for (int round = 0; round < 2; ++round) {
      m.clear();
      for (int i = 0; i < before; ++i) m.Slot("key " + std::to_string(i)) = "v";
      std::string& slot = m.SlotAbsent("span.serviceURN");
      EXPECT_EQ(slot, "") << before;
      slot = "urn:service:/a-service-name-for-the-heap";
      ASSERT_EQ(m.size(), static_cast<size_t>(before) + 1);
      ASSERT_NE(m.Find("span.serviceURN"), nullptr) << before;
      EXPECT_EQ(*m.Find("span.serviceURN"), "urn:service:/a-service-name-for-the-heap");
      EXPECT_EQ(&m.Slot("span.serviceURN"), m.Find("span.serviceURN")) << "no second entry";
      for (int i = 0; i < before; ++i) ASSERT_NE(m.Find("key " + std::to_string(i)), nullptr) << i;
    }
  }
}

}  // namespace
}  // namespace kelvane::trace::pb
