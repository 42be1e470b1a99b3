// FlatMap: the text-keyed map of the trace records (span meta and metrics,
// chunk and payload tags). Entries sit in one vector in insertion order;
// small maps are searched linearly, behind a 64-bit filter of the keys
// present (most new keys are known absent without a comparison), and larger
// ones through an open-addressed index. Clear keeps the entries' storage, so
// decoding many spans into reused records allocates nothing once the
// strings are large enough.
//
//   FlatMap<std::string> meta;
//   meta.Set("env", "prod");
//   if (const std::string* v = meta.Find("env")) ...
//   for (const auto& e : meta) use(e.key, e.value);
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvane::trace::pb {

template <class V>
class FlatMap {
 public:
  struct Entry {
    std::string key;
    V value{};
  };

  FlatMap() = default;

  size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  const Entry* begin() const { return entries_.data(); }
  const Entry* end() const { return entries_.data() + used_; }
  Entry* begin() { return entries_.data(); }
  Entry* end() { return entries_.data() + used_; }

  // Empties the map, keeping its storage for reuse.
  void clear() {
    used_ = 0;
    filter_ = 0;
    index_.clear();
  }
  void reserve(size_t n) {
    if (n > entries_.size()) entries_.reserve(n);
  }

  // The heap the map holds, spare entries kept by clear and Erase included
  // (allocator overhead not counted).
  size_t StorageBytes() const {
    size_t n = entries_.capacity() * sizeof(Entry) + index_.capacity() * sizeof(uint32_t);
    for (const Entry& e : entries_) {
      n += TextHeap(e.key);
      if constexpr (std::is_same_v<V, std::string>) n += TextHeap(e.value);
    }
    return n;
  }
  // Heap bytes of a text: short ones live inside the string.
  static size_t TextHeap(const std::string& s) { return s.capacity() > kInlineText ? s.capacity() + 1 : 0; }
  // The same for a text of `n` bytes assigned to an empty string: a long
  // one gets twice the inline room at least.
  static size_t FreshTextHeap(size_t n) { return n > kInlineText ? std::max(n, 2 * kInlineText) + 1 : 0; }

  // The filter is read here, inline: most keys asked for are absent, and
  // for a constant key its bits are constants.
  [[gnu::always_inline]] const V* Find(std::string_view key) const {
    const uint64_t bit = FilterBit(key);
    if (used_ <= kLinear && (filter_ & bit) != bit) return nullptr;
    return Search(key, bit);
  }
  V* Find(std::string_view key) { return const_cast<V*>(std::as_const(*this).Find(key)); }

  // The value slot of key, created (zero) when missing; a repeated key
  // returns the existing slot.
  V& Slot(std::string_view key) {
    const uint64_t bit = FilterBit(key);
    // A small map is searched only when the filter says the key may be there.
    if (used_ > kLinear || (filter_ & bit) == bit) {
      const size_t found = Lookup(key, bit);
      if (found != kNone) return entries_[found].value;
    }
    return Add(key, bit);
  }
  // The new value slot of a key the caller has just found absent (a
  // present key would be there twice): Slot without the search.
  V& SlotAbsent(std::string_view key) { return Add(key, FilterBit(key)); }
  template <class T>
  void Set(std::string_view key, T&& value) {
    Slot(key) = std::forward<T>(value);
  }

  // Removes key, keeping the order of the other entries; false when absent.
  bool Erase(std::string_view key) {
    const size_t i = Lookup(key);
    if (i == kNone) return false;
    // Rotate the removed entry behind the used ones so its storage is reused.
    std::rotate(entries_.begin() + static_cast<std::ptrdiff_t>(i),
                entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                entries_.begin() + static_cast<std::ptrdiff_t>(used_));
    --used_;
    filter_ = 0;
    for (size_t j = 0; j < used_; ++j) filter_ |= FilterBit(entries_[j].key);
    index_.clear();
    if (used_ > kLinear) Index(0);  // an empty index is rebuilt whole
    return true;
  }

  // Same entries, whatever the order.
  friend bool operator==(const FlatMap& a, const FlatMap& b) {
    if (a.size() != b.size()) return false;
    for (const Entry& e : a) {
      const V* v = b.Find(e.key);
      if (v == nullptr || !(*v == e.value)) return false;
    }
    return true;
  }

 private:
  // Appends key (absent; `bit` is its FilterBit) and returns its zero value.
  V& Add(std::string_view key, uint64_t bit) {
    if (used_ == entries_.size()) entries_.emplace_back();
    Entry& e = entries_[used_];
    // A reused entry often held this very key (records decoded again and
    // again from payloads of one shape).
    if (e.key.size() != key.size() || !SameText(e.key.data(), key.data(), key.size())) {
      // The operation's size argument is not used: libstdc++ 12 passes the
      // grown capacity there.
      e.key.resize_and_overwrite(key.size(), [&](char* p, size_t) {
        if (!key.empty()) std::memcpy(p, key.data(), key.size());
        return key.size();
      });
    }
    filter_ |= bit;
    // A reused entry keeps its value's storage.
    if constexpr (std::is_same_v<V, std::string>) {
      e.value.clear();
    } else {
      e.value = V{};
    }
    ++used_;
    if (used_ > kLinear) Index(used_ - 1);
    return e.value;
  }

  static constexpr size_t kNone = static_cast<size_t>(-1);
  static constexpr size_t kLinear = 16;
  static constexpr size_t kInlineText = 15;  // what a std::string holds without the heap

  static size_t Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  // Two of 64 bits (one when they coincide), from the key's length and its
  // first, middle and last bytes: with ten keys in a map, a missing key is
  // taken for present about 7% of the time (15% with one bit).
  static uint64_t FilterBit(std::string_view key) {
    const size_t n = key.size();
    uint64_t h = n;
    if (n > 0) {
      h = h * 0x100000001b3ull ^ static_cast<unsigned char>(key[0]);
      h = h * 0x100000001b3ull ^ static_cast<unsigned char>(key[n / 2]);
      h = h * 0x100000001b3ull ^ static_cast<unsigned char>(key[n - 1]);
    }
    h *= 0x9e3779b97f4a7c15ull;
    return (uint64_t{1} << (h >> 58)) | (uint64_t{1} << ((h >> 52) & 63));
  }

  // Whether a and b, both of n bytes, hold the same bytes: keys of up to
  // 32 bytes, nearly all, are compared in words without a call.
  static bool SameText(const char* a, const char* b, size_t n) {
    auto word = [](const char* p) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      return w;
    };
    if (n >= 8) {
      if (n > 32) return std::memcmp(a, b, n) == 0;
      uint64_t diff = (word(a) ^ word(b)) | (word(a + n - 8) ^ word(b + n - 8));
      if (n > 16) diff |= (word(a + 8) ^ word(b + 8)) | (word(a + n - 16) ^ word(b + n - 16));
      return diff == 0;
    }
    if (n >= 4) {
      uint32_t x[4];
      std::memcpy(&x[0], a, 4);
      std::memcpy(&x[1], b, 4);
      std::memcpy(&x[2], a + n - 4, 4);
      std::memcpy(&x[3], b + n - 4, 4);
      return ((x[0] ^ x[1]) | (x[2] ^ x[3])) == 0;
    }
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  static bool SameKey(const std::string& k, std::string_view key) {
    return k.size() == key.size() && SameText(k.data(), key.data(), key.size());
  }

  [[gnu::noinline]] const V* Search(std::string_view key, uint64_t bit) const {
    const size_t i = Lookup(key, bit);
    return i == kNone ? nullptr : &entries_[i].value;
  }
  size_t Lookup(std::string_view key) const { return Lookup(key, FilterBit(key)); }
  // `bit` is FilterBit(key).
  size_t Lookup(std::string_view key, uint64_t bit) const {
    if (used_ <= kLinear) {
      if ((filter_ & bit) != bit) return kNone;
      for (size_t i = 0; i < used_; ++i) {
        if (SameKey(entries_[i].key, key)) return i;
      }
      return kNone;
    }
    const size_t mask = index_.size() - 1;
    for (size_t h = Hash(key) & mask;; h = (h + 1) & mask) {
      const uint32_t slot = index_[h];
      if (slot == 0) return kNone;
      if (SameKey(entries_[slot - 1].key, key)) return slot - 1;
    }
  }

  // Adds entry i to the index, rebuilding it when it is missing or half full.
  void Index(size_t i) {
    if (index_.size() < 2 * used_) {
      size_t cap = 32;
      while (cap < 2 * used_) cap *= 2;
      index_.assign(cap, 0);
      for (size_t j = 0; j < used_; ++j) Place(j);
      return;
    }
    Place(i);
  }
  void Place(size_t i) {
    const size_t mask = index_.size() - 1;
    size_t h = Hash(entries_[i].key) & mask;
    while (index_[h] != 0) h = (h + 1) & mask;
    index_[h] = static_cast<uint32_t>(i + 1);
  }

  std::vector<Entry> entries_;
  size_t used_ = 0;
  uint64_t filter_ = 0;          // FilterBit of every key in use
  std::vector<uint32_t> index_;  // entry index + 1; 0 marks a free slot
};

}  // namespace kelvane::trace::pb
