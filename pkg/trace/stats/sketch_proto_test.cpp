/*
 * Builds messages by hand and checks what the conversion makes of them: the mapping with its error
 * texts, the merging of sparse and contiguous bins, and the bound on bins that lie far apart.
 */
#include "pkg/trace/stats/sketch_proto.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kelvane::trace::stats {
namespace {

namespace model = taskwatch::model;

TEST(SketchFromProto, Mappings) {
  model::IndexMapping m;
  m.Gamma = 1.02;
  auto ok = MappingFromProto(m);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->kind, MappingKind::kLogarithmic);
  EXPECT_GT(ok->max_indexable, 1e300);
  m.Interpolation = model::IndexMapping_Interpolation_QUADRATIC;
  EXPECT_EQ(MappingFromProto(m).error().message(), "interpolation not supported: 2");
  m.Interpolation = 7;
  EXPECT_EQ(MappingFromProto(m).error().message(), "interpolation not supported: 7");
  m.Interpolation = model::IndexMapping_Interpolation_CUBIC;
  // The kind is a supported one here, so it is the gamma check that fails.
  m.Gamma = 1;
  EXPECT_EQ(MappingFromProto(m).error().message(), "Gamma must be greater than 1.");
  EXPECT_EQ(SketchFromProto(model::ZRSketch()).error().message(), "Gamma must be greater than 1.");
}

TEST(SketchFromProto, Stores) {
  model::Store s;
  s.ContiguousBinCounts = {1, 2};
  s.ContiguousBinIndexOffset = -3;
  s.BinCounts[-2] = 0.5;
  s.BinCounts[5] = 0;  // a zero count does not widen the store
  DenseStore d = StoreFromProto(s);
  EXPECT_EQ(d.MinIndex(), -3);
  // Bin -3 holds 1; bin -2 gets 0.5 from the sparse counts and 2 from the contiguous ones.
  EXPECT_EQ(d.Bins(), (std::vector<double>{1, 2.5}));
  EXPECT_TRUE(StoreFromProto(model::Store()).Empty());
}

TEST(SketchFromProto, FarApartBinsCollapse) {
  // Bins 2^32 apart keep at most the bin budget, never the span.
  model::Store s;
  s.BinCounts[INT32_MIN] = 1;
  s.BinCounts[INT32_MAX] = 1;
  s.ContiguousBinIndexOffset = INT32_MAX;
  s.ContiguousBinCounts = {1, 1, 1};  // past 32 bits: the top bin
  DenseStore d = StoreFromProto(s);
  EXPECT_LE(d.Bins().size(), kSketchMaxBins);
  // Two sparse and three contiguous counts of 1: clamping and collapsing move counts but lose
  // none.
  EXPECT_EQ(d.Total(), 5);

  model::ZRSketch z;
  // Without a mapping the message would be refused before its stores are read.
  z.Mapping.emplace().Gamma = 1.02;
  z.PositiveValues = std::make_unique<model::Store>(s);
  z.ZeroCount = std::nan("");
  auto r = SketchFromProto(z);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->negative.Empty());
  EXPECT_TRUE(std::isnan(r->zero_count));
}

}  // namespace
}  // namespace kelvane::trace::stats
