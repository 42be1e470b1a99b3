/*
 * Checks the relaypack message codecs against fixed wire bytes, against their own decoder and
 * against protoc and the Python protobuf runtime. The encode tests compare Marshal output as hex,
 * the round-trip test feeds that output back through Unmarshal and compares whole messages, and
 * the decode tests hand-build byte strings to reach exact error texts and merge rules. The
 * reference tests write encoded bodies to a temporary folder and run external tools on them,
 * skipping themselves where a tool is not installed. RateSeries supplies the same sample series to
 * the encode, round-trip, text and reference tests, so a change to it alters several expected
 * strings at once.
 */
#include "relaypack/relaypack.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "pkg/util/source_dir_testutil.h"
#include "relaypack/wire.h"

namespace kelvane::relaypack {
namespace {

using namespace std::string_literals;

// Gives two lowercase digits per byte with single spaces between, so {0x12, 0x00} becomes "12 00".
// The loop variable is unsigned because a negative char shifted right would index outside kHex.
std::string Hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

// The empty tag and the all-zero point are deliberate: elements of a repeated field must be
// written even when they are empty, while a singular field with a zero value is left out.
MetricPayload_MetricSeries RateSeries() {
  MetricPayload_MetricSeries s;
  s.Resources.push_back({"host", "h1"});
  s.Metric = "a";
  s.Tags = {"env:prod", ""};
  s.Points = {{0.5, 1600000000}, {0, 0}};
  s.Type = MetricPayload_MetricType_RATE;
  s.SourceTypeName = "System";
  s.Interval = 10;
  return s;
}

TEST(RelaypackEncodeTest, EmptyMessages) {
  EXPECT_EQ(MetricPayload{}.Marshal(), "");
  // Metadata of a SketchPayload is written even when nothing is in it: 0x12 is field 2 with wire
  // type 2, and 00 is its length. In an EventsPayload the same field is optional, so it appears
  // only after emplace().
  EXPECT_EQ(Hex(SketchPayload{}.Marshal()), "12 00");
  EXPECT_EQ(EventsPayload{}.Marshal(), "");
  EventsPayload with_meta;
  with_meta.Metadata.emplace();
  EXPECT_EQ(Hex(with_meta.Marshal()), "12 00");
}

TEST(RelaypackEncodeTest, SeriesFieldsAndZeroValues) {
  auto s = RateSeries();
  // In the point, length 0f is 15: a tag and eight bytes for the double, then a tag and five
  // varint bytes for the timestamp. 1600000000 splits into the 7-bit groups 0, 32, 120, 122 and 5,
  // lowest first, which gives 80 a0 f8 fa 05.
  EXPECT_EQ(Hex(s.Marshal()),
            // resources {type "host" name "h1"}
            "0a 0a 0a 04 68 6f 73 74 12 02 68 31 "
            // metric "a"
            "12 01 61 "
            // tags, the empty one included
            "1a 08 65 6e 76 3a 70 72 6f 64 1a 00 "
            // point {value 0.5, timestamp 1600000000}, then the empty point
            "22 0f 09 00 00 00 00 00 00 e0 3f 10 80 a0 f8 fa 05 22 00 "
            // type RATE, source type, interval
            "28 02 3a 06 53 79 73 74 65 6d 40 0a");
  s.Type = MetricPayload_MetricType_GAUGE;
  // 0x28 is the key of field 5 as a varint (5 << 3 | 0). No other byte of this sample equals 0x28,
  // so searching the whole encoding is enough to show that the type was left out; new sample data
  // must keep that true.
  EXPECT_EQ(s.Marshal().find("\x28"s), std::string::npos);
  // The size is computed apart from the writing, and the two must agree because length prefixes go
  // out before the bytes they count.
  EXPECT_EQ(s.Size(), s.Marshal().size());
}

TEST(RelaypackEncodeTest, NegativeIntegersAndSignedZero) {
  // Negative zero compares equal to 0 and is left out. The timestamp -1 is widened to 64 bits with
  // all bits set, hence ten varint bytes after the tag.
  MetricPayload_MetricPoint p{-0.0, -1};
  EXPECT_EQ(Hex(p.Marshal()), "10 ff ff ff ff ff ff ff ff ff 01");
  MetricPayload_MetricPoint nan{std::numeric_limits<double>::quiet_NaN(), 0};
  // NaN is not equal to 0, so it is written: one tag byte and eight value bytes.
  EXPECT_EQ(nan.Marshal().size(), 9u);
  SketchPayload_Sketch_Zepsketch z;
  // K is zigzag coded: -1, 0 and 1 become 1, 0 and 2, and the smallest int32 becomes 0xffffffff,
  // which takes five bytes. With the three single bytes that makes the packed length 08. N is
  // plain, so 300 is ac 02.
  z.K = {-1, 0, 1, std::numeric_limits<int32_t>::min()};
  z.N = {1, 300};
  EXPECT_EQ(Hex(z.Marshal()), "3a 08 01 00 02 ff ff ff ff 0f 42 03 01 ac 02");
}

TEST(RelaypackRoundTripTest, AllMessages) {
  MetricPayload mp;
  mp.Series = {RateSeries(), {}};
  // A bare number in the type field must survive the trip next to fields that all hold their
  // defaults.
  mp.Series[1].Type = 7;
  MetricPayload mp2;
  // An Error converts to true when it carries a failure, so ASSERT_FALSE demands a successful
  // decode.
  ASSERT_FALSE(mp2.Unmarshal(mp.Marshal()));
  EXPECT_EQ(mp2, mp);

  EventsPayload ep;
  ep.Events.push_back({"t", "x", -5, "low", "h", {"a", "b"}, "error", "k", "nginx"});
  ep.Metadata = CommonMetadata{"7.0", "UTC", 1.5, "10.0.0.1", "1.2.3.4", "key"};
  EventsPayload ep2;
  ASSERT_FALSE(ep2.Unmarshal(ep.Marshal()));
  EXPECT_EQ(ep2, ep);

  SketchPayload sp;
  SketchPayload_Sketch sk;
  sk.Metric = "m";
  sk.Host = "h";
  sk.Tags = {"t"};
  SketchPayload_Sketch_Distribution d;
  d.Ts = 1;
  d.Cnt = 2;
  d.Min = -1;
  d.V = {1.5, 2};
  d.G = {1, 2};
  d.Delta = {3};
  d.Buf = {4};
  sk.Distributions = {d};
  sk.Zepsketches.push_back({10, 3, 1, 3, 2, 6, {-5, 5}, {1, 2}});
  // The empty second sketch checks that an element with no content still counts as an element
  // after decoding.
  sp.Sketches = {sk, {}};
  SketchPayload sp2;
  ASSERT_FALSE(sp2.Unmarshal(sp.Marshal()));
  EXPECT_EQ(sp2, sp);
}

// Most bodies nest by hand. In 0a 03 22 01 0c, field 1 of the payload holds three bytes, in which
// field 4 of the series holds one byte, 0c, read by the point as field 1 with wire type 4. The
// error therefore names MetricPoint, the innermost message being decoded.
TEST(RelaypackDecodeTest, ErrorTexts) {
  struct Case {
    const char* name;
    // Held as std::string and built from literals with the s suffix, since several bodies contain
    // zero bytes at which a plain C string would end.
    std::string body;
    std::string want;
  } cases[] = {
      {"end group in a point", "\x0a\x03\x22\x01\x0c"s, "proto: MetricPoint: wiretype end group for non-group"},
      {"end group at the top", "\x0c"s, "proto: MetricPayload: wiretype end group for non-group"},
      {"field number 0", "\x0a\x01\x00"s, "proto: MetricSeries: illegal tag 0 (wire type 0)"},
      {"field number 0 wire type 2", "\x0a\x03\x22\x01\x02"s, "proto: MetricPoint: illegal tag 0 (wire type 2)"},
      // The key 2^34: its field number is 2^31 (negative as 32 bits), its wire type 0.
      {"key 2^34", "\x80\x80\x80\x80\x40"s, "proto: MetricPayload: illegal tag -2147483648 (wire type 0)"},
      {"wrong wire type", "\x0a\x04\x22\x02\x11\x00"s, "proto: wrong wireType = 1 for field Timestamp"},
      {"wrong wire type for series", "\x08\x01"s, "proto: wrong wireType = 0 for field Series"},
      {"negative length", "\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s,
       "proto: negative length found during unmarshaling"},
      {"varint too long", "\x48\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s, "proto: integer overflow"},
      {"truncated length", "\x0a\x05\x12\x01"s, "unexpected EOF"},
      {"truncated tag", "\x80"s, "unexpected EOF"},
      {"truncated double", "\x0a\x04\x22\x02\x09\x00"s, "unexpected EOF"},
      {"unknown field wire type 6", "\x16"s, "proto: illegal wireType 6"},
      {"unknown field wire type 7", "\x0a\x01\x4f"s, "proto: illegal wireType 7"},
      {"unterminated group", "\x1b\x08\x01"s, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    MetricPayload m;
    auto err = m.Unmarshal(c.body);
    // Stops the test here if decoding succeeded, so that message() is read only from a real
    // failure.
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
  SketchPayload sp;
  EXPECT_EQ(sp.Unmarshal("\x0a\x03\x3a\x01\x0c"s).message(),
            "proto: Zepsketch: wiretype end group for non-group");
  // A packed entry whose last varint runs past its end.
  EXPECT_EQ(sp.Unmarshal("\x0a\x05\x3a\x03\x3a\x01\x80\x12\x00"s).message(), "unexpected EOF");
  EventsPayload ep;
  // The event's length covers both bytes, but the last one, 80, announces a further varint byte
  // that does not exist. The next case does the same with an eight-byte value of which one byte is
  // present.
  EXPECT_EQ(ep.Unmarshal("\x0a\x02\x18\x80"s).message(), "unexpected EOF");
  EXPECT_EQ(ep.Unmarshal("\x12\x02\x19\x00"s).message(), "unexpected EOF");
  EXPECT_EQ(ep.Unmarshal("\x12\x01\x0c"s).message(), "proto: CommonMetadata: wiretype end group for non-group");
}

TEST(RelaypackDecodeTest, UnknownFieldsSkippedAndMerged) {
  // The pieces joined without the s suffix are C strings, so none of them may contain a zero byte.
  // Keys 6b and 73 open groups 13 and 14; 74 and 6c close them in reverse order.
  std::string body =
      // unknown: varint, fixed64, bytes, fixed32, a group holding a group
      "\x48\x96\x01"s + "\x51" + std::string(8, '\x01') + "\x5a\x02xy" + "\x65\x01\x02\x03\x04" +
      "\x6b\x08\x01\x73\x10\x02\x74\x6c" +
      // a series in two entries: the second merges into a new element
      "\x0a\x03\x12\x01\x61" + "\x0a\x04\x40\x01\x40\x0a"s;
  MetricPayload m;
  // The streamed message is evaluated only when the assertion fails, so a passing run decodes the
  // body once.
  ASSERT_FALSE(m.Unmarshal(body)) << m.Unmarshal(body).message();
  ASSERT_EQ(m.Series.size(), 2u);
  EXPECT_EQ(m.Series[0].Metric, "a");
  EXPECT_EQ(m.Series[1].Interval, 10);  // the last value wins

  // Metadata seen twice is merged; packed and unpacked values append.
  SketchPayload sp;
  ASSERT_FALSE(sp.Unmarshal("\x12\x03\x0a\x01\x76\x12\x03\x12\x01\x7a"s));
  EXPECT_EQ(sp.Metadata.AgentVersion, "v");
  EXPECT_EQ(sp.Metadata.Timezone, "z");
  // Key 38 carries a single K value and key 3a a packed run of them. The raw values 1, 3 and 4
  // undo their zigzag to -1, -2 and 2, in input order. Key 40 is one unpacked N.
  ASSERT_FALSE(sp.Unmarshal("\x0a\x0a\x3a\x08\x38\x01\x3a\x02\x03\x04\x40\x07"s));
  ASSERT_EQ(sp.Sketches.size(), 1u);
  ASSERT_EQ(sp.Sketches[0].Zepsketches.size(), 1u);
  EXPECT_EQ(sp.Sketches[0].Zepsketches[0].K, (std::vector<int32_t>{-1, -2, 2}));
  EXPECT_EQ(sp.Sketches[0].Zepsketches[0].N, (std::vector<uint32_t>{7}));
}

TEST(RelaypackTextTest, CompactForm) {
  EXPECT_EQ(MetricPayload_MetricType_String(MetricPayload_MetricType_RATE), "RATE");
  // A number without a name prints as its decimal digits.
  EXPECT_EQ(MetricPayload_MetricType_String(9), "9");
  MetricPayload m;
  m.Series = {RateSeries()};
  // Text output follows the presence rules of the wire form: the empty tag and the empty point are
  // shown.
  EXPECT_EQ(m.String(),
            "series:<resources:<type:\"host\" name:\"h1\" > metric:\"a\" tags:\"env:prod\" tags:\"\" "
            "points:<value:0.5 timestamp:1600000000 > points:<> type:RATE source_type_name:\"System\" "
            "interval:10 >");
  EXPECT_EQ(SketchPayload{}.String(), "metadata:<>");
  EXPECT_EQ(EventsPayload{}.GetMetadata(), nullptr);
}

// ---- Decoding with the reference tools -----------------------------------------

std::string RunCommand(const std::string& cmd, int* status) {
  std::string out;
  // The pipe carries standard output only, so callers add 2>&1 to their command to get error text
  // too. The status is the raw result of pclose, or -1 if no pipe could be opened; either way 0
  // means the command succeeded.
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// Gives each test its own temporary folder and helpers to put a body there and have protoc print
// it as text.
class ReferenceDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v protoc >/dev/null 2>&1") != 0) GTEST_SKIP() << "protoc not installed";
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/relaypack-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when dir_ is still empty and there is nothing to
    // remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a command reads it.
    std::ofstream(path, std::ios::binary) << body;
    return path;
  }
  std::string Decode(const std::string& type, const std::string& path) {
    int status = 0;
    // The body arrives on standard input. The schema comes from the source tree, so the check does
    // not depend on the C++ codec's own idea of the fields.
    auto out = RunCommand("protoc --decode=zephrel.relaypack." + type + " -I " + ::kelvane::testutil::SourceDir() +
                              "/relaypack/testdata" + " relaypack.proto < " + path + " 2>&1",
                          &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }
  std::string dir_;
};

TEST_F(ReferenceDecodeTest, ProtocDecodesBodies) {
  MetricPayload m;
  m.Series = {RateSeries()};
  EXPECT_EQ(Decode("MetricPayload", Write("series.bin", m.Marshal())),
            "series {\n"
            "  resources {\n    type: \"host\"\n    name: \"h1\"\n  }\n"
            "  metric: \"a\"\n  tags: \"env:prod\"\n  tags: \"\"\n"
            "  points {\n    value: 0.5\n    timestamp: 1600000000\n  }\n"
            "  points {\n  }\n"
            "  type: RATE\n  source_type_name: \"System\"\n  interval: 10\n"
            "}\n");
  SketchPayload sp;
  // Members are set by position, so reordering them in the struct would shift these values. The
  // eight zepsketch entries are ts, cnt, min, max, avg, sum, k and n, as the expected text shows.
  sp.Sketches.push_back({"d", "h", {}, {"t"}, {{10, 3, 1, 3, 2, 6, {-5, 5}, {1, 2}}}});
  EXPECT_EQ(Decode("SketchPayload", Write("sketch.bin", sp.Marshal())),
            "sketches {\n  metric: \"d\"\n  host: \"h\"\n  tags: \"t\"\n"
            "  zepsketches {\n    ts: 10\n    cnt: 3\n    min: 1\n    max: 3\n    avg: 2\n    sum: 6\n"
            "    k: -5\n    k: 5\n    n: 1\n    n: 2\n  }\n}\n"
            "metadata {\n}\n");
}

TEST_F(ReferenceDecodeTest, PythonProtobufReadsAndReencodesIdentically) {
  if (std::system("/usr/bin/python3 -c 'import google.protobuf' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-protobuf not installed";
  }
  int status = 0;
  // Generates the relaypack_pb2 module into dir_, where check.py finds it through the folder
  // passed as its first argument.
  auto out = RunCommand("protoc --python_out=" + dir_ + " -I " + ::kelvane::testutil::SourceDir() +
                            "/relaypack/testdata" + " relaypack.proto 2>&1",
                        &status);
  ASSERT_EQ(status, 0) << out;

  MetricPayload m;
  m.Series = {RateSeries(), {}};
  m.Series[1].Metric = "b";
  m.Series[1].Points = {{-1e300, -7}};
  EventsPayload e;
  e.Events.push_back({"t<&>", "x", 1600000000, "low", "h", {"a", "b"}, "error", "k", "nginx"});
  // An empty but present metadata must reach Python as present, which the script checks with
  // HasField.
  e.Metadata.emplace();
  SketchPayload s;
  // 1000 becomes 2000 in zigzag form and needs two bytes, while 70000 needs three, so the packed
  // lengths cover more than single-byte values.
  s.Sketches.push_back({"d", "h", {}, {"t"}, {{10, 3, -1, 3, 2, 6, {-5, 5, 1000}, {1, 2, 70000}}}});
  // The script builds these file names from the message names, so both must match. It also
  // requires Python to re-encode each message to the same bytes, which pins field order and
  // packing.
  Write("MetricPayload.bin", m.Marshal());
  Write("EventsPayload.bin", e.Marshal());
  Write("SketchPayload.bin", s.Marshal());
  Write("check.py",
        "import sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "import relaypack_pb2 as pb\n"
        "for name in ('MetricPayload', 'EventsPayload', 'SketchPayload'):\n"
        "    data = open(sys.argv[1] + '/' + name + '.bin', 'rb').read()\n"
        "    msg = getattr(pb, name)()\n"
        "    msg.ParseFromString(data)\n"
        "    assert msg.SerializeToString() == data, name\n"
        "m = pb.MetricPayload(); m.ParseFromString(open(sys.argv[1] + '/MetricPayload.bin', 'rb').read())\n"
        "assert m.series[0].type == pb.MetricPayload.RATE\n"
        "assert m.series[1].points[0].timestamp == -7 and m.series[1].points[0].value == -1e300\n"
        "e = pb.EventsPayload(); e.ParseFromString(open(sys.argv[1] + '/EventsPayload.bin', 'rb').read())\n"
        "assert e.events[0].title == 't<&>' and list(e.events[0].tags) == ['a', 'b'] and e.HasField('metadata')\n"
        "s = pb.SketchPayload(); s.ParseFromString(open(sys.argv[1] + '/SketchPayload.bin', 'rb').read())\n"
        "z = s.sketches[0].zepsketches[0]\n"
        "assert list(z.k) == [-5, 5, 1000] and list(z.n) == [1, 2, 70000] and z.min == -1\n"
        "print('ok')\n");
  out = RunCommand("/usr/bin/python3 " + dir_ + "/check.py " + dir_ + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  // Error output is merged in, so even a stray warning from Python fails this comparison.
  EXPECT_EQ(out, "ok\n");
}

TEST(WireTest, VarintSizes) {
  // The values sit on both sides of the points where a varint grows: 127 takes one byte and 128
  // two, 16383 two and 16384 three. 2^63 - 1 takes nine and the largest value ten.
  for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 16383ull, 16384ull, (1ull << 63) - 1, ~0ull}) {
    std::string s;
    wire::AppendVarint(s, v);
    EXPECT_EQ(s.size(), wire::SizeVarint(v)) << v;
    wire::Reader r(s, "X");
    uint64_t back = 0;
    ASSERT_FALSE(r.ReadVarint(back));
    EXPECT_EQ(back, v);
  }
}

}  // namespace
}  // namespace kelvane::relaypack
