#include "pkg/metrics/series_payload.h"

#include <gtest/gtest.h>

#include <limits>
#include "pkg/util/nlohmann/json.h"

#include "pkg/metrics/payload_testutil.h"
#include "pkg/metrics/sketch_series_expvars.h"
#include "pkg/serializer/split/split.h"
#include "pkg/serializer/stream/stream.h"
#include "relaypack/relaypack.h"

namespace kelvane::metrics {
namespace {

using testutil::Hex;
using testutil::Inflate;

Serie MakeSerie(std::string name, std::vector<Point> points, std::vector<std::string> tags = {},
                APIMetricType type = APIMetricType::Gauge) {
  Serie s;
  s.Name = std::move(name);
  s.Points = std::move(points);
  s.Tags = std::move(tags);
  s.Host = "h1";
  s.MType = type;
  return s;
}

std::string Streamed(Series series) {
  auto m = NewSeriesMarshaler(std::move(series));
  auto b = stream::NewJSONPayloadBuilder(false);
  auto bodies = b->Build(*m);
  EXPECT_TRUE(bodies);
  if (!bodies || bodies->size() != 1) return "";
  return Inflate(*(*bodies)[0]);
}

TEST(SeriesPayloadTest, StreamedBody) {
  Series series;
  series.push_back(MakeSerie("sys.load", {{1600000000.9, 0.5}, {1600000010, 100}}, {"env:prod", "device:sda1", "role:db"},
                             APIMetricType::Rate));
  series[0].Interval = 10;
  series[0].SourceTypeName = "System";
  series.push_back(MakeSerie("tiny", {{1, 0.0000001}, {-2.7, 1e21}, {3, -0.0}}));
  series[1].Host = "";
  series.push_back(MakeSerie("esc\"<&>\n\x01\xc3\xa9", {}, {}, APIMetricType::Count));
  EXPECT_EQ(Streamed(series),
            "{\"series\":["
            "{\"metric\":\"sys.load\",\"points\":[[1600000000,0.5],[1600000010,100]],\"tags\":[\"env:prod\","
            "\"role:db\"],\"host\":\"h1\",\"device\":\"sda1\",\"type\":\"rate\",\"interval\":10,"
            "\"source_type_name\":\"System\"},"
            "{\"metric\":\"tiny\",\"points\":[[1,1e-07],[-2,1e+21],[3,-0]],\"tags\":[],\"host\":\"\","
            "\"type\":\"gauge\",\"interval\":0},"
            "{\"metric\":\"esc\\\"<&>\\n\\u0001\xc3\xa9\",\"points\":[],\"tags\":[],\"host\":\"h1\",\"type\":\"count\","
            "\"interval\":0}"
            "]}");
}

TEST(SeriesPayloadTest, DeviceRule) {
  struct Case {
    std::vector<std::string> tags;
    std::vector<std::string> wantTags;
    std::string wantDevice;
  } cases[] = {
      {{"env:prod", "device:sda1", "role:db"}, {"env:prod", "role:db"}, "sda1"},
      {{"device:a", "x", "device:b"}, {"x"}, "b"},
      {{"device:", "x"}, {"x"}, ""},
      {{"devices:a", "x"}, {"devices:a", "x"}, ""},
  };
  for (const auto& c : cases) {
    Serie s = MakeSerie("m", {}, c.tags);
    populateDeviceField(s);
    EXPECT_EQ(s.Tags, c.wantTags);
    EXPECT_EQ(s.Device, c.wantDevice);
    populateDeviceField(s);  // twice changes nothing
    EXPECT_EQ(s.Tags, c.wantTags);
    EXPECT_EQ(s.Device, c.wantDevice);
  }
  // An empty device writes no "device" key.
  EXPECT_EQ(Streamed({MakeSerie("m", {}, {"device:"})}),
            "{\"series\":[{\"metric\":\"m\",\"points\":[],\"tags\":[],\"host\":\"h1\",\"type\":\"gauge\","
            "\"interval\":0}]}");
}

// A list released as it is written reads back the same across bodies: the
// item a full body refused is written again into the next one, device tags
// included; the items written before are gone from the list.
TEST(SeriesPayloadTest, ReleasedWhileStreamedAcrossBodies) {
  testutil::ScopedInt limit("serializer_max_uncompressed_payload_size", 400);
  Series series;
  for (int i = 0; i < 30; ++i) {
    series.push_back(MakeSerie("m." + std::to_string(i), {{1600000000, static_cast<double>(i)}},
                               {"a:" + std::to_string(i), i % 4 == 0 ? "device:d" + std::to_string(i) : "b:c"}));
  }
  auto b = stream::NewJSONPayloadBuilder(true);
  SeriesMarshaler kept(series);
  auto want = b->Build(kept);
  ASSERT_TRUE(want);
  ASSERT_GT(want->size(), 3u);

  SeriesMarshaler released(series);
  released.ReleaseItemsOnceWritten();
  auto got = b->Build(released);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), want->size());
  for (size_t k = 0; k < got->size(); ++k) EXPECT_EQ(Inflate(*(*got)[k]), Inflate(*(*want)[k])) << k;
  EXPECT_TRUE(released.items().front().Tags.empty());
  EXPECT_EQ(released.items().back().Name, "m.29");
}

TEST(SeriesPayloadTest, ItemErrors) {
  SeriesMarshaler m({MakeSerie("a\"b", {{1, 1}, {2, 2}}),
                     MakeSerie("nan", {{1, std::numeric_limits<double>::quiet_NaN()}})});
  EXPECT_EQ(m.DescribeItem(0), "name \"a\\\"b\", 2 points");
  EXPECT_EQ(m.DescribeItem(2), "out of range");
  EXPECT_EQ(m.DescribeItem(-1), "out of range");
  marshaler::JsonStream s;
  EXPECT_EQ(m.WriteItem(s, 2).message(), "out of range");
  EXPECT_EQ(s.Buffer(), "");
  EXPECT_TRUE(m.WriteItem(s, 1));  // NaN has no JSON form

  // The builder skips the item it cannot write and sends the rest.
  auto b = stream::NewJSONPayloadBuilder(true);
  auto bodies = b->Build(m);
  ASSERT_TRUE(bodies);
  auto doc = nlohmann::json::parse(Inflate(*(*bodies)[0]));
  ASSERT_EQ(doc["series"].size(), 1u);
  EXPECT_EQ(doc["series"][0]["metric"], "a\"b");
}

TEST(SeriesPayloadTest, WholeBody) {
  Series series{MakeSerie("m<&>", {{1600000000.5, 1000000}, {2, 0.00001}, {3, 123456}}, {"device:d", "a:b"}),
                MakeSerie("n", {{1, 2}}, {}, APIMetricType::Count)};
  series[1].SourceTypeName = "S";
  SeriesMarshaler m(series);
  auto body = m.MarshalJSON();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            "{\"series\":[{\"metric\":\"m\\u003c\\u0026\\u003e\",\"points\":[[1600000000,1e+06],[2,1e-05],"
            "[3,123456]],\"tags\":[\"a:b\"],\"host\":\"h1\",\"device\":\"d\",\"type\":\"gauge\",\"interval\":0},"
            "{\"metric\":\"n\",\"points\":[[1,2]],\"tags\":[],\"host\":\"h1\",\"type\":\"count\",\"interval\":0,"
            "\"source_type_name\":\"S\"}]}\n");
  SeriesMarshaler bad({MakeSerie("x", {{1, std::numeric_limits<double>::infinity()}})});
  EXPECT_FALSE(bad.MarshalJSON());
}

TEST(SeriesPayloadTest, PointJSON) {
  EXPECT_EQ(*MarshalPointJSON({1600000000.9, 1e-7}), "[1600000000,1e-07]");
  Point p;
  ASSERT_FALSE(UnmarshalPointJSON("[12, 0.5]", p));
  EXPECT_EQ(p, (Point{12, 0.5}));
  EXPECT_EQ(UnmarshalPointJSON("[1,2,3]", p).message(), "wrong number of fields in Point: 3 != 2");
  EXPECT_TRUE(UnmarshalPointJSON("[1,", p));
}

std::vector<relaypack::MetricPayload> DecodeAll(const marshaler::Payloads& bodies) {
  std::vector<relaypack::MetricPayload> out;
  for (const auto& b : bodies) {
    relaypack::MetricPayload m;
    auto err = m.Unmarshal(Inflate(*b));
    EXPECT_FALSE(err) << err.message();
    out.push_back(std::move(m));
  }
  return out;
}

TEST(SeriesPayloadTest, ProtobufBody) {
  Series series{MakeSerie("a", {{1600000000.7, 0.5}, {5, 0}, {0, -0.0}}, {"env:x", "", "device:d"}, APIMetricType::Rate)};
  series[0].Interval = 10;
  series[0].SourceTypeName = "System";
  series.push_back(MakeSerie("g", {{-1, 2}}));
  SeriesMarshaler m(series);
  auto ctx = marshaler::DefaultBufferContext();
  auto bodies = m.MarshalSplitCompress(ctx);
  ASSERT_TRUE(bodies);
  ASSERT_EQ(bodies->size(), 1u);
  const std::string raw = Inflate(*(*bodies)[0]);
  EXPECT_EQ(Hex(raw),
            // series 1: resources{type host, name h1}, metric, tags (the empty one left out, the device tag kept)
            "0a 43 0a 0a 0a 04 68 6f 73 74 12 02 68 31 12 01 61 1a 05 65 6e 76 3a 78 1a 08 64 65 76 69 63 65 3a 64 "
            // type RATE, source type, interval 10, then the points: timestamp before value
            "28 02 3a 06 53 79 73 74 65 6d 40 0a 22 0f 10 80 a0 f8 fa 05 09 00 00 00 00 00 00 e0 3f 22 02 10 05 "
            "22 00 "
            // series 2: a gauge has no type; a negative timestamp takes ten bytes
            "0a 25 0a 0a 0a 04 68 6f 73 74 12 02 68 31 12 01 67 22 14 10 ff ff ff ff ff ff ff ff ff 01 09 00 00 00 "
            "00 00 00 00 40");
  auto decoded = DecodeAll(*bodies);
  ASSERT_EQ(decoded[0].Series.size(), 2u);
  const auto& s0 = decoded[0].Series[0];
  EXPECT_EQ(s0.Resources, (std::vector<relaypack::MetricPayload_Resource>{{"host", "h1"}}));
  EXPECT_EQ(s0.Tags, (std::vector<std::string>{"env:x", "device:d"}));
  EXPECT_EQ(s0.Type, relaypack::MetricPayload_MetricType_RATE);
  EXPECT_EQ(s0.Points, (std::vector<relaypack::MetricPayload_MetricPoint>{{0.5, 1600000000}, {0, 5}, {0, 0}}));

  bool ran = false;
  auto text = testutil::ProtocDecode("MetricPayload", raw, &ran);
  if (ran) {
    EXPECT_NE(text.find("type: RATE"), std::string::npos) << text;
    EXPECT_NE(text.find("interval: 10"), std::string::npos) << text;
    EXPECT_NE(text.find("timestamp: -1"), std::string::npos) << text;
  }
}

TEST(SeriesPayloadTest, EmptyListGivesOneEmptyPayload) {
  SeriesMarshaler m({});
  auto ctx = marshaler::DefaultBufferContext();
  auto bodies = m.MarshalSplitCompress(ctx);
  ASSERT_TRUE(bodies);
  ASSERT_EQ(bodies->size(), 1u);
  EXPECT_EQ(Inflate(*(*bodies)[0]), "");
}

TEST(SeriesPayloadTest, ProtobufPayloadsWithinLimitsAndOversizedDropped) {
  testutil::ScopedInt c("serializer_max_payload_size", 3000);
  testutil::ScopedInt u("serializer_max_uncompressed_payload_size", 6000);
  Series series;
  for (int i = 0; i < 400; ++i) {
    series.push_back(MakeSerie("metric." + std::to_string(i), {{1600000000.0 + i, i * 1.5}},
                               {"idx:" + std::to_string(i * 7919 % 1000)}));
  }
  series[17].Tags.push_back(std::string(7000, 'x'));  // alone above the limits
  const int64_t too_big = SketchSeriesVars().ItemTooBig->Value();
  const int64_t full = SketchSeriesVars().PayloadFull->Value();
  SeriesMarshaler m(series);
  auto ctx = marshaler::DefaultBufferContext();
  auto bodies = m.MarshalSplitCompress(ctx);
  ASSERT_TRUE(bodies);
  EXPECT_GT(bodies->size(), 1u);
  EXPECT_EQ(SketchSeriesVars().ItemTooBig->Value(), too_big + 1);
  EXPECT_EQ(SketchSeriesVars().PayloadFull->Value(), full + static_cast<int64_t>(bodies->size()) - 1);
  std::vector<std::string> names;
  for (const auto& b : *bodies) {
    EXPECT_LE(b->size(), 3000u);
    EXPECT_LE(Inflate(*b).size(), 6000u);
  }
  for (const auto& p : DecodeAll(*bodies)) {
    for (const auto& s : p.Series) names.push_back(s.Metric);
  }
  ASSERT_EQ(names.size(), 399u);
  EXPECT_EQ(names[16], "metric.16");
  EXPECT_EQ(names[17], "metric.18");
}

std::vector<std::vector<std::string>> PieceNames(
    const std::vector<std::unique_ptr<marshaler::AbstractMarshaler>>& pieces) {
  std::vector<std::vector<std::string>> out;
  for (const auto& p : pieces) {
    auto* s = dynamic_cast<const SeriesMarshaler*>(p.get());
    out.emplace_back();
    if (!s) continue;
    for (const auto& serie : s->items()) out.back().push_back(serie.Name);
  }
  return out;
}

TEST(SeriesPayloadTest, SplitPayload) {
  auto named = [](std::vector<std::string> names) {
    Series s;
    for (auto& n : names) s.push_back(MakeSerie(n, {{1, 1}}));
    return SeriesMarshaler(std::move(s));
  };
  using Names = std::vector<std::vector<std::string>>;
  auto ten = named({"a", "a", "a", "a", "a", "a", "b", "c", "d", "e"});
  auto pieces = ten.SplitPayload(2);
  ASSERT_TRUE(pieces);
  EXPECT_EQ(PieceNames(*pieces), (Names{{"a", "a", "a", "a", "a", "a"}, {"b", "c", "d", "e"}}));

  auto mixed = named({"a", "b", "a", "c"});
  pieces = mixed.SplitPayload(10);  // target 0: one piece per name
  ASSERT_TRUE(pieces);
  EXPECT_EQ(PieceNames(*pieces), (Names{{"a", "a"}, {"b"}, {"c"}}));

  auto counters = std::dynamic_pointer_cast<expvar::Map>(expvar::Get("series"));
  ASSERT_TRUE(counters);
  auto too_big = [&] {
    auto v = std::dynamic_pointer_cast<expvar::Int>(counters->Get("SplitMetricsTooBig"));
    return v ? v->Value() : 0;
  };
  const int64_t before = too_big();
  auto same = named({"a", "a", "a"});
  auto err = same.SplitPayload(1);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "Cannot split metric 'a' into 1 payload (it contains 3 series)");
  EXPECT_EQ(too_big(), before + 1);

  // Through the splitter: a metric that cannot be cut drops the flush.
  testutil::ScopedInt big("serializer_max_payload_size", 2621440);
  Series huge;
  for (int i = 0; i < 3; ++i) huge.push_back(MakeSerie("a", {{1, 1}}, {std::string(1100000, 'x')}));
  SeriesMarshaler hm(huge);
  auto bodies = split::Payloads(hm, false, split::JSONMarshalFct);
  ASSERT_FALSE(bodies.has_value());
  EXPECT_EQ(bodies.error().message(), "Cannot split metric 'a' into 2 payload (it contains 3 series)");
}

TEST(SeriesPayloadTest, ConsoleTable) {
  SeriesMarshaler empty({});
  auto t = empty.MarshalStrings();
  EXPECT_EQ(t.first, (std::vector<std::string>{"Metric", "Type", "Timestamp", "Value", "Tags"}));
  EXPECT_TRUE(t.second.empty());
  SeriesMarshaler m({MakeSerie("b", {{1600000000.6, 1e-7}}, {"x", "y"}, APIMetricType::Rate),
                     MakeSerie("a", {{2, 1e21}}, {"z"}), MakeSerie("a", {{1, 0.5}}, {"w"})});
  t = m.MarshalStrings();
  ASSERT_EQ(t.second.size(), 3u);
  EXPECT_EQ(t.second[0], (std::vector<std::string>{"a", "gauge", "1", "0.5", "w"}));
  EXPECT_EQ(t.second[1], (std::vector<std::string>{"a", "gauge", "2", "1000000000000000000000", "z"}));
  EXPECT_EQ(t.second[2], (std::vector<std::string>{"b", "rate", "1600000001", "0.0000001", "x, y"}));
}

}  // namespace
}  // namespace kelvane::metrics
