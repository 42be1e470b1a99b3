// The distribution sketch: a sparse store of logarithmic bins plus an
// exact summary. Not safe for concurrent use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pkg/quantile/config.h"
#include "pkg/quantile/sparse.h"
#include "pkg/quantile/summary/summary.h"

namespace kelvane::util {
class JsonWriter;
}

namespace kelvane::quantile {

class Sketch : public sparseStore {
 public:
  summary::Summary Basic;

  // Inserts unweighted values.
  template <class... V>
  void Insert(const Config& c, V... values) {
    if constexpr (sizeof...(V) > 0) {
      const double vs[] = {static_cast<double>(values)...};
      InsertMany(c, vs);
    }
  }
  void InsertMany(const Config& c, std::span<const double> values);

  // Adds another sketch (its summary, bins and count) into this one, then
  // trims to the configuration's bin limit.
  void Merge(const Config& c, const Sketch& o);

  // The estimated q-quantile: 0 for an empty sketch, Min for q ≤ 0, Max
  // for q ≥ 1.
  double Quantile(const Config& c, double q) const;

  // Count 0, summary zeroed, no bins; the bin storage is kept.
  void Reset();
  // A new sketch with its own bins, count and summary.
  Sketch Copy() const;
  // Makes `target` equal to this sketch, reusing its bin storage.
  void CopyTo(Sketch& target) const;

  // Same summary (floating-point equality), count and bins.
  bool Equals(const Sketch& o) const;
  // Sum and Avg within e; Min, Max, Cnt, count and bins equal.
  bool ApproxEquals(const Sketch& o, double e) const;

  // The keys and the counts of the bins, in order.
  std::pair<std::vector<int32_t>, std::vector<uint32_t>> Cols() const;
  // The count and the bins as "%d:%d" separated by one blank.
  std::pair<int64_t, std::string> GetRawBins() const;
  // Bytes in use (the sketch record plus 4 per bin held) and allocated
  // (the sketch record plus 4 per bin of capacity).
  std::pair<size_t, size_t> MemSize() const;
  // The multi-line debugging text.
  std::string String() const;

  // {"summary":{"Min":..,"Max":..,"Sum":..,"Avg":..,"Cnt":..}}; the bins
  // are not written.
  void WriteJson(util::JsonWriter& w) const;
};

}  // namespace kelvane::quantile
