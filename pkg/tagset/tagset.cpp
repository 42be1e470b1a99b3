#include "pkg/tagset/tagset.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "pkg/util/murmur3.h"

namespace kelvane::tagset {

namespace {

// An unstable in-place sort through Less(i, j) and Swap(i, j) only, so the
// two parallel lists of an accumulator move together without a scratch
// buffer: insertion sort for short ranges, heap sort otherwise.
template <class LessFn, class SwapFn>
void SortIndexed(size_t n, LessFn less, SwapFn swap) {
  if (n < 2) return;
  if (n <= 12) {
    for (size_t i = 1; i < n; ++i) {
      for (size_t j = i; j > 0 && less(j, j - 1); --j) swap(j, j - 1);
    }
    return;
  }
  auto sift_down = [&](size_t root, size_t end) {
    for (;;) {
      size_t child = 2 * root + 1;
      if (child >= end) return;
      if (child + 1 < end && less(child, child + 1)) ++child;
      if (!less(root, child)) return;
      swap(root, child);
      root = child;
    }
  };
  for (size_t i = n / 2; i-- > 0;) sift_down(i, n);
  for (size_t end = n - 1; end > 0; --end) {
    swap(0, end);
    sift_down(0, end);
  }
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
  h.data_ = std::make_shared<const std::vector<std::string>>(std::move(tags));
  h.hash_ = std::make_shared<const std::vector<uint64_t>>(std::move(hashes));
  return h;
}

std::span<const std::string> HashedTags::Get() const {
  if (!data_) return {};
  return {data_->data() + off_, len_};
}

std::span<const uint64_t> HashedTags::Hashes() const {
  if (!hash_) return {};
  return {hash_->data() + off_, len_};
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
  data_.reserve(capacity);
  hash_.reserve(capacity);
}

std::string& HashingTagsAccumulator::Slot() {
  if (n_ == data_.size()) {
    data_.emplace_back();
    hash_.push_back(0);
  }
  return data_[n_];
}

void HashingTagsAccumulator::Append(std::string_view tag) { AppendWithHash(tag, HashTag(tag)); }

void HashingTagsAccumulator::AppendWithHash(std::string_view tag, uint64_t hash) {
  Slot().assign(tag);
  hash_[n_] = hash;
  ++n_;
}

void HashingTagsAccumulator::AppendHashed(const HashedTags& tags) {
  auto texts = tags.Get();
  auto hashes = tags.Hashes();
  for (size_t i = 0; i < texts.size(); ++i) AppendWithHash(texts[i], hashes[i]);
}

HashingTagsAccumulator HashingTagsAccumulator::Dup() const {
  HashingTagsAccumulator d(n_);
  for (size_t i = 0; i < n_; ++i) d.AppendWithHash(data_[i], hash_[i]);
  return d;
}

void HashingTagsAccumulator::Swap(size_t i, size_t j) {
  std::swap(data_[i], data_[j]);
  std::swap(hash_[i], hash_[j]);
}

void HashingTagsAccumulator::MoveEntry(size_t from, size_t to) {
  if (from == to) return;
  std::swap(data_[to], data_[from]);
  hash_[to] = hash_[from];
}

void HashingTagsAccumulator::SortUniq() {
  if (n_ < 2) return;
  SortIndexed(
      n_, [this](size_t i, size_t j) { return Less(i, j); }, [this](size_t i, size_t j) { Swap(i, j); });
  size_t kept = 1;
  for (size_t i = 1; i < n_; ++i) {
    if (hash_[i] != hash_[kept - 1] || data_[i] != data_[kept - 1]) {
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
  seen_idx_.fill(-1);
}

uint64_t HashGenerator::Hash(HashingTagsAccumulator& tags) {
  size_t n = tags.Len();
  uint64_t result = 0;

  if (n > kTableSize) {
    tags.SortUniq();
    for (uint64_t h : tags.Hashes()) result ^= h;
    return result;
  }

  if (n > 4) {
    // Smallest power of two above n + n/8, at most the table size. The
    // table never fills up before the last position is examined: when
    // position i is probed only i < n <= 512 entries are stored.
    size_t m = std::min(size_t{1} << std::bit_width(n + n / 8), kTableSize);
    std::copy_n(empty_.begin(), m, seen_idx_.begin());
    const size_t mask = m - 1;
    size_t i = 0;
    while (i < n) {
      const uint64_t h = tags.HashAt(i);
      size_t slot = static_cast<size_t>(h) & mask;
      for (;;) {
        const int16_t idx = seen_idx_[slot];
        if (idx < 0) {
          seen_[slot] = h;
          seen_idx_[slot] = static_cast<int16_t>(i);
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

  size_t i = 0;
  while (i < n) {
    const uint64_t h = tags.HashAt(i);
    bool dup = false;
    for (size_t j = 0; j < i; ++j) {
      if (seen_[j] == h && tags.TagAt(j) == tags.TagAt(i)) {
        dup = true;
        break;
      }
    }
    if (dup) {
      --n;
      tags.MoveEntry(n, i);
      continue;
    }
    seen_[i] = h;
    result ^= h;
    ++i;
  }
  tags.Truncate(n);
  return result;
}

}  // namespace kelvane::tagset
