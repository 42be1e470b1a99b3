/*
 * Checks the sketch payloads at byte level and as decoded messages, with the two protobuf writers
 * held against each other. MakeSketch and MakeSeries build the input, and Inflate undoes the
 * compression so that streamed bodies can be compared with Marshal's. The JSON test switches a
 * global setting and puts it back to false at its end.
 */
#include "pkg/metrics/sketch_payload.h"

#include <gtest/gtest.h>

#include "pkg/metrics/payload_testutil.h"
#include "pkg/quantile/config.h"
#include "pkg/quantile/sketch.h"
#include "relaypack/relaypack.h"

namespace kelvane::metrics {
namespace {

using testutil::Hex;
using testutil::Inflate;

// With no values this gives a sketch without bins, which is not the same case as a null sketch
// pointer.
std::shared_ptr<quantile::Sketch> MakeSketch(std::vector<double> values) {
  auto s = std::make_shared<quantile::Sketch>();
  s->InsertMany(quantile::Default(), values);
  return s;
}

SketchSeries MakeSeries(std::string name, std::vector<SketchPoint> points, std::vector<std::string> tags = {"a:b"}) {
  SketchSeries s;
  s.Name = std::move(name);
  s.Host = "h";
  s.Tags = std::move(tags);
  s.Interval = 10;
  s.Points = std::move(points);
  return s;
}

TEST(SketchPayloadTest, EmptyList) {
  SketchSeriesMarshaler m({});
  // The footer alone: field 2 with length 0.
  EXPECT_EQ(Hex(*m.Marshal()), "12 00");
  auto ctx = marshaler::DefaultBufferContext();
  auto bodies = m.MarshalSplitCompress(ctx);
  ASSERT_TRUE(bodies);
  ASSERT_EQ(bodies->size(), 1u);
  EXPECT_EQ(Hex(Inflate(*(*bodies)[0])), "12 00");
}

TEST(SketchPayloadTest, StreamedPayloadEqualsWholeBody) {
  SketchSeriesList list;
  // The list gathers the edge cases: a negative value, a zero minimum, an empty tag, and then a
  // series with no tags whose point has no sketch.
  list.push_back(MakeSeries("d1", {{MakeSketch({1, 2, 3, -4}), 100}, {MakeSketch({0, 5}), 110}}, {"x", ""}));
  list.push_back(MakeSeries("d2", {{nullptr, 120}}, {}));
  SketchSeriesMarshaler m(list);
  auto whole = m.Marshal();
  ASSERT_TRUE(whole);
  auto ctx = marshaler::DefaultBufferContext();
  auto bodies = m.MarshalSplitCompress(ctx);
  ASSERT_TRUE(bodies);
  ASSERT_EQ(bodies->size(), 1u);
  // ToPayload and WriteSketchProto are separate code, and this comparison is what holds them to
  // the same bytes.
  EXPECT_EQ(Hex(Inflate(*(*bodies)[0])), Hex(*whole));

  relaypack::SketchPayload pb;
  // Unmarshal returns an error, so false means the body was decoded.
  ASSERT_FALSE(pb.Unmarshal(*whole));
  ASSERT_EQ(pb.Sketches.size(), 2u);
  const auto& z = pb.Sketches[0].Zepsketches;
  ASSERT_EQ(z.size(), 2u);
  EXPECT_EQ(z[0].Ts, 100);
  // From 1, 2, 3 and -4: four values, minimum -4, maximum 3 and sum 2.
  EXPECT_EQ(z[0].Cnt, 4);
  EXPECT_EQ(z[0].Min, -4);
  EXPECT_EQ(z[0].Max, 3);
  EXPECT_EQ(z[0].Sum, 2);
  auto [k, n] = list[0].Points[0].Sketch->Cols();
  EXPECT_EQ(z[0].K, k);
  EXPECT_EQ(z[0].N, n);
  // A zero minimum is absent from the bytes and reads back as the default 0.
  EXPECT_EQ(z[1].Min, 0);
  EXPECT_EQ(pb.Sketches[0].Tags, (std::vector<std::string>{"x", ""}));
  EXPECT_TRUE(pb.Sketches[0].Distributions.empty());

  bool ran = false;
  auto text = testutil::ProtocDecode("SketchPayload", *whole, &ran);
  // The text checks apply only when the decoder actually ran.
  if (ran) {
    EXPECT_NE(text.find("metric: \"d2\""), std::string::npos) << text;
    EXPECT_NE(text.find("metadata {\n}"), std::string::npos) << text;
  }
}

TEST(SketchPayloadTest, ZeroFieldsLeftOut) {
  // A sketch without bins has no k and n; a zero minimum has no min field.
  SketchSeriesMarshaler m({MakeSeries("d", {{MakeSketch({}), 0}}, {})});
  // The series takes 8 bytes: 0a 01 64 is the name "d", 12 01 68 the host "h", and 3a 00 a point
  // with nothing to write. The point is still present with length 0, so the number of points
  // survives. 12 00 is the footer.
  EXPECT_EQ(Hex(*m.Marshal()), "0a 08 0a 01 64 12 01 68 3a 00 12 00");
  SketchSeriesMarshaler zero_min({MakeSeries("d", {{MakeSketch({0, 2}), 7}}, {})});
  relaypack::SketchPayload pb;
  ASSERT_FALSE(pb.Unmarshal(*zero_min.Marshal()));
  // Encoded again on its own, so the search below does not run into the bytes of the name, host or
  // lengths.
  const std::string inner = pb.Sketches[0].Zepsketches[0].Marshal();
  EXPECT_EQ(inner.find("\x19"), std::string::npos);  // tag of field 3, 64-bit
  // Field 1 holds the time 7 and field 2 the count 2.
  EXPECT_EQ(inner.substr(0, 4), "\x08\x07\x10\x02");
}

TEST(SketchPayloadTest, SplitPayload) {
  // Returns the series names of each piece, which shows both the sizes and the order.
  auto sizes = [](int n, int times) {
    SketchSeriesList list;
    for (int i = 0; i < n; ++i) list.push_back(MakeSeries("d" + std::to_string(i), {}));
    SketchSeriesMarshaler m(list);
    std::vector<std::vector<std::string>> out;
    auto pieces = m.SplitPayload(times);
    for (const auto& p : *pieces) {
      out.emplace_back();
      for (const auto& s : dynamic_cast<const SketchSeriesMarshaler&>(*p).list()) out.back().push_back(s.Name);
    }
    return out;
  };
  using Names = std::vector<std::vector<std::string>>;
  // 7 / 3 gives 2 per piece, and the last takes 3.
  EXPECT_EQ(sizes(7, 3), (Names{{"d0", "d1"}, {"d2", "d3"}, {"d4", "d5", "d6"}}));
  // More pieces than series: the number drops to 4, so no piece is empty.
  EXPECT_EQ(sizes(4, 10), (Names{{"d0"}, {"d1"}, {"d2"}, {"d3"}}));
  // An empty list gives no pieces, not one empty piece.
  EXPECT_EQ(sizes(0, 2), Names{});
}

TEST(SketchPayloadTest, JSONText) {
  auto sketch = MakeSketch({1, 3});
  SketchSeriesMarshaler m({MakeSeries("d<1>", {{sketch, 100}, {nullptr, 110}})});
  {
    config::Global().Set("cmd.check.fullsketches", false);
    EXPECT_EQ(*m.MarshalJSON(),
              "{\"sketches\":[{\"metric\":\"d\\u003c1\\u003e\",\"tags\":[\"a:b\"],\"host\":\"h\",\"interval\":10,"
              "\"points\":[{\"sketch\":{\"summary\":{\"Min\":1,\"Max\":3,\"Sum\":4,\"Avg\":2,\"Cnt\":2}},\"ts\":100},"
              "{\"sketch\":null,\"ts\":110}]}]}\n");
    config::Global().Set("cmd.check.fullsketches", true);
    // The bin text and count are taken from the sketch itself, so the expected text does not
    // depend on how values map to bins.
    auto [count, bins] = sketch->GetRawBins();
    EXPECT_EQ(*m.MarshalJSON(),
              "{\"sketches\":[{\"host\":\"h\",\"interval\":10,\"metric\":\"d\\u003c1\\u003e\",\"points\":["
              "{\"bins\":\"" + bins + "\",\"binsCount\":" + std::to_string(count) +
              ",\"sketch\":{\"summary\":{\"Avg\":2,\"Cnt\":2,\"Max\":3,\"Min\":1,\"Sum\":4}},\"ts\":100},"
              "{\"ts\":110}],\"tags\":[\"a:b\"]}]}\n");
    // The setting is global; left at true it would change the JSON of tests that run later in this
    // process.
    config::Global().Set("cmd.check.fullsketches", false);
  }
}

}  // namespace
}  // namespace kelvane::metrics
