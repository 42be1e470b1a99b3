// Tag sets with their hashes, and the hash of a whole tag set.
//
// A tag is hashed once, with the 64-bit MurmurHash3 (first half of the x64
// 128-bit sum, seed 0; the empty text hashes to 0). Tag lists arrive either
// as plain texts (hashed on append) or as shared `HashedTags` whose hashes
// were computed by whoever built them (the tagger's cached lists).
//
//   tagset::HashingTagsAccumulator buf;            // reused for every sample
//   buf.Append({"env:prod", "role:db"});
//   buf.AppendHashed(cached);                        // no re-hashing
//   uint64_t h = generator.Hash(buf);                // order/repetition free
//   buf.Reset();                                     // storage kept
//
// Nothing here is safe for concurrent use except reading a HashedTags.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::tagset {

// The hash of one tag.
uint64_t HashTag(std::string_view tag);

// Sorts `tags` in ascending byte order (insertion sort up to 40 entries, a
// general sort above), removes adjacent duplicates and shortens the list.
void SortUniqInPlace(std::vector<std::string>& tags);

// An immutable, shareable tag list with the hash of each tag. Copies and
// slices share the storage.
class HashedTags {
 public:
  HashedTags() = default;
  // Pairs `tags` with the hashes of its tags (taking the list over).
  static HashedTags FromSlice(std::vector<std::string> tags);
  // Pairs `tags` with hashes computed elsewhere; both lists must have the
  // same length (a longer list is cut to the shorter one).
  static HashedTags FromHashed(std::vector<std::string> tags, std::vector<uint64_t> hashes);

  std::span<const std::string> Get() const;
  std::span<const uint64_t> Hashes() const;
  size_t Len() const { return len_; }
  std::vector<std::string> Copy() const;
  // Positions i up to j-1, sharing storage; bounds are clamped to the set.
  HashedTags Slice(size_t i, size_t j) const;

 private:
  // Texts and hashes share one allocation and one reference count.
  struct Storage {
    std::vector<std::string> tags;
    std::vector<uint64_t> hashes;
  };
  std::shared_ptr<const Storage> data_;
  size_t off_ = 0;
  size_t len_ = 0;
};

// What the tagger writes an entity's tags into.
class TagAccumulator {
 public:
  virtual ~TagAccumulator() = default;
  virtual void Append(std::string_view tag) = 0;
  virtual void AppendHashed(const HashedTags& tags) = 0;

  void Append(std::initializer_list<std::string_view> tags) {
    for (std::string_view t : tags) Append(t);
  }
  void AppendAll(std::span<const std::string> tags) {
    for (const std::string& t : tags) Append(t);
  }
  // Appends tags whose texts stay valid and unchanged until the
  // accumulator is next reset: an accumulator may keep views of them
  // instead of copies. The default copies.
  virtual void AppendBorrowed(std::span<const std::string> tags) { AppendAll(tags); }
  // Borrowed tags with their hashes (same length; a longer list is cut to
  // the shorter one). An accumulator without hashes ignores them.
  virtual void AppendBorrowedWithHashes(std::span<const std::string> tags, std::span<const uint64_t> hashes) {
    AppendBorrowed(tags.first(std::min(tags.size(), hashes.size())));
  }
};

// A growing tag list with hashes, meant to be reused: Reset keeps the
// storage of the lists and of every copied tag text, so a warmed-up buffer
// appends without allocating. Borrowed tags are held as views, neither
// copied nor owned.
class HashingTagsAccumulator final : public TagAccumulator {
 public:
  explicit HashingTagsAccumulator(size_t capacity = 128);
  HashingTagsAccumulator(HashingTagsAccumulator&&) noexcept = default;
  HashingTagsAccumulator& operator=(HashingTagsAccumulator&&) noexcept = default;
  // Views of copied texts would point into the other buffer: Dup instead.
  HashingTagsAccumulator(const HashingTagsAccumulator&) = delete;
  HashingTagsAccumulator& operator=(const HashingTagsAccumulator&) = delete;

  using TagAccumulator::Append;
  void Append(std::string_view tag) override;
  // Appends a tag whose hash the caller already has.
  void AppendWithHash(std::string_view tag, uint64_t hash);
  // Holds the shared list until Reset and views its texts (no copy).
  void AppendHashed(const HashedTags& tags) override;
  void AppendBorrowed(std::span<const std::string> tags) override;
  void AppendBorrowedWithHashes(std::span<const std::string> tags, std::span<const uint64_t> hashes) override;

  // Sorts by tag text and removes duplicates (same hash and same text).
  void SortUniq();

  // The tags and hashes; valid until the next change of the accumulator.
  std::span<const std::string_view> Get() const { return {view_.data(), n_}; }
  std::span<const uint64_t> Hashes() const { return {hash_.data(), n_}; }
  size_t Len() const { return n_; }
  std::vector<std::string> Copy() const {
    return {view_.begin(), view_.begin() + static_cast<std::ptrdiff_t>(n_)};
  }
  // A copy that owns every text.
  HashingTagsAccumulator Dup() const;
  void Reset() {
    n_ = 0;
    nStore_ = 0;
    pins_.clear();
  }
  void Truncate(size_t n) {
    if (n < n_) n_ = n;
  }

  bool Less(size_t i, size_t j) const { return view_[i] < view_[j]; }
  void Swap(size_t i, size_t j);

  // Moves the entry at `from` into position `to` (the entry at `to` is
  // given up).
  void MoveEntry(size_t from, size_t to);

  std::string_view TagAt(size_t i) const { return view_[i]; }
  uint64_t HashAt(size_t i) const { return hash_[i]; }

 private:
  // Makes room for one more entry.
  void Reserve1() {
    if (n_ == view_.size()) GrowEntries();
  }
  void GrowEntries();
  // The next spare text of the store, for a copied tag.
  std::string& StoreSlot();
  void Put(std::string_view view, uint64_t hash, int32_t owner) {
    view_[n_] = view;
    hash_[n_] = hash;
    owner_[n_] = owner;
    ++n_;
  }

  // The entries: views of their texts, hashes, and the store text each
  // copied tag lives in (-1 for a borrowed one). The lists may be longer
  // than n_: entries past n_ are spare room.
  std::vector<std::string_view> view_;
  std::vector<uint64_t> hash_;
  std::vector<int32_t> owner_;
  size_t n_ = 0;
  // Texts of copied tags, reused after Reset; the first nStore_ are in use.
  std::vector<std::string> store_;
  size_t nStore_ = 0;
  // Shared lists appended with AppendHashed: their texts are held as views,
  // and the lists are kept alive here until Reset.
  std::vector<HashedTags> pins_;
};

// A tag list without hashes (service checks and events).
class HashlessTagsAccumulator final : public TagAccumulator {
 public:
  HashlessTagsAccumulator() = default;

  using TagAccumulator::Append;
  void Append(std::string_view tag) override { data_.emplace_back(tag); }
  void AppendHashed(const HashedTags& tags) override;

  const std::vector<std::string>& Get() const { return data_; }
  void Reset() { data_.clear(); }
  void SortUniq() { SortUniqInPlace(data_); }

 private:
  std::vector<std::string> data_;
};

// The scratch tables of the tag-set hash, reused by every call.
class HashGenerator {
 public:
  static constexpr size_t kTableSize = 512;
  // Up to this many tags, duplicates are found without the table (by
  // pairwise comparison behind a 64-bit map of the hashes).
  static constexpr size_t kFewTags = 24;

  HashGenerator();

  // The hash of the distinct tags of `tags` (XOR of their hashes; 0 for
  // none). Duplicates are removed from `tags` on the way: up to 4 tags by
  // pairwise comparison, up to 512 through an open-addressing table, above
  // that by sorting (which leaves the list sorted). Allocates nothing.
  uint64_t Hash(HashingTagsAccumulator& tags);

 private:
  std::array<uint64_t, kTableSize> seen_;
  std::array<int16_t, kTableSize> seenIdx_;
  std::array<int16_t, kTableSize> empty_;
};

}  // namespace kelvane::tagset
