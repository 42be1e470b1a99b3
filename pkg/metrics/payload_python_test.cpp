// The bodies as the receiver's side reads them: Python's zlib and json,
// and python3-protobuf with the schema kept beside the codec.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/metrics/event_payload.h"
#include "pkg/metrics/payload_testutil.h"
#include "pkg/metrics/series_payload.h"
#include "pkg/metrics/service_check_payload.h"
#include "pkg/metrics/sketch_payload.h"
#include "pkg/quantile/config.h"
#include "pkg/quantile/sketch.h"
#include "pkg/serializer/stream/stream.h"
#include "pkg/util/source_dir_testutil.h"

namespace kelvane::metrics {
namespace {

// Runs cmd through the shell and collects its standard output until end of file, before pclose
// waits for the child. Error output is not captured, which is why callers append 2>&1. *status is
// the raw wait status, so compare it with 0 rather than with an exit code; it is -1 when the
// command could not be started.
std::string RunCommand(const std::string& cmd, int* status) {
  std::string out;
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

// Gives the test its own temporary directory, through which the C++ side hands bodies to the
// Python script as numbered files.
class PythonReadsBodiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Probes the same interpreter that later runs the script. A machine without the tools skips
    // the test rather than failing it.
    if (std::system("/usr/bin/python3 -c 'import google.protobuf' >/dev/null 2>&1") != 0 ||
        std::system("command -v protoc >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "python3-protobuf or protoc missing";
    }
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/payload-python-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // dir_ is still empty when SetUp skipped or mkdtemp failed, and TearDown runs in those cases
    // too.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Body i goes to "<prefix>.<i>". The script sorts by that number, not by text, so body 10
  // follows body 9 and item order can be checked across bodies. Binary mode keeps the compressed
  // bytes as they are.
  void Write(const std::string& prefix, const marshaler::Payloads& bodies) {
    for (size_t i = 0; i < bodies.size(); ++i) {
      std::ofstream(dir_ + "/" + prefix + "." + std::to_string(i), std::ios::binary) << *bodies[i];
    }
  }
  std::string dir_;
};

TEST_F(PythonReadsBodiesTest, StreamedJSONAndProtobufBodies) {
  // Small limits force the series and sketches to split into several bodies. The script repeats
  // both numbers in its size asserts, so change them together.
  testutil::ScopedInt c("serializer_max_payload_size", 20000);
  testutil::ScopedInt u("serializer_max_uncompressed_payload_size", 60000);
  Series series;
  for (int i = 0; i < 3000; ++i) {
    Serie s;
    s.Name = "m." + std::to_string(i % 40);
    s.Points = {{1600000000.0 + i, i * 0.25}, {1600000010.0 + i, 1e-7 * i}};
    // The idx tag lets the script prove that no serie was lost, repeated or reordered by
    // splitting. The device tag is expected to leave the tags and become the "device" field, which
    // makes the third tag the script's tags[1]. That one carries a two-byte UTF-8 character and a
    // quote, backslash and newline, which JSON must escape.
    s.Tags = {"idx:" + std::to_string(i), "device:sd" + std::to_string(i % 3), "u:\xc3\xa9<&>\"\\\n"};
    s.Host = "host-" + std::to_string(i % 7);
    // i % 3 runs through 0, 1 and 2, the three enumerators, so each type text appears.
    s.MType = static_cast<APIMetricType>(i % 3);
    s.Interval = 10;
    series.push_back(std::move(s));
  }
  auto builder = stream::NewJSONPayloadBuilder(true);
  SeriesMarshaler json_series(series);
  auto json_bodies = builder->Build(json_series);
  ASSERT_TRUE(json_bodies);
  ASSERT_GT(json_bodies->size(), 2u);
  Write("series_json", *json_bodies);

  ServiceChecks checks(500);
  for (size_t i = 0; i < checks.size(); ++i) checks[i].CheckName = "check." + std::to_string(i);
  // Check 3 alone gets tags; the script expects null, not an empty list, for check 0.
  checks[3].Tags = {"a", "b"};
  ServiceChecksMarshaler sc(checks);
  auto sc_bodies = builder->Build(sc);
  ASSERT_TRUE(sc_bodies);
  Write("checks_json", *sc_bodies);

  Events events(300);
  for (size_t i = 0; i < events.size(); ++i) {
    events[i].Title = "e" + std::to_string(i);
    // Alternates two source types so that events fall under more than one key; the script adds up
    // all groups and expects 300.
    events[i].SourceTypeName = i % 2 ? "nginx" : "";
  }
  // The callback supplies the host name that the script looks for in internalHostname.
  auto single = EventsMarshaler(events, [] { return std::string("h"); }).CreateSingleMarshaler();
  auto ev_bodies = builder->Build(*single);
  ASSERT_TRUE(ev_bodies);
  Write("events_json", *ev_bodies);

  auto ctx = marshaler::DefaultBufferContext();
  // The same series again as protobuf, so the script can expect the same idx order from both
  // encodings.
  SeriesMarshaler proto_series(series);
  auto pb_bodies = proto_series.MarshalSplitCompress(ctx);
  ASSERT_TRUE(pb_bodies);
  ASSERT_GT(pb_bodies->size(), 2u);
  Write("series_pb", *pb_bodies);

  SketchSeriesList sketches;
  for (int i = 0; i < 2000; ++i) {
    auto sk = std::make_shared<quantile::Sketch>();
    // Three values per sketch, and i is never negative, so the script expects a count of 3 and a
    // minimum of -2.5 for each one.
    sk->InsertMany(quantile::Default(), std::vector<double>{1.0 * i, -2.5, 1e6 + i});
    sketches.push_back({"d." + std::to_string(i), {"t:" + std::to_string(i)}, "h", 10, {{sk, 1600000000 + i}}, 0});
  }
  SketchSeriesMarshaler sm(sketches);
  auto sk_bodies = sm.MarshalSplitCompress(ctx);
  ASSERT_TRUE(sk_bodies);
  ASSERT_GT(sk_bodies->size(), 1u);
  Write("sketch_pb", *sk_bodies);

  int status = 0;
  // Writes relaypack_pb2.py into dir_, which the script puts on its import path.
  auto out = RunCommand("protoc --python_out=" + dir_ + " -I " + ::kelvane::testutil::SourceDir() +
                            "/relaypack/testdata" + " relaypack.proto 2>&1",
                        &status);
  ASSERT_EQ(status, 0) << out;
  // The stream is a temporary, so the file is flushed and closed by the end of this statement,
  // before Python opens it. Inside the script, a closing parenthesis followed directly by a double
  // quote would end the literal.
  std::ofstream(dir_ + "/check.py") << R"(import glob, json, sys, zlib
d = sys.argv[1]
sys.path.insert(0, d)
import relaypack_pb2 as pb

def bodies(prefix):
    names = sorted(glob.glob(d + '/' + prefix + '.*'), key=lambda n: int(n.rsplit('.', 1)[1]))
    out = []
    for n in names:
        raw = open(n, 'rb').read()
        assert len(raw) <= 20000, (n, len(raw))
        text = zlib.decompress(raw)
        assert len(text) <= 60000 + 2, (n, len(text))
        out.append(text)
    return out

names = []
for t in bodies('series_json'):
    doc = json.loads(t)
    for s in doc['series']:
        assert s['device'].startswith('sd') and not any(x.startswith('device:') for x in s['tags'])
        assert s['tags'][1] == 'u:\u00e9<&>"\\\n' and s['type'] in ('gauge', 'rate', 'count')
        names.append(s['tags'][0])
assert names == ['idx:%d' % i for i in range(3000)], len(names)
assert json.loads(bodies('series_json')[0])['series'][1]['points'][1] == [1600000011, 1e-07]
checks = sum((json.loads(t) for t in bodies('checks_json')), [])
assert len(checks) == 500 and checks[3]['tags'] == ['a', 'b'] and checks[0]['tags'] is None
ev = [json.loads(t) for t in bodies('events_json')]
assert sum(len(v) for e in ev for v in e['events'].values()) == 300 and ev[0]['internalHostname'] == 'h'
seen = []
for t in bodies('series_pb'):
    m = pb.MetricPayload()
    m.ParseFromString(t)
    for s in m.series:
        assert s.resources[0].type == 'host' and s.interval == 10
        seen.append(s.tags[0])
assert seen == ['idx:%d' % i for i in range(3000)], len(seen)
sk = []
for t in bodies('sketch_pb'):
    m = pb.SketchPayload()
    m.ParseFromString(t)
    assert m.HasField('metadata')
    sk += [(s.metric, s.zepsketches[0].cnt, s.zepsketches[0].min) for s in m.sketches]
assert sk == [('d.%d' % i, 3, -2.5) for i in range(2000)], sk[:3]
print('ok')
)";
  out = RunCommand("/usr/bin/python3 " + dir_ + "/check.py " + dir_ + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  // "ok" is the script's last statement, so an exact match shows that every assert was passed. A
  // failed assert leaves its traceback in out, and even a stray warning makes this comparison
  // fail.
  EXPECT_EQ(out, "ok\n");
}

}  // namespace
}  // namespace kelvane::metrics
