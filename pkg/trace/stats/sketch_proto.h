// Sketches received as "ZRSketch" messages (the process program's model,
// zrsketch.proto) turned into in-memory sketches: the index mapping it
// names, and dense stores that keep at most kSketchMaxBins bins each (the
// lowest collapse into the lowest kept one, as in LatencySketch), so that
// bins far apart never allocate the span between them.
//
//   auto s = stats::SketchFromProto(msg);    // or "interpolation not supported: 2"
#pragma once

#include <expected>

#include "pkg/trace/stats/sketch.h"
#include "pkg/util/error.h"
#include "zrsketch.kv.h"

namespace kelvane::trace::stats {

enum class MappingKind { kLogarithmic, kLinear, kCubic };

struct IndexMappingParams {
  MappingKind kind = MappingKind::kLogarithmic;
  double gamma = 0;
  double index_offset = 0;
  double relative_accuracy = 0;
  double multiplier = 0;
  // Magnitudes up to the smallest count as zero; above the largest cannot
  // be indexed.
  double min_indexable = 0;
  double max_indexable = 0;
};

// "Gamma must be greater than 1." for a gamma of 1 or less.
std::expected<IndexMappingParams, util::Error> NewIndexMapping(MappingKind kind, double gamma, double index_offset);

struct ReceivedSketch {
  IndexMappingParams mapping;
  DenseStore positive;
  DenseStore negative;
  double zero_count = 0;
};

std::expected<IndexMappingParams, util::Error> MappingFromProto(const taskwatch::model::IndexMapping& m);
// Sparse counts in the map's order, then the dense ones; counts of 0 are
// skipped, others (negative, infinite, NaN) added as they are.
DenseStore StoreFromProto(const taskwatch::model::Store& s);
// An absent store counts as empty; an absent mapping as one without gamma.
std::expected<ReceivedSketch, util::Error> SketchFromProto(const taskwatch::model::ZRSketch& s);
// The message of a sketch: its mapping (interpolation 0 logarithmic, 1
// linear, 3 cubic), both stores as contiguous bins, the zero count.
taskwatch::model::ZRSketch SketchToProto(const ReceivedSketch& s);

}  // namespace kelvane::trace::stats
