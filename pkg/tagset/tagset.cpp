#include "pkg/tagset/tagset.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "pkg/util/murmur3.h"

namespace kelvane::tagset {

namespace {

constexpr size_t kTagReserve = 64;

// An unstable in-place sort through Less(i, j) and Swap(i, j) only, so the
// two parallel lists of an accumulator move together without a scratch
// buffer: quicksort with a median-of-three pivot, insertion sort for short
// ranges and heap sort when the recursion gets too deep. A list that is
// already sorted is recognised in one pass.
template <class LessFn, class SwapFn>
class IndexedSorter {
 public:
  IndexedSorter(LessFn less, SwapFn swap) : less_(less), swap_(swap) {}

  void Sort(size_t n) {
    if (n < 2) return;
    bool sorted = true;
    for (size_t i = 1; i < n && sorted; ++i) sorted = !less_(i, i - 1);
    if (sorted) return;
    Intro(0, n, 2 * std::bit_width(n));
  }

 private:
  static constexpr size_t kInsertionMax = 12;

  void Insertion(size_t lo, size_t hi) {
    for (size_t i = lo + 1; i < hi; ++i) {
      for (size_t j = i; j > lo && less_(j, j - 1); --j) swap_(j, j - 1);
    }
  }

  void SiftDown(size_t lo, size_t root, size_t end) {
    for (;;) {
      size_t child = 2 * root + 1;
      if (child >= end) return;
      if (child + 1 < end && less_(lo + child, lo + child + 1)) ++child;
      if (!less_(lo + root, lo + child)) return;
      swap_(lo + root, lo + child);
      root = child;
    }
  }

  void Heap(size_t lo, size_t hi) {
    const size_t n = hi - lo;
    for (size_t i = n / 2; i-- > 0;) SiftDown(lo, i, n);
    for (size_t end = n - 1; end > 0; --end) {
      swap_(lo, lo + end);
      SiftDown(lo, 0, end);
    }
  }

  void Intro(size_t lo, size_t hi, size_t depth) {
    while (hi - lo > kInsertionMax) {
      if (depth-- == 0) {
        Heap(lo, hi);
        return;
      }
      // Median of three moved to lo, then a Lomuto-style partition around
      // the pivot held at lo.
      const size_t mid = lo + (hi - lo) / 2;
      if (less_(mid, lo)) swap_(mid, lo);
      if (less_(hi - 1, lo)) swap_(hi - 1, lo);
      if (less_(hi - 1, mid)) swap_(hi - 1, mid);
      swap_(lo, mid);
      size_t store = lo + 1;
      for (size_t i = lo + 1; i < hi; ++i) {
        if (less_(i, lo)) {
          if (i != store) swap_(i, store);
          ++store;
        }
      }
      const size_t pivot = store - 1;
      if (pivot != lo) swap_(lo, pivot);
      // Recurse into the smaller side, loop on the larger one.
      if (pivot - lo < hi - pivot - 1) {
        Intro(lo, pivot, depth);
        lo = pivot + 1;
      } else {
        Intro(pivot + 1, hi, depth);
        hi = pivot;
      }
    }
    Insertion(lo, hi);
  }

  LessFn less_;
  SwapFn swap_;
};

template <class LessFn, class SwapFn>
void SortIndexed(size_t n, LessFn less, SwapFn swap) {
  IndexedSorter<LessFn, SwapFn>(less, swap).Sort(n);
}

}  // namespace

uint64_t HashTag(std::string_view tag) { return util::Murmur3Sum64(tag); }

void SortUniqInPlace(std::vector<std::string>& tags) {
  if (tags.size() < 2) return;
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
}

// --- HashedTags ---

HashedTags HashedTags::FromSlice(std::vector<std::string> tags) {
  std::vector<uint64_t> hashes;
  hashes.reserve(tags.size());
  for (const std::string& t : tags) hashes.push_back(HashTag(t));
  return FromHashed(std::move(tags), std::move(hashes));
}

HashedTags HashedTags::FromHashed(std::vector<std::string> tags, std::vector<uint64_t> hashes) {
  HashedTags h;
  h.len_ = std::min(tags.size(), hashes.size());
  h.data_ = std::make_shared<const Storage>(Storage{std::move(tags), std::move(hashes)});
  return h;
}

std::span<const std::string> HashedTags::Get() const {
  if (!data_) return {};
  return {data_->tags.data() + off_, len_};
}

std::span<const uint64_t> HashedTags::Hashes() const {
  if (!data_) return {};
  return {data_->hashes.data() + off_, len_};
}

std::vector<std::string> HashedTags::Copy() const {
  auto tags = Get();
  return {tags.begin(), tags.end()};
}

HashedTags HashedTags::Slice(size_t i, size_t j) const {
  j = std::min(j, len_);
  i = std::min(i, j);
  HashedTags s = *this;
  s.off_ = off_ + i;
  s.len_ = j - i;
  return s;
}

// --- HashingTagsAccumulator ---

HashingTagsAccumulator::HashingTagsAccumulator(size_t capacity) {
  capacity = std::max<size_t>(capacity, 1);
  view_.resize(capacity);
  hash_.resize(capacity);
  owner_.resize(capacity);
}

void HashingTagsAccumulator::GrowEntries() {
  const size_t n = std::max<size_t>(view_.size() * 2, 8);
  view_.resize(n);
  hash_.resize(n);
  owner_.resize(n);
}

std::string& HashingTagsAccumulator::StoreSlot() {
  if (nStore_ == store_.size()) {
    // Room for a typical tag up front, so that refilled texts rarely grow.
    store_.emplace_back().reserve(kTagReserve);
    // The store may have moved: point the copied entries at its texts again.
    for (size_t i = 0; i < n_; ++i) {
      if (owner_[i] >= 0) view_[i] = store_[static_cast<size_t>(owner_[i])];
    }
  }
  return store_[nStore_];
}

void HashingTagsAccumulator::Append(std::string_view tag) { AppendWithHash(tag, HashTag(tag)); }

void HashingTagsAccumulator::AppendWithHash(std::string_view tag, uint64_t hash) {
  Reserve1();
  std::string& text = StoreSlot();
  text.assign(tag);
  Put(text, hash, static_cast<int32_t>(nStore_++));
}

void HashingTagsAccumulator::AppendHashed(const HashedTags& tags) {
  if (tags.Len() == 0) return;
  pins_.push_back(tags);
  auto texts = tags.Get();
  auto hashes = tags.Hashes();
  for (size_t i = 0; i < texts.size(); ++i) {
    Reserve1();
    Put(texts[i], hashes[i], -1);
  }
}

void HashingTagsAccumulator::AppendBorrowed(std::span<const std::string> tags) {
  for (const std::string& t : tags) {
    Reserve1();
    Put(t, HashTag(t), -1);
  }
}

void HashingTagsAccumulator::AppendBorrowedWithHashes(std::span<const std::string> tags,
                                                      std::span<const uint64_t> hashes) {
  const size_t n = std::min(tags.size(), hashes.size());
  for (size_t i = 0; i < n; ++i) {
    Reserve1();
    Put(tags[i], hashes[i], -1);
  }
}

HashingTagsAccumulator HashingTagsAccumulator::Dup() const {
  HashingTagsAccumulator d(n_);
  for (size_t i = 0; i < n_; ++i) d.AppendWithHash(view_[i], hash_[i]);
  return d;
}

void HashingTagsAccumulator::Swap(size_t i, size_t j) {
  std::swap(view_[i], view_[j]);
  std::swap(hash_[i], hash_[j]);
  std::swap(owner_[i], owner_[j]);
}

void HashingTagsAccumulator::MoveEntry(size_t from, size_t to) {
  if (from == to) return;
  view_[to] = view_[from];
  hash_[to] = hash_[from];
  owner_[to] = owner_[from];
}

void HashingTagsAccumulator::SortUniq() {
  if (n_ < 2) return;
  SortIndexed(
      n_, [this](size_t i, size_t j) { return Less(i, j); }, [this](size_t i, size_t j) { Swap(i, j); });
  size_t kept = 1;
  for (size_t i = 1; i < n_; ++i) {
    if (hash_[i] != hash_[kept - 1] || view_[i] != view_[kept - 1]) {
      MoveEntry(i, kept);
      ++kept;
    }
  }
  n_ = kept;
}

// --- HashlessTagsAccumulator ---

void HashlessTagsAccumulator::AppendHashed(const HashedTags& tags) {
  for (const std::string& t : tags.Get()) data_.push_back(t);
}

// --- HashGenerator ---

HashGenerator::HashGenerator() {
  seen_.fill(0);
  empty_.fill(-1);
  seenIdx_.fill(-1);
}

uint64_t HashGenerator::Hash(HashingTagsAccumulator& tags) {
  size_t n = tags.Len();
  uint64_t result = 0;

  if (n > kTableSize) {
    tags.SortUniq();
    for (uint64_t h : tags.Hashes()) result ^= h;
    return result;
  }

  if (n > kFewTags) {
    // Smallest power of two above n + n/8, at most the table size. The
    // table never fills up before the last position is examined: when
    // position i is probed only i < n <= 512 entries are stored.
    size_t m = std::min(size_t{1} << std::bit_width(n + n / 8), kTableSize);
    std::copy_n(empty_.begin(), m, seenIdx_.begin());
    const size_t mask = m - 1;
    size_t i = 0;
    while (i < n) {
      const uint64_t h = tags.HashAt(i);
      size_t slot = static_cast<size_t>(h) & mask;
      for (;;) {
        const int16_t idx = seenIdx_[slot];
        if (idx < 0) {
          seen_[slot] = h;
          seenIdx_[slot] = static_cast<int16_t>(i);
          result ^= h;
          ++i;
          break;
        }
        if (seen_[slot] == h && tags.TagAt(static_cast<size_t>(idx)) == tags.TagAt(i)) {
          --n;
          tags.MoveEntry(n, i);
          break;
        }
        slot = (slot + 1) & mask;
      }
    }
    tags.Truncate(n);
    return result;
  }

  // One bit per hash (its top six bits): a tag whose bit is not yet set
  // cannot repeat an earlier one, so the earlier tags are compared only
  // on a clash of bits.
  uint64_t bits = 0;
  size_t i = 0;
  while (i < n) {
    const uint64_t h = tags.HashAt(i);
    const uint64_t bit = uint64_t{1} << (h >> 58);
    bool dup = false;
    if (bits & bit) {
      for (size_t j = 0; j < i; ++j) {
        if (seen_[j] == h && tags.TagAt(j) == tags.TagAt(i)) {
          dup = true;
          break;
        }
      }
    }
    if (dup) {
      --n;
      tags.MoveEntry(n, i);
      continue;
    }
    bits |= bit;
    seen_[i] = h;
    result ^= h;
    ++i;
  }
  tags.Truncate(n);
  return result;
}

}  // namespace kelvane::tagset
