/*
 * Checks the latency sketch from the inside out: the index of single values, the collapsing of a
 * store, then a whole sketch encoded and read back. The last test hands the encoded bytes to
 * protoc, so that the encoder is checked against the schema and not just against the decoder
 * beside it.
 */
#include "pkg/trace/stats/sketch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>

namespace kelvane::trace::stats {
namespace {

TEST(SketchTest, IndexIsFloorOfLogOverLogGamma) {
  struct Case {
    double v;
    int32_t want;
  };
  // ln 1000 / ln gamma is about 345.38, hence 345. The factor 1.0001 puts the second value clearly
  // past the edge between bins 0 and 1, where rounding could otherwise tip the floor either way.
  const Case cases[] = {
      {1, 0},
      {kSketchGamma * 1.0001, 1},
      {1000, 345},
      {1e9, 1036},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LatencySketch::Index(c.v), c.want) << c.v;
    EXPECT_EQ(LatencySketch::Index(c.v), static_cast<int32_t>(std::floor(std::log(c.v) / std::log(1.01 / 0.99))));
  }
}

TEST(SketchTest, StoreCollapsesTheLowestBins) {
  DenseStore s;
  s.Add(10, 1);
  s.Add(5, 2);
  EXPECT_EQ(s.MinIndex(), 5);
  // Bins 5 to 10 inclusive, with the empty ones between them stored as well.
  EXPECT_EQ(s.Bins().size(), 6u);
  // Reaching 2048 + 10 bins above: the lowest merge into the lowest kept.
  s.Add(10 + 2047 + 3, 1);
  EXPECT_EQ(s.Bins().size(), kSketchMaxBins);
  // The new top bin is 2060 and 2060 - 2047 = 13, so bins 5 and 10 both lie below the lowest kept
  // one.
  EXPECT_EQ(s.MinIndex(), 13);
  EXPECT_EQ(s.Bins().front(), 3);  // 2 + 1 folded
  EXPECT_EQ(s.Total(), 4);
  // Below the budget's floor: into the lowest bin.
  s.Add(-100, 1);
  EXPECT_EQ(s.MinIndex(), 13);
  EXPECT_EQ(s.Bins().front(), 4);
}

TEST(SketchTest, EncodeDecode) {
  LatencySketch empty;
  auto e = DecodeZRSketch(empty.Encode());
  ASSERT_TRUE(e);
  EXPECT_DOUBLE_EQ(e->gamma, 1.01 / 0.99);
  EXPECT_TRUE(e->positiveCounts.empty());
  EXPECT_EQ(e->zeroCount, 0);

  LatencySketch s;
  EXPECT_TRUE(s.Add(0));
  EXPECT_TRUE(s.Add(1000));
  EXPECT_TRUE(s.Add(1000));
  EXPECT_TRUE(s.Add(2000));
  EXPECT_TRUE(s.Add(-5));
  // The refused value must leave no trace: the positive counts below still sum to 3.
  EXPECT_FALSE(s.Add(INFINITY));
  auto d = DecodeZRSketch(s.Encode());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->zeroCount, 1);
  EXPECT_EQ(d->interpolation, 0);
  EXPECT_EQ(d->indexOffset, 0);
  EXPECT_EQ(d->positiveOffset, LatencySketch::Index(1000));
  // The store spans bins 345 to 380, so 36 counts are expected, with the two values of 1000 in the
  // first.
  ASSERT_EQ(d->positiveCounts.size(), static_cast<size_t>(LatencySketch::Index(2000) - LatencySketch::Index(1000) + 1));
  EXPECT_EQ(d->positiveCounts.front(), 2);
  EXPECT_EQ(d->positiveCounts.back(), 1);
  EXPECT_EQ(std::accumulate(d->positiveCounts.begin(), d->positiveCounts.end(), 0.0), 3);
  // Negative values are indexed by magnitude, so -5 lands in the bin of 5.
  EXPECT_EQ(d->negativeOffset, LatencySketch::Index(5));
  EXPECT_EQ(d->negativeCounts, std::vector<double>{1});
  EXPECT_FALSE(DecodeZRSketch("\x0a\x05"));
}

// The encoding as protoc reads it with the schema peers get.
TEST(SketchTest, ProtocDecodes) {
  const char* src = std::getenv("KELVANE_SOURCE");
  if (src == nullptr || std::system("command -v protoc >/dev/null 2>&1") != 0) GTEST_SKIP() << "no protoc";
  LatencySketch s;
  ASSERT_TRUE(s.Add(1000));
  ASSERT_TRUE(s.Add(0));
  const std::string path = ::testing::TempDir() + "/sketch.bin";
  {
    // The inner scope closes the stream, so the bytes are on disk before protoc opens the file.
    std::ofstream f(path, std::ios::binary);
    f << s.Encode();
  }
  const std::string cmd = std::string("protoc --decode=ZRSketch -I") + src + "/proto/trace " + src +
                          "/proto/trace/zrsketch.proto < " + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) text += buf;
  // pclose waits for protoc and returns its exit status, so a message it cannot parse fails here.
  ASSERT_EQ(pclose(p), 0) << text;
  EXPECT_NE(text.find("gamma: 1.0202020202"), std::string::npos) << text;
  EXPECT_NE(text.find("contiguousBinCounts: 1"), std::string::npos) << text;
  EXPECT_NE(text.find("contiguousBinIndexOffset: 345"), std::string::npos) << text;
  EXPECT_NE(text.find("zeroCount: 1"), std::string::npos) << text;
}

}  // namespace
}  // namespace kelvane::trace::stats
