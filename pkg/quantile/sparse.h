// The sparse store of the distribution sketch: a sorted list of bins, each
// a 16-bit key with a 16-bit count, and the total number of values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pkg/quantile/config.h"

namespace kelvane::quantile {

inline constexpr uint64_t kMaxBinCount = 65535;

// One bin: at most 65535 values of one key. Larger counts for a key are
// spread over several adjacent bins of that key.
struct bin {
  Key k = 0;
  uint16_t n = 0;
  bool operator==(const bin&) const = default;
};
static_assert(sizeof(bin) == 4, "a bin takes 4 bytes");

// Sorted by key ascending; equal keys may repeat.
using binList = std::vector<bin>;

// The bins as "%d:%d" separated by one blank, with a line break instead of
// the blank before every bin whose position is a multiple of 32.
std::string BinListString(const binList& bins);

// A key with a count, for weighted insertion.
struct KeyCount {
  Key k = 0;
  uint64_t n = 0;
};

// Appends n values of key k: a bin with the remainder n mod 65535 first
// (when not 0), then n div 65535 full bins.
void appendSafe(binList& bins, Key k, uint64_t n);
// Adds n to the bin up to 65535 and returns what did not fit.
uint64_t incrSafe(bin& b, uint64_t n);
// Folds the lowest bins beyond `limit` into the first kept bin; no count is
// lost (full bins of 65535 are kept in front of it when needed), so the
// result can hold a few more bins than the limit. A limit of 0 never trims.
void trimLeft(binList& bins, int64_t limit);

class sparseStore {
 public:
  binList bins;
  int64_t count = 0;  // values inserted

  // Sorts the keys (in place) and adds one value per key.
  void insert(const Config& c, std::span<Key> keys);
  // Sorts the pairs by key (in place) and adds their counts.
  void insertCounts(const Config& c, std::span<KeyCount> kcs);
  // Adds the bins and the count of another store.
  void merge(const Config& c, const sparseStore& o);

  // No bins, count 0; the bin storage is kept.
  void Reset();
  // Bytes in use (the store record plus 4 per bin held) and allocated
  // (the store record plus 4 per bin of capacity).
  std::pair<size_t, size_t> MemSize() const;
};

// Scratch lists from the process-wide pools (safe for concurrent use): bin
// lists start with room for 8192 bins, key lists with room for 256 keys. A
// list is empty when taken and goes back to its pool when the handle dies.
class ScratchBins {
 public:
  ScratchBins();
  ~ScratchBins();
  ScratchBins(const ScratchBins&) = delete;
  ScratchBins& operator=(const ScratchBins&) = delete;
  binList& operator*() { return list_; }
  binList* operator->() { return &list_; }

 private:
  binList list_;
};

class ScratchKeys {
 public:
  ScratchKeys();
  ~ScratchKeys();
  ScratchKeys(const ScratchKeys&) = delete;
  ScratchKeys& operator=(const ScratchKeys&) = delete;
  std::vector<Key>& operator*() { return list_; }
  std::vector<Key>* operator->() { return &list_; }

 private:
  std::vector<Key> list_;
};

}  // namespace kelvane::quantile
