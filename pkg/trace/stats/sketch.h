// The latency sketch of the trace statistics: a relative-error quantile
// sketch (relative accuracy 0.01, gamma = 1.01 / 0.99) with a logarithmic
// index mapping, one dense store for positive and one for negative values
// (at most 2048 bins each; the lowest bins collapse into the lowest kept
// one), and a zero count. Encoded as the protobuf message "ZRSketch"
// (proto/trace/zrsketch.proto describes it for peers).
//
//   LatencySketch s;
//   s.Add(1e6);                        // bin floor(ln v / ln gamma)
//   std::string bytes = s.Encode();     // ClientGroupedStats.OkSummary
//   auto d = DecodeZRSketch(bytes);     // for readers and tests
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::trace::stats {

inline constexpr double kSketchRelativeAccuracy = 0.01;
inline constexpr double kSketchGamma = (1 + kSketchRelativeAccuracy) / (1 - kSketchRelativeAccuracy);
inline constexpr size_t kSketchMaxBins = 2048;

// Contiguous bin counts from the lowest index.
class DenseStore {
 public:
  void Add(int32_t index, double count);
  bool Empty() const { return bins_.empty(); }
  int32_t MinIndex() const { return offset_; }
  const std::vector<double>& Bins() const { return bins_; }
  double Total() const;

 private:
  std::vector<double> bins_;
  int32_t offset_ = 0;
};

class LatencySketch {
 public:
  // Adds v with count 1; false (nothing added) for a value outside the
  // sketch's range (not finite, or too small or large to index).
  bool Add(double v);
  std::string Encode() const;
  const DenseStore& Positive() const { return positive_; }
  const DenseStore& Negative() const { return negative_; }
  double ZeroCount() const { return zeroCount_; }
  static int32_t Index(double v);

 private:
  DenseStore positive_;
  DenseStore negative_;
  double zeroCount_ = 0;
};

// The fields of an encoded "ZRSketch".
struct DecodedSketch {
  double gamma = 0;
  double indexOffset = 0;
  int interpolation = 0;
  std::vector<double> positiveCounts;
  int32_t positiveOffset = 0;
  std::vector<double> negativeCounts;
  int32_t negativeOffset = 0;
  double zeroCount = 0;
};
[[nodiscard]] std::expected<DecodedSketch, util::Error> DecodeZRSketch(std::string_view bytes);

}  // namespace kelvane::trace::stats
