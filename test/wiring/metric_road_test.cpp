// The metric road: a check's sender, the buffered aggregator, the
// serializer and the default forwarder, wired as `agent run` wires them,
// delivering one flush to the local test receiver.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <chrono>
#include <string>
#include <vector>

#include "pkg/util/nlohmann/json.h"

#include "pkg/aggregator/aggregator.h"
#include "pkg/aggregator/aggregator_impl.h"
#include "pkg/aggregator/sender.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/forwarder/default_forwarder.h"
#include "pkg/forwarder/transaction/test_receiver_testutil.h"
#include "pkg/serializer/marshaler/marshaler.h"
#include "pkg/serializer/serializer.h"
#include "pkg/util/base64.h"
#include "pkg/util/clock.h"
#include "pkg/util/eventually.h"
#include "relaypack/relaypack.h"

namespace kelvane {
namespace {

using std::chrono::seconds;

// Drives metrics, checks, events and metadata through a real forwarder and inspects the requests
// that a local receiver records. The first test starts at a check's sender and passes through the
// aggregator, which is flushed once by hand; the second skips both and calls the serializer from a
// table of cases. Samples and requests arrive asynchronously, so each step waits on a counter or
// on the receiver before the next one relies on it. The aggregator and its counters are
// process-wide, so the fixture resets them around each test.
constexpr const char* kAPIKey = "0123456789abcdef0123456789abcdef";

// Lowers the recorded header names before comparing, so `name` must be given in lower case. The
// first match wins. A header that is absent gives the same empty string as one sent with an empty
// value, which is how the tests assert that a body carries no content-encoding.
std::string HeaderOf(const nlohmann::json& req, const std::string& name) {
  for (const auto& h : req["headers"]) {
    std::string k = h[0];
    std::transform(k.begin(), k.end(), k.begin(), ::tolower);
    if (k == name) return h[1];
  }
  return "";
}

class MetricRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter checks below compare with exact totals (1, 3 and 5), so counts left by an
    // earlier test in the same process would make them fail.
    aggregator::ResetAggregatorForTest();
    aggregator::ResetAggregatorStatsForTest();
    cfg_ = config::NewConfig("kelvane", "KEL_METRIC_ROAD_TEST", cascara::Replacer{{".", "_"}});
    config::InitConfig(*cfg_);
    // The tests wait for sketch and service check requests, so both kinds are switched on
    // explicitly instead of relying on the defaults.
    cfg_->Set("enable_payloads.sketches", true);
    cfg_->Set("enable_payloads.service_checks", true);
  }
  void TearDown() override { aggregator::ResetAggregatorForTest(); }

  std::shared_ptr<config::Config> cfg_;
  // Moves only when a test calls Add, which makes the rate's time step exact however long the
  // waits really take.
  util::FakeClock clock_{util::Time(seconds(1700000000))};
};

TEST_F(MetricRoadTest, GaugeRateAndDistributionReachTheReceiverInOneFlush) {
  testutil::Receiver rx;
  // One URL with one key, so a payload is expected to arrive once; the exact request counts below
  // depend on it.
  auto opts = forwarder::NewOptions(config::EndpointMap{{rx.URL(), {kAPIKey}}});
  opts.DisableAPIKeyChecking = true;
  std::unique_ptr<forwarder::DefaultForwarder> fwd = forwarder::NewDefaultForwarder(opts);
  // Start hands back an error value, which converts to false on success.
  ASSERT_FALSE(fwd->Start());
  // The serializer is given plain pointers to the forwarder and the config, so both have to
  // outlive it. Declaring it after the forwarder has it destroyed first.
  auto ser = serializer::NewSerializer(fwd.get(), nullptr, cfg_.get());

  aggregator::AggregatorOptions aopts;
  aopts.serializer = ser.get();
  aopts.hostname = "road-host";
  aopts.flushInterval = util::Duration::zero();  // flushed by hand below
  aopts.cfg = cfg_.get();
  aopts.clock = &clock_;
  // Also installs the process-wide aggregator that GetSender uses below, so it must come before
  // any sender is asked for.
  aggregator::BufferedAggregatorImpl* agg = aggregator::ImplOf(aggregator::InitAggregatorWithOptions(aopts));
  ASSERT_NE(agg, nullptr);

  auto sender = aggregator::GetSender("road:1");
  ASSERT_TRUE(sender);
  auto& s = **sender;
  // First run: the gauge, the rate's first value, a distribution bucket.
  s.Gauge("road.gauge", 42.5, "", {"env:test"});
  s.Rate("road.rate", 100, "", {"env:test"});
  // Ten values in the range 0 to 100. The sketch that reaches the receiver must report the same
  // count, Cnt 10.
  s.HistogramBucket("road.latency", 10, 0, 100, false, "", {"env:test"}, false);
  // The samples travel with the run's commit; the bucket on its own.
  ASSERT_TRUE(util::Eventually([] { return aggregator::CounterForTest("ChecksHistogramBucketMetricSample") == 1; }));
  // The clock reads 1700000000 at the first Rate call and 1700000010 at the second, and the two
  // commits are also ten seconds apart, so the divisor of 10 holds at either point.
  clock_.Add(seconds(10));
  s.Commit();
  // The commit itself counts as one sample: gauge, rate and commit make 3. The second run adds one
  // rate and one commit, which makes 5. Flushing before the counter gets there could leave samples
  // out.
  ASSERT_TRUE(util::Eventually([] { return aggregator::CounterForTest("ChecksMetricSample") == 3; }));
  // Second run, 10 s later: the rate is (400 - 100) / 10 = 30 per second.
  s.Rate("road.rate", 400, "", {"env:test"});
  clock_.Add(seconds(10));
  s.Commit();
  ASSERT_TRUE(util::Eventually([] { return aggregator::CounterForTest("ChecksMetricSample") == 5; }));

  // The fake clock now stands at 1700000020, after both commits, so this single flush covers both
  // runs.
  agg->Flush(clock_.Now(), true);

  auto series_reqs = rx.WaitForRequests(1, "/api/v1/series");
  auto sketch_reqs = rx.WaitForRequests(1, "/api/beta/sketches");
  // Series may be spread over several requests, so this is only a lower bound and the loop below
  // merges them; the lone distribution must fit in exactly one sketch request.
  ASSERT_GE(series_reqs.size(), 1u);
  ASSERT_EQ(sketch_reqs.size(), 1u);

  // Series: streamed, compressed JSON with the API key.
  std::map<std::string, nlohmann::json> byName;
  for (const auto& req : series_reqs) {
    EXPECT_EQ(req["method"], "POST");
    EXPECT_EQ(HeaderOf(req, "kel-api-key"), kAPIKey);
    EXPECT_EQ(HeaderOf(req, "content-encoding"), "deflate");
    EXPECT_EQ(HeaderOf(req, "content-type"), "application/json");
    ASSERT_TRUE(req["body_json"].is_object()) << req.dump();
    // Indexed by metric name, so a later serie with the same name replaces the earlier one.
    for (const auto& serie : req["body_json"]["series"]) byName[serie["metric"]] = serie;
  }
  // The presence check has to come first: operator[] on the map would insert a null entry for a
  // missing name and hide the real cause of the failure.
  ASSERT_TRUE(byName.count("road.gauge")) << nlohmann::json(byName).dump();
  // A point is a pair of timestamp and value, so index 1 is the value.
  EXPECT_EQ(byName["road.gauge"]["points"][0][1], 42.5);
  EXPECT_EQ(byName["road.gauge"]["host"], "road-host");
  EXPECT_EQ(byName["road.gauge"]["tags"], nlohmann::json::array({"env:test"}));
  EXPECT_EQ(byName["road.gauge"]["type"], "gauge");
  ASSERT_TRUE(byName.count("road.rate"));
  EXPECT_EQ(byName["road.rate"]["points"][0][1], 30);
  // The rate leaves the agent already computed per second, hence the type gauge and not rate.
  EXPECT_EQ(byName["road.rate"]["type"], "gauge");
  // The test never submits this metric; the flush adds it on its own.
  EXPECT_TRUE(byName.count("kelvane.agent.running"));

  // Sketches: protobuf, not compressed on the split path.
  const auto& sk = sketch_reqs[0];
  EXPECT_EQ(HeaderOf(sk, "kel-api-key"), kAPIKey);
  EXPECT_EQ(HeaderOf(sk, "content-type"), "application/x-protobuf");
  EXPECT_EQ(HeaderOf(sk, "content-encoding"), "");
  // The receiver keeps the raw body as base64, since protobuf bytes do not fit in a JSON string.
  auto body = util::Base64StdEncoding().Decode(sk["body_b64"].get<std::string>());
  ASSERT_TRUE(body);
  relaypack::SketchPayload payload;
  ASSERT_FALSE(payload.Unmarshal(*body));
  ASSERT_EQ(payload.Sketches.size(), 1u);
  EXPECT_EQ(payload.Sketches[0].Metric, "road.latency");
  EXPECT_EQ(payload.Sketches[0].Host, "road-host");
  EXPECT_EQ(payload.Sketches[0].Tags, std::vector<std::string>{"env:test"});
  ASSERT_EQ(payload.Sketches[0].Zepsketches.size(), 1u);
  EXPECT_EQ(payload.Sketches[0].Zepsketches[0].Cnt, 10);

  // The agent's own service check goes to the service checks intake.
  auto sc_reqs = rx.WaitForRequests(1, "/api/v2/service_checks");
  ASSERT_EQ(sc_reqs.size(), 1u);
  bool up = false;
  // The payload may hold other service checks too, so one match anywhere in the array is enough.
  for (const auto& c : sc_reqs[0]["body_json"]) up |= c["check"] == "kelvane.agent.up";
  EXPECT_TRUE(up) << sc_reqs[0].dump();

  // Stopped from the source down: the aggregator writes to the serializer, which writes to the
  // forwarder, so the forwarder goes last.
  aggregator::StopDefaultAggregator();
  fwd->Stop();
}

// A metadata producer with a fixed body.
class FixedJSON : public marshaler::JSONMarshaler {
 public:
  // The only method here that yields a body. The other two return errors, so a send that came to
  // depend on them would not get the fixed JSON.
  std::expected<std::string, util::Error> MarshalJSON() const override { return R"({"meta":true})"; }
  std::expected<marshaler::Payloads, util::Error> MarshalSplitCompress(marshaler::BufferContext&) const override {
    return std::unexpected(util::Error("not used"));
  }
  std::expected<std::vector<std::unique_ptr<marshaler::AbstractMarshaler>>, util::Error> SplitPayload(
      int) const override {
    return std::unexpected(util::Error("not used"));
  }
};

// Every payload kind through the real forwarder: the path it reaches and
// the header set it carries.
TEST_F(MetricRoadTest, EachPayloadKindReachesItsPathWithItsHeaders) {
  // `switches` are config keys set on top of the common ones for that case only. An empty
  // `encoding` means the request must carry no content-encoding.
  struct Case {
    std::string name;
    std::map<std::string, bool> switches;
    std::function<util::Error(serializer::Serializer&)> send;
    std::string path;
    std::string contentType;
    std::string encoding;
  };
  // The lambdas in the table capture these records by reference, so they must stay alive and in
  // scope until the loop has finished.
  metrics::Serie serie;
  serie.Name = "kind.series";
  serie.Points = {{1700000000, 1}};
  metrics::ServiceCheck check;
  check.CheckName = "kind.check";
  metrics::Event event;
  event.Title = "kind.event";
  // The same record appears under different switches to show that the config alone picks the
  // route: series go to v1 or v2, service checks to their v2 path or to check_run. The two sketch
  // cases share a path and differ only in compression.
  const std::vector<Case> cases = {
      {"series v1", {}, [&](serializer::Serializer& s) -> util::Error { return s.SendSeries({serie}); }, "/api/v1/series", "application/json",
       "deflate"},
      {"series v2", {{"use_v2_api.series", true}}, [&](serializer::Serializer& s) -> util::Error { return s.SendSeries({serie}); }, "/api/v2/series",
       "application/x-protobuf", "deflate"},
      {"service checks", {}, [&](serializer::Serializer& s) -> util::Error { return s.SendServiceChecks({check}); }, "/api/v2/service_checks",
       "application/json", "deflate"},
      {"check runs", {{"enable_payloads.check_runs", true}}, [&](serializer::Serializer& s) -> util::Error { return s.SendServiceChecks({check}); },
       "/api/v1/check_run", "application/json", "deflate"},
      {"events v1", {}, [&](serializer::Serializer& s) -> util::Error { return s.SendEvents({event}); }, "/intake/", "application/json", "deflate"},
      {"events v2", {{"use_v2_api.events", true}}, [&](serializer::Serializer& s) -> util::Error { return s.SendEvents({event}); }, "/api/v2/events",
       "application/x-protobuf", "deflate"},
      {"sketches split", {}, [&](serializer::Serializer& s) -> util::Error { return s.SendSketch({}); }, "/api/beta/sketches",
       "application/x-protobuf", ""},
      {"sketches stream", {{"enable_sketch_stream_payload_serialization", true}},
       [&](serializer::Serializer& s) -> util::Error { return s.SendSketch({}); }, "/api/beta/sketches", "application/x-protobuf", "deflate"},
      {"metadata", {}, [&](serializer::Serializer& s) -> util::Error { return s.SendMetadata(FixedJSON()); }, "/api/v1/metadata", "application/json",
       "deflate"},
      {"host metadata", {}, [&](serializer::Serializer& s) -> util::Error { return s.SendHostMetadata(FixedJSON()); }, "/intake/", "application/json",
       "deflate"},
      {"agent checks metadata", {}, [&](serializer::Serializer& s) -> util::Error { return s.SendAgentchecksMetadata(FixedJSON()); }, "/intake/",
       "application/json", "deflate"},
      {"json to v1 intake", {}, [&](serializer::Serializer& s) -> util::Error { return s.SendJSONToV1Intake(R"({"a":1})"); }, "/intake/",
       "application/json", "deflate"},
  };

  testutil::Receiver rx;
  auto opts = forwarder::NewOptions(config::EndpointMap{{rx.URL(), {kAPIKey}}});
  opts.DisableAPIKeyChecking = true;
  std::unique_ptr<forwarder::DefaultForwarder> fwd = forwarder::NewDefaultForwarder(opts);
  ASSERT_FALSE(fwd->Start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases post to /intake/. Without the reset, a request from an earlier case would
    // satisfy the wait and break the count of exactly one.
    rx.Reset();
    auto cfg = config::NewConfig("kelvane", "KEL_METRIC_ROAD_TEST", cascara::Replacer{{".", "_"}});
    config::InitConfig(*cfg);
    cfg->Set("enable_payloads.sketches", true);
    cfg->Set("enable_payloads.service_checks", true);
    // Applied after the common settings and before the serializer is built, so the case's value
    // wins and is in place whenever the serializer reads it. The config is new for each case, so
    // no switch carries over to the next.
    for (const auto& [k, v] : c.switches) cfg->Set(k, v);
    auto ser = serializer::NewSerializer(fwd.get(), nullptr, cfg.get());
    ASSERT_FALSE(c.send(*ser));
    auto reqs = rx.WaitForRequests(1, c.path);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["path"], c.path);
    EXPECT_EQ(HeaderOf(reqs[0], "content-type"), c.contentType);
    EXPECT_EQ(HeaderOf(reqs[0], "content-encoding"), c.encoding);
    EXPECT_EQ(HeaderOf(reqs[0], "kel-api-key"), kAPIKey);
    if (c.contentType == "application/x-protobuf") {
      EXPECT_EQ(HeaderOf(reqs[0], "zr-relaypack"), "v5.0.4");
    }
    // A JSON null compares equal to nullptr, so this holds when the receiver recorded no error for
    // the request.
    EXPECT_EQ(reqs[0]["error"], nullptr);
  }
  fwd->Stop();
}

}  // namespace
}  // namespace kelvane
