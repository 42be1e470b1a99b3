/*
 * Folds new keys, counted keys or another store into a list of bins sorted by key. The three
 * operations share one pattern: walk two sorted inputs together, write the result to a pooled
 * scratch list, trim that to the bin limit and copy it back. A key with more than 65535 values
 * takes several adjacent bins, so keys can repeat in a list. The pools are shared and locked,
 * while a store has no lock of its own.
 */
#include "pkg/quantile/sparse.h"

#include <algorithm>
#include <mutex>

#include "pkg/util/strfmt.h"

namespace kelvane::quantile {

namespace {

// A free list of scratch vectors. Lists are handed out by move, so taking
// and returning one never allocates once the pool is warm.
template <class T>
class ListPool {
 public:
  ListPool(size_t initial_capacity, size_t max_free) : initialCapacity_(initial_capacity), maxFree_(max_free) {
    // With room for every list it may hold, Put never has to grow free_. That matters because Put
    // runs in destructors, where an exception would end the program.
    free_.reserve(maxFree_);
  }

  std::vector<T> Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        // The move carries over the capacity the list had grown to, which is what makes reuse
        // worthwhile.
        std::vector<T> v = std::move(free_.back());
        free_.pop_back();
        return v;
      }
    }
    // The lock is released by now, so other threads do not wait for this allocation.
    std::vector<T> v;
    v.reserve(initialCapacity_);
    return v;
  }

  void Put(std::vector<T>&& v) {
    // Drops the contents but keeps the capacity, so Get can hand out the list as empty.
    v.clear();
    std::lock_guard lock(mu_);
    // When the pool is full, the list stays with its owner and is freed along with it.
    if (free_.size() < maxFree_) free_.push_back(std::move(v));
  }

 private:
  const size_t initialCapacity_;
  const size_t maxFree_;
  std::mutex mu_;
  std::vector<std::vector<T>> free_;
};

ListPool<bin>& BinPool() {
  static ListPool<bin> pool(8192, 64);
  return pool;
}

ListPool<Key>& KeyPool() {
  static ListPool<Key> pool(256, 64);
  return pool;
}

}  // namespace

ScratchBins::ScratchBins() : list_(BinPool().Get()) {}
ScratchBins::~ScratchBins() { BinPool().Put(std::move(list_)); }
ScratchKeys::ScratchKeys() : list_(KeyPool().Get()) {}
ScratchKeys::~ScratchKeys() { KeyPool().Put(std::move(list_)); }

std::string BinListString(const binList& bins) {
  std::string out;
  for (size_t i = 0; i < bins.size(); ++i) {
    // Rows hold 32 bins, and since 0 % 32 is 0 the text of a non-empty list starts with a newline.
    out += i % 32 == 0 ? '\n' : ' ';
    out += util::Sprintf("%d:%d", bins[i].k, bins[i].n);
  }
  return out;
}

void appendSafe(binList& bins, Key k, uint64_t n) {
  // A bin of no values carries nothing; none is written.
  if (n == 0) return;
  if (n <= kMaxBinCount) {
    bins.push_back({k, static_cast<uint16_t>(n)});
    return;
  }
  // The partly filled bin goes first: 70000 becomes 4465, then 65535. Later additions to the key
  // meet that bin first, so they top it up and leave the full ones alone.
  if (const uint64_t rem = n % kMaxBinCount; rem != 0) bins.push_back({k, static_cast<uint16_t>(rem)});
  bins.insert(bins.end(), n / kMaxBinCount, bin{k, static_cast<uint16_t>(kMaxBinCount)});
}

// Fills b up to 65535 and returns what did not fit. With 65000 in the bin and n = 1000 there is
// room for 535, so 465 comes back.
uint64_t incrSafe(bin& b, uint64_t n) {
  const uint64_t room = kMaxBinCount - b.n;
  if (n > room) {
    b.n = static_cast<uint16_t>(kMaxBinCount);
    return n - room;
  }
  b.n = static_cast<uint16_t>(b.n + n);
  return 0;
}

// Folds the lowest bins into the first one kept, so the total count is unchanged and detail is
// lost only at the low end. Overflow bins come on top of limit, so the list can stay longer than
// limit when the folded counts are large.
void trimLeft(binList& bins, int64_t limit) {
  if (limit <= 0 || bins.size() <= static_cast<size_t>(limit)) return;
  const size_t r = bins.size() - static_cast<size_t>(limit);
  // Overflow bins are written over the folded ones, from the front. After
  // folding bin i at most i overflow bins exist (each needs more than
  // 65535 folded values), so the write position never passes the read one.
  size_t w = 0;
  uint64_t missing = 0;
  for (size_t i = 0; i < r; ++i) {
    missing += bins[i].n;
    // The strict comparison leaves at most 65535 in missing, and this bounds the excess after the
    // loop.
    while (missing > kMaxBinCount) {
      bins[w++] = bin{bins[i].k, static_cast<uint16_t>(kMaxBinCount)};
      missing -= kMaxBinCount;
    }
  }
  bin& first = bins[r];
  if (const uint64_t excess = incrSafe(first, missing); excess != 0) {
    // excess ≤ 65535: a single bin, in front of the kept ones.
    bins[w++] = bin{first.k, static_cast<uint16_t>(excess)};
  }
  // Closes the gap between the overflow bins and the kept ones. Copying forwards works on these
  // overlapping ranges because the target starts before the source. If w equals r there is no gap.
  if (w != r) {
    std::copy(bins.begin() + static_cast<std::ptrdiff_t>(r), bins.end(), bins.begin() + static_cast<std::ptrdiff_t>(w));
    bins.resize(bins.size() - (r - w));
  }
}

void sparseStore::insert(const Config& c, std::span<Key> keys) {
  count += static_cast<int64_t>(keys.size());
  // Sorts the caller's keys in place, so their order is lost; the walk below needs equal keys side
  // by side.
  std::sort(keys.begin(), keys.end());

  ScratchBins scratch;
  binList& out = *scratch;
  size_t i = 0, j = 0;
  const size_t nb = bins.size(), nk = keys.size();
  // Returns the index just past the run of keys equal to keys[from], so the difference is the
  // number of times the key occurs. from must be below nk.
  auto run_end = [&](size_t from) {
    size_t e = from + 1;
    while (e < nk && keys[e] == keys[from]) ++e;
    return e;
  };
  while (i < nb && j < nk) {
    const bin b = bins[i];
    const Key k = keys[j];
    if (b.k < k) {
      out.push_back(b);
      ++i;
    } else if (k < b.k) {
      const size_t e = run_end(j);
      appendSafe(out, k, e - j);
      j = e;
    } else {
      const size_t e = run_end(j);
      // Only the first bin of a repeated key receives the run. Further bins of that key are copied
      // unchanged on later steps, because j has moved past it.
      appendSafe(out, k, b.n + (e - j));
      ++i;
      j = e;
    }
  }
  // At least one input is used up here, so the leftover bins or the leftover keys can follow
  // without another comparison.
  out.insert(out.end(), bins.begin() + static_cast<std::ptrdiff_t>(i), bins.end());
  while (j < nk) {
    const size_t e = run_end(j);
    appendSafe(out, keys[j], e - j);
    j = e;
  }
  trimLeft(out, c.binLimit);
  // Copying, not swapping, lets the store reuse its own storage while the large scratch list
  // returns to the pool.
  bins.assign(out.begin(), out.end());
}

void sparseStore::insertCounts(const Config& c, std::span<KeyCount> kcs) {
  // Reorders the caller's entries. Entries with equal keys are not summed with each other: each is
  // taken as its own step of the walk.
  std::sort(kcs.begin(), kcs.end(), [](const KeyCount& a, const KeyCount& b) { return a.k < b.k; });

  ScratchBins scratch;
  binList& out = *scratch;
  size_t i = 0, j = 0;
  const size_t nb = bins.size(), nk = kcs.size();
  while (i < nb && j < nk) {
    const bin b = bins[i];
    const KeyCount& kc = kcs[j];
    if (b.k < kc.k) {
      out.push_back(b);
      ++i;
    } else if (kc.k < b.k) {
      // count grows as each entry is used, so an entry with n = 0 adds nothing here and writes no
      // bin either.
      count += static_cast<int64_t>(kc.n);
      appendSafe(out, kc.k, kc.n);
      ++j;
    } else {
      count += static_cast<int64_t>(kc.n);
      appendSafe(out, kc.k, b.n + kc.n);
      ++i;
      ++j;
    }
  }
  out.insert(out.end(), bins.begin() + static_cast<std::ptrdiff_t>(i), bins.end());
  for (; j < nk; ++j) {
    count += static_cast<int64_t>(kcs[j].n);
    appendSafe(out, kcs[j].k, kcs[j].n);
  }
  trimLeft(out, c.binLimit);
  bins.assign(out.begin(), out.end());
}

void sparseStore::merge(const Config& c, const sparseStore& o) {
  // `o` may be this store: read everything from it before writing.
  count += o.count;

  ScratchBins scratch;
  binList& out = *scratch;
  size_t i = 0, j = 0;
  const size_t nb = bins.size(), no = o.bins.size();
  while (i < nb && j < no) {
    const bin a = bins[i];
    const bin b = o.bins[j];
    if (a.k < b.k) {
      out.push_back(a);
      ++i;
    } else if (b.k < a.k) {
      appendSafe(out, b.k, b.n);
      ++j;
    } else {
      // A store merged with itself takes this branch at every step, so each bin's count doubles;
      // 40000 becomes 80000 and is split into 14465 and 65535.
      appendSafe(out, a.k, uint64_t{a.n} + b.n);
      ++i;
      ++j;
    }
  }
  out.insert(out.end(), bins.begin() + static_cast<std::ptrdiff_t>(i), bins.begin() + static_cast<std::ptrdiff_t>(nb));
  for (; j < no; ++j) appendSafe(out, o.bins[j].k, o.bins[j].n);
  trimLeft(out, c.binLimit);
  bins.assign(out.begin(), out.end());
}

void sparseStore::Reset() {
  // clear keeps the capacity, so a store that is refilled need not allocate again until it
  // outgrows it.
  bins.clear();
  count = 0;
}

std::pair<size_t, size_t> sparseStore::MemSize() const {
  return {sizeof(sparseStore) + sizeof(bin) * bins.size(), sizeof(sparseStore) + sizeof(bin) * bins.capacity()};
}

}  // namespace kelvane::quantile
