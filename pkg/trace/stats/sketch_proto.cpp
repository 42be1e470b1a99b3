/*
 * Turns received sketch messages into in-memory sketches and back. SketchFromProto resolves the
 * mapping first and returns its error before it builds either store; MappingFromProto picks the
 * kind, and NewIndexMapping checks gamma and derives the other values. The stores are then filled
 * through AddAt, which merges sparse and contiguous bins into one DenseStore. SketchToProto writes
 * just gamma, offset and kind for the mapping, since the rest can be derived again.
 */
#include "pkg/trace/stats/sketch_proto.h"

#include <cmath>
#include <limits>

#include "pkg/util/strfmt.h"

namespace kelvane::trace::stats {

namespace model = taskwatch::model;

std::expected<IndexMappingParams, util::Error> NewIndexMapping(MappingKind kind, double gamma, double index_offset) {
  // The negated comparison also refuses NaN, for which gamma > 1 is false.
  if (!(gamma > 1)) return std::unexpected(util::Error("Gamma must be greater than 1."));
  IndexMappingParams p;
  p.kind = kind;
  p.gamma = gamma;
  p.index_offset = index_offset;
  // This is gamma = (1 + a) / (1 - a) solved for a: 1.01 / 0.99 gives 1 - 2 / (2 / 0.99) = 0.01.
  p.relative_accuracy = 1 - 2 / (gamma + 1);
  p.multiplier = 1 / std::log(gamma);
  const double a = p.relative_accuracy;
  const double m = p.multiplier;
  const double o = index_offset;
  // The first operand of each limit keeps the index within 32 bits, the second keeps the value
  // within the range of a double. With gamma 1.02 the multiplier is about 50.5, so the first
  // operands come out as 0 and infinity and the second ones decide.
  p.min_indexable = std::max(std::exp((-2147483648.0 - o) / m + 1), 2.2250738585072014e-308 * (1 + a) / (1 - a));
  p.max_indexable = std::min(std::exp((2147483647.0 - o) / m - 1), std::exp(709.4361393031) / (1 + a));
  return p;
}

std::expected<IndexMappingParams, util::Error> MappingFromProto(const model::IndexMapping& m) {
  MappingKind kind;
  switch (m.Interpolation) {
    case model::IndexMapping_Interpolation_NONE:
      kind = MappingKind::kLogarithmic;
      break;
    case model::IndexMapping_Interpolation_LINEAR:
      kind = MappingKind::kLinear;
      break;
    case model::IndexMapping_Interpolation_CUBIC:
      kind = MappingKind::kCubic;
      break;
    default:
      return std::unexpected(util::Error(util::Sprintf("interpolation not supported: %d", m.Interpolation)));
  }
  return NewIndexMapping(kind, m.Gamma, m.IndexOffset);
}

namespace {

void AddAt(DenseStore& s, int64_t index, double count) {
  if (count == 0) return;
  // Indexes beyond 32 bits fall into the outermost bins.
  index = std::clamp<int64_t>(index, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  s.Add(static_cast<int32_t>(index), count);
}

}  // namespace

DenseStore StoreFromProto(const model::Store& s) {
  DenseStore out;
  for (const auto& [k, v] : s.BinCounts) AddAt(out, k, v);
  for (size_t i = 0; i < s.ContiguousBinCounts.size(); ++i) {
    // The sum is made in 64 bits, so INT32_MAX + 1 does not overflow before AddAt clamps it.
    AddAt(out, int64_t{s.ContiguousBinIndexOffset} + static_cast<int64_t>(i), s.ContiguousBinCounts[i]);
  }
  return out;
}

std::expected<ReceivedSketch, util::Error> SketchFromProto(const model::ZRSketch& s) {
  auto mapping = MappingFromProto(s.Mapping ? *s.Mapping : model::IndexMapping());
  if (!mapping) return std::unexpected(mapping.error());
  ReceivedSketch out;
  out.mapping = *mapping;
  if (s.PositiveValues) out.positive = StoreFromProto(*s.PositiveValues);
  if (s.NegativeValues) out.negative = StoreFromProto(*s.NegativeValues);
  out.zero_count = s.ZeroCount;
  return out;
}

model::ZRSketch SketchToProto(const ReceivedSketch& s) {
  auto store = [](const DenseStore& d) {
    model::Store out;
    out.ContiguousBinCounts = d.Bins();
    out.ContiguousBinIndexOffset = d.MinIndex();
    return out;
  };
  model::ZRSketch out;
  auto& m = out.Mapping.emplace();
  m.Gamma = s.mapping.gamma;
  m.IndexOffset = s.mapping.index_offset;
  // The value 2 is left out: it means quadratic, which MappingFromProto refuses.
  switch (s.mapping.kind) {
    case MappingKind::kLogarithmic:
      m.Interpolation = 0;
      break;
    case MappingKind::kLinear:
      m.Interpolation = 1;
      break;
    case MappingKind::kCubic:
      m.Interpolation = 3;
      break;
  }
  out.PositiveValues = store(s.positive);
  out.NegativeValues = store(s.negative);
  out.ZeroCount = s.zero_count;
  return out;
}

}  // namespace kelvane::trace::stats
