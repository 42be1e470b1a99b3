// KeyMap: values by context key in an open-addressing table (linear
// probing, at most half full, or up to 7/8 for a table made so). A lookup
// reads one small slot, not a node on the heap, so a table of thousands of
// contexts stays in cache on the hot path; deletion shifts the following
// entries back instead of leaving markers, so lookups never slow down with
// churn.
//
//   ckey::KeyMap<std::unique_ptr<Sampler>> m;
//   auto& s = m.findOrInsert(key, [] { return std::make_unique<Sampler>(); });
//   if (auto* p = m.find(key)) ...;
//   m.erase(key);
//
// `V` must be movable and default-constructible, and a default-made `V`
// must test false (`static_cast<bool>(v)`) while every stored value tests
// true: the empty value marks an empty slot. A pointer returned by find or
// findOrInsert is valid until the next insertion or erasure; more exactly,
// while layout() gives the number it gave when the pointer was returned
// (an insertion that does not grow the table moves nothing).
//
// The keys are context keys unless `K` names another unsigned type (a
// table of 32-bit hashes and small values takes 8 bytes a slot).
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "pkg/aggregator/ckey/ckey.h"
#include "pkg/util/huge_pages.h"

namespace kelvane::ckey {

// A number no other table layout of the process has had.
inline uint64_t NewKeyMapLayout() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The fill of a table whose keys last from one use to the next (a check's
// contexts): see KeyMap(unsigned).
inline constexpr unsigned kLastingKeysLoadEighths = 7;

template <class V, std::unsigned_integral K = ContextKey>
class KeyMap {
 public:
  // A slot of exactly one cache line starts on one.
  static constexpr size_t kNaturalAlign = alignof(V) > alignof(K) ? alignof(V) : alignof(K);
  struct alignas(sizeof(K) + sizeof(V) == 64 ? 64 : kNaturalAlign) Entry {
    K key = 0;
    V value{};
  };

  using Slots = std::vector<Entry, util::HugePageAllocator<Entry>>;

  KeyMap() = default;
  // A table that fills to `maxLoadEighths` eighths of its slots (4 to 7)
  // before it doubles. A fuller table holds fewer slots per entry (1.14 to
  // 2.3 at 7/8, against 2 to 4 half full) and searches longer for a key it
  // does not hold: for tables whose keys last from one use to the next,
  // found far more often than added.
  explicit KeyMap(unsigned maxLoadEighths) : maxLoadEighths_(std::clamp(maxLoadEighths, 4u, 7u)) {}
  // A copy has its own storage, so a layout of its own; a move takes the
  // storage and its layout along.
  KeyMap(const KeyMap& o) : slots_(o.slots_), count_(o.count_), shift_(o.shift_), maxLoadEighths_(o.maxLoadEighths_) {}
  KeyMap& operator=(const KeyMap& o) {
    if (this != &o) {
      slots_ = o.slots_;
      count_ = o.count_;
      shift_ = o.shift_;
      maxLoadEighths_ = o.maxLoadEighths_;
      layout_ = NewKeyMapLayout();
    }
    return *this;
  }
  KeyMap(KeyMap&& o) noexcept
      : slots_(std::move(o.slots_)),
        count_(o.count_),
        shift_(o.shift_),
        maxLoadEighths_(o.maxLoadEighths_),
        layout_(o.layout_) {
    o.clear();
  }
  KeyMap& operator=(KeyMap&& o) noexcept {
    if (this != &o) {
      slots_ = std::move(o.slots_);
      count_ = o.count_;
      shift_ = o.shift_;
      maxLoadEighths_ = o.maxLoadEighths_;
      layout_ = o.layout_;
      o.clear();
    }
    return *this;
  }

  V* find(K key) {
    if (count_ == 0) return nullptr;
    Entry& e = slots_[probe(key)];
    return e.value ? &e.value : nullptr;
  }
  const V* find(K key) const { return const_cast<KeyMap*>(this)->find(key); }

  // The value of `key`, made by `make()` when the key is new; `*inserted`
  // (when given) says which.
  template <class MakeFn>
  V& findOrInsert(K key, MakeFn&& make, bool* inserted = nullptr) {
    if (slots_.empty()) grow();
    size_t i = probe(key);
    if (slots_[i].value) {
      if (inserted) *inserted = false;
      return slots_[i].value;
    }
    if ((count_ + 1) * 8 > slots_.size() * maxLoadEighths_) {
      grow();
      i = probe(key);
    }
    slots_[i].key = key;
    slots_[i].value = make();
    ++count_;
    if (inserted) *inserted = true;
    return slots_[i].value;
  }

  void erase(K key) {
    if (count_ == 0) return;
    const size_t i = probe(key);
    if (slots_[i].value) eraseAt(i);
  }
  // Erases `key`, returning its value (a default-made one when absent).
  V take(K key) {
    if (count_ == 0) return V{};
    const size_t i = probe(key);
    if (!slots_[i].value) return V{};
    V v = std::move(slots_[i].value);
    eraseAt(i);
    return v;
  }

  // Calls fn(key, value) for every entry, in table order. The map must
  // not change during the walk.
  template <class Fn>
  void forEach(Fn&& fn) {
    for (Entry& e : slots_) {
      if (e.value) fn(e.key, e.value);
    }
  }
  // forEach, calling ahead(value) first for the entry `distance` slots
  // on, if any: a caller whose values point elsewhere asks there for what
  // fn will read, so that the entries' cache misses overlap.
  template <class Ahead, class Fn>
  void forEachAhead(size_t distance, Ahead&& ahead, Fn&& fn) {
    const size_t n = slots_.size();
    for (size_t i = 0; i < n; ++i) {
      if (i + distance < n && slots_[i + distance].value) ahead(slots_[i + distance].value);
      if (slots_[i].value) fn(slots_[i].key, slots_[i].value);
    }
  }
  template <class Fn>
  void forEach(Fn&& fn) const {
    for (const Entry& e : slots_) {
      if (e.value) fn(e.key, e.value);
    }
  }

  // Asks for the slot where the search for `key` starts, without waiting:
  // a caller that knows its next keys can overlap their cache misses.
  void prefetch(K key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(key)]);
  }

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Changes whenever values may have moved (see the top of the file).
  uint64_t layout() const { return layout_; }
  // Slots held, used or not.
  size_t capacity() const { return slots_.size(); }
  // Gives back the memory of a table that emptied out (an eighth or less
  // of its slots used): it is rebuilt at the size its entries need.
  void shrink() {
    if (slots_.size() <= kInitialSlots || count_ * 8 > slots_.size()) return;
    size_t n = kInitialSlots;
    while (count_ * 2 > n / 2) n *= 2;  // at most a quarter full once rebuilt
    Slots old = std::move(slots_);
    slots_ = Slots(n);
    shift_ = static_cast<unsigned>(64 - std::countr_zero(n));
    layout_ = NewKeyMapLayout();
    for (Entry& e : old) {
      if (e.value) slots_[probe(e.key)] = std::move(e);
    }
  }
  // Empties the table but keeps its slots, for a table filled again to
  // about the same size.
  void reset() {
    for (Entry& e : slots_) e = Entry{};
    count_ = 0;
    layout_ = NewKeyMapLayout();
  }
  void clear() {
    slots_.clear();
    count_ = 0;
    shift_ = 64;
    layout_ = NewKeyMapLayout();
  }

 private:
  static constexpr size_t kInitialSlots = 16;

  size_t home(K key) const {
    // Multiplicative spreading: the top bits of the product pick the slot,
    // so keys that differ only in high bits still land apart.
    return static_cast<size_t>((uint64_t{key} * 0x9e3779b97f4a7c15ULL) >> shift_);
  }
  // The slot holding `key`, or the empty slot where it would go.
  size_t probe(K key) const {
    const size_t mask = slots_.size() - 1;
    size_t i = home(key);
    while (slots_[i].value && slots_[i].key != key) i = (i + 1) & mask;
    return i;
  }
  // Empties slot i, which holds a value, and closes the gap it leaves.
  void eraseAt(size_t i) {
    slots_[i] = Entry{};
    --count_;
    layout_ = NewKeyMapLayout();
    // Move back every following entry of the run whose home is not between
    // the hole and its own position.
    const size_t mask = slots_.size() - 1;
    for (size_t j = (i + 1) & mask; slots_[j].value; j = (j + 1) & mask) {
      const size_t k = home(slots_[j].key);
      const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      slots_[i] = std::move(slots_[j]);
      slots_[j] = Entry{};
      i = j;
    }
  }
  void grow() {
    Slots old = std::move(slots_);
    const size_t n = old.empty() ? kInitialSlots : old.size() * 2;
    slots_ = Slots(n);
    shift_ = static_cast<unsigned>(64 - std::countr_zero(n));
    layout_ = NewKeyMapLayout();
    for (Entry& e : old) {
      if (e.value) slots_[probe(e.key)] = std::move(e);
    }
  }

  Slots slots_;
  size_t count_ = 0;
  unsigned shift_ = 64;
  unsigned maxLoadEighths_ = 4;
  uint64_t layout_ = NewKeyMapLayout();
};

}  // namespace kelvane::ckey
