// The builder of one context's distribution sketch. Unweighted values are
// buffered as keys, 512 at a time, and merged into the bins as one sorted
// batch; weighted values and histogram buckets go in at once. Always uses
// the default configuration. Not safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "pkg/quantile/config.h"
#include "pkg/quantile/sketch.h"
#include "pkg/quantile/sparse.h"

namespace kelvane::quantile {

inline constexpr size_t kAgentBufferSize = 512;

class Agent {
 public:
  quantile::Sketch Sketch;
  // Keys of unweighted values not yet in the bins.
  std::vector<Key> Buf;
  // Weighted keys not yet in the bins.
  std::vector<KeyCount> CountBuf;

  // Adds v sampled at `rate`. A rate at or below 0 or above 1 counts as 1;
  // any other rate weighs the value 1 / rate (whole values only, at most
  // the configuration's MaxCount).
  void Insert(double v, double rate);

  // Spreads `count` values over the bins from key(lower) to key(upper),
  // in proportion to each bin's width. `count` is taken up to the
  // configuration's MaxCount.
  void InsertInterpolate(double lower, double upper, uint64_t count);

  // Flushes the buffers and returns a copy of the sketch, or nothing when
  // no value was added. The agent keeps its sketch.
  std::optional<quantile::Sketch> Finish();

  // No value in the summary and none buffered.
  bool IsEmpty() const;

 private:
  void flush();
};

}  // namespace kelvane::quantile
