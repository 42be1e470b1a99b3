/*
 * Runs a real Serializer against a forwarder that stores what it is handed, then checks the
 * operation reached, the headers and, in some tests, the decoded bodies. Settings go into a fresh
 * config first, because the Serializer reads most switches when it is constructed and keeps a
 * reference to that config, so the config must live at least as long. A Send call then encodes its
 * input and calls one Submit method, which ends in the recorder's list. Setting the recorder's
 * error before a send plays a failing forwarder. Small builders supply fixed inputs, so two calls
 * give equal data.
 */
#include "pkg/serializer/serializer.h"

#include <gtest/gtest.h>

#include "proto/process/agent.kv.h"

#include <map>
#include <mutex>
#include "pkg/util/nlohmann/json.h"
#include <string>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/metrics/payload_testutil.h"
#include "pkg/metrics/series_payload.h"
#include "pkg/serializer/marshaler/marshaler.h"
#include "pkg/util/chan.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::serializer {
namespace {

using metrics::testutil::Inflate;

// A forwarder that records every submission.
class RecordingForwarder : public forwarder::Forwarder {
 public:
  // Holds copies, so a test can still inspect bodies and headers after the payloads given to the
  // forwarder are gone.
  struct Submission {
    std::string op;
    std::vector<std::string> bodies;
    forwarder::Headers headers;
    // Stays -1 unless the orchestrator operation fills it in, which tells "not set" apart from the
    // valid type 0.
    int payloadType = -1;
  };

  util::Error Start() override { return {}; }
  void Stop() override {}
  // Like the other plain Submit methods, this only tags the call with a label and returns what rec
  // returns. The tests compare these labels literally, so renaming one means changing the
  // expectations too.
  util::Error SubmitV1Series(forwarder::Payloads p, forwarder::Headers h) override { return rec("v1_series", p, h); }
  util::Error SubmitSeries(forwarder::Payloads p, forwarder::Headers h) override { return rec("series", p, h); }
  util::Error SubmitServiceChecks(forwarder::Payloads p, forwarder::Headers h) override {
    return rec("service_checks", p, h);
  }
  util::Error SubmitV1CheckRuns(forwarder::Payloads p, forwarder::Headers h) override {
    return rec("check_runs", p, h);
  }
  util::Error SubmitEvents(forwarder::Payloads p, forwarder::Headers h) override { return rec("events", p, h); }
  util::Error SubmitSketchSeries(forwarder::Payloads p, forwarder::Headers h) override {
    return rec("sketches", p, h);
  }
  util::Error SubmitMetadata(forwarder::Payloads p, forwarder::Headers h) override { return rec("metadata", p, h); }
  // Both JSON intake text and events on the v1 route arrive here, so this label alone does not
  // tell the two apart.
  util::Error SubmitV1Intake(forwarder::Payloads p, forwarder::Headers h) override { return rec("v1_intake", p, h); }
  util::Error SubmitHostMetadata(forwarder::Payloads p, forwarder::Headers h) override {
    return rec("host_metadata", p, h);
  }
  util::Error SubmitAgentChecksMetadata(forwarder::Payloads p, forwarder::Headers h) override {
    return rec("agentchecks_metadata", p, h);
  }
  std::expected<std::shared_ptr<util::Chan<forwarder::Response>>, util::Error> SubmitOrchestratorChecks(
      forwarder::Payloads p, forwarder::Headers h, int payload_type) override {
    (void)rec("orchestrator", p, h);  // it gives `fail`, returned below
    {
      // rec has released mu by the time it returns. Holding the lock across that call instead
      // would lock a non-recursive mutex twice. The entry to complete is the one rec has just
      // appended.
      std::lock_guard lock(mu);
      subs.back().payloadType = payload_type;
    }
    // Sized by the number of bodies, with one 200 response per body: two bodies give two
    // responses. It is closed before it is returned, as nothing more will be sent.
    auto ch = std::make_shared<util::Chan<forwarder::Response>>(p.size());
    for (size_t i = 0; i < p.size(); i++) ch->TrySend(forwarder::Response{"https://example", "ok", 200, {}});
    ch->Close();
    // Checked after recording, so a refused submission still shows up in subs.
    if (fail) return std::unexpected(fail);
    return ch;
  }

  // Appends the submission first and returns the configured error afterwards, so tests can count
  // attempts as well as successes.
  util::Error rec(std::string op, const forwarder::Payloads& p, const forwarder::Headers& h) {
    std::lock_guard lock(mu);
    Submission s{std::move(op), {}, h};
    // Copies the bytes out from behind the pointer, which must not be null.
    for (const auto& b : p) s.bodies.push_back(*b);
    subs.push_back(std::move(s));
    return fail;
  }

  std::mutex mu;
  std::vector<Submission> subs;
  // Empty by default, which means success. Once set, each Submit method reports it, until a test
  // changes it.
  util::Error fail;
};

// Builds an independent config per call, so switches do not leak between tests. Keep the returned
// pointer in a variable declared before the Serializer: that one holds only a reference and reads
// the use_v2_api switches again on every call.
std::shared_ptr<config::Config> NewTestConfig(const std::map<std::string, bool>& switches) {
  auto cfg = config::NewConfig("kelvane", "KEL_SERIALIZER_TEST", cascara::Replacer{{".", "_"}});
  config::InitConfig(*cfg);
  // Applied after InitConfig so that these values override what it set up. An empty map therefore
  // tests the defaults.
  for (const auto& [k, v] : switches) cfg->Set(k, v);
  return cfg;
}

// Returns a new, equal list each time. The list comeback test relies on this to get its expected
// values.
metrics::Series OneSeries() {
  metrics::Serie s;
  s.Name = "kelvane.test";
  s.Points = {{1700000000, 1.5}};
  s.Tags = {"a:b"};
  s.Host = "h";
  s.Interval = 10;
  return {s};
}

metrics::ServiceChecks OneServiceCheck() {
  metrics::ServiceCheck sc;
  sc.CheckName = "kelvane.agent.up";
  sc.Host = "h";
  sc.Ts = 1700000000;
  return {sc};
}

metrics::Events OneEvent() {
  metrics::Event e;
  e.Title = "t";
  e.Text = "x";
  e.Ts = 1700000000;
  e.Host = "h";
  return {e};
}

// Works on its own copy, so the shared constants stay unchanged. The new pair goes last, and that
// position matters because header lists are compared in order: Compressed(kProto) is content type,
// version, then encoding.
forwarder::Headers Compressed(forwarder::Headers h) {
  h.emplace_back("Content-Encoding", "deflate");
  return h;
}

const forwarder::Headers kJSON{{"Content-Type", "application/json"}};
// The version is spelled out here instead of taken from kRelaypackVersion, so a change to that
// constant fails these tests until this literal is updated as well.
const forwarder::Headers kProto{{"Content-Type", "application/x-protobuf"}, {"Zr-Relaypack", "v5.0.4"}};

// Which forwarder operation and header set each payload kind reaches, by
// the switches.
TEST(SerializerTest, RoutesEachKindByItsSwitches) {
  // kind must be one of the five strings tested in the loop below, since any other value sends
  // nothing. switches lists only the departures from the defaults.
  struct Case {
    std::string name;
    std::map<std::string, bool> switches;
    std::string kind;
    std::string op;  // empty: dropped
    forwarder::Headers headers;
  };
  // The v2 series switch takes precedence over the stream switch. Enabling check runs changes the
  // operation but not the headers. Split sketches are the one delivered case without a
  // Content-Encoding header.
  const std::vector<Case> cases = {
      {"series default (stream)", {}, "series", "v1_series", Compressed(kJSON)},
      {"series no stream", {{"enable_stream_payload_serialization", false}}, "series", "v1_series", Compressed(kJSON)},
      {"series v2", {{"use_v2_api.series", true}}, "series", "series", Compressed(kProto)},
      {"series v2 ignores stream switch",
       {{"use_v2_api.series", true}, {"enable_stream_payload_serialization", false}},
       "series",
       "series",
       Compressed(kProto)},
      {"series disabled", {{"enable_payloads.series", false}}, "series", "", {}},
      {"service checks default (disabled)", {}, "service_checks", "", {}},
      {"service checks", {{"enable_payloads.service_checks", true}}, "service_checks", "service_checks",
       Compressed(kJSON)},
      {"service checks no stream",
       {{"enable_payloads.service_checks", true}, {"enable_service_checks_stream_payload_serialization", false}},
       "service_checks",
       "service_checks",
       Compressed(kJSON)},
      {"check runs",
       {{"enable_payloads.service_checks", true}, {"enable_payloads.check_runs", true}},
       "service_checks",
       "check_runs",
       Compressed(kJSON)},
      {"events default (split json)", {}, "events", "v1_intake", Compressed(kJSON)},
      {"events stream", {{"enable_events_stream_payload_serialization", true}}, "events", "v1_intake",
       Compressed(kJSON)},
      {"events v2", {{"use_v2_api.events", true}}, "events", "events", Compressed(kProto)},
      {"events disabled", {{"enable_payloads.events", false}}, "events", "", {}},
      {"sketches default (disabled)", {}, "sketches", "", {}},
      {"sketches split (raw protobuf)", {{"enable_payloads.sketches", true}}, "sketches", "sketches", kProto},
      {"sketches stream",
       {{"enable_payloads.sketches", true}, {"enable_sketch_stream_payload_serialization", true}},
       "sketches",
       "sketches",
       Compressed(kProto)},
      {"json to v1 intake", {}, "intake", "v1_intake", Compressed(kJSON)},
      {"json to v1 intake disabled", {{"enable_payloads.json_to_v1_intake", false}}, "intake", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Config, recorder and serializer are rebuilt per case: most switches are fixed at
    // construction, and a shared recorder would add up submissions from earlier cases.
    auto cfg = NewTestConfig(c.switches);
    RecordingForwarder fwd;
    Serializer s(&fwd, nullptr, *cfg);
    util::Error err;
    if (c.kind == "series") err = s.SendSeries(OneSeries());
    if (c.kind == "service_checks") err = s.SendServiceChecks(OneServiceCheck());
    if (c.kind == "events") err = s.SendEvents(OneEvent());
    // An empty sketch list still produces a submission when sketches are enabled, so no sample
    // data is needed here.
    if (c.kind == "sketches") err = s.SendSketch({});
    if (c.kind == "intake") err = s.SendJSONToV1Intake(R"({"a":1})");
    // Dropping a disabled kind counts as success, so this holds for the dropped cases too.
    EXPECT_FALSE(err) << err.message();
    if (c.op.empty()) {
      EXPECT_TRUE(fwd.subs.empty());
      continue;
    }
    // Guards the indexing below. A failed ASSERT leaves the whole test, so the cases after it do
    // not run.
    ASSERT_EQ(fwd.subs.size(), 1u);
    EXPECT_EQ(fwd.subs[0].op, c.op);
    EXPECT_EQ(fwd.subs[0].headers, c.headers);
    EXPECT_FALSE(fwd.subs[0].bodies.empty());
  }
}

// Uses the default switches, under which series take the streamed v1 JSON route. The body must
// parse after inflating, which also shows that the stream was properly finished.
TEST(SerializerTest, StreamedSeriesBodyInflatesToTheSeriesDocument) {
  auto cfg = NewTestConfig({});
  RecordingForwarder fwd;
  Serializer s(&fwd, nullptr, *cfg);
  ASSERT_FALSE(s.SendSeries(OneSeries()));
  ASSERT_EQ(fwd.subs.size(), 1u);
  ASSERT_EQ(fwd.subs[0].bodies.size(), 1u);
  auto doc = nlohmann::json::parse(Inflate(fwd.subs[0].bodies[0]));
  ASSERT_EQ(doc["series"].size(), 1u);
  EXPECT_EQ(doc["series"][0]["metric"], "kelvane.test");
  EXPECT_EQ(doc["series"][0]["points"][0][1], 1.5);
  EXPECT_EQ(doc["series"][0]["tags"][0], "a:b");
}

// The list comes back, whatever the route and the outcome, and the bodies
// are those of SendSeries.
TEST(SerializerTest, SeriesListComesBackAfterItsBodies) {
  // The default streamed route, the v2 protobuf route and the unstreamed JSON route. Each runs
  // with a working and a failing forwarder, six combinations in all.
  const std::map<std::string, bool> routes[] = {
      {}, {{"use_v2_api.series", true}}, {{"enable_stream_payload_serialization", false}}};
  for (const auto& switches : routes) {
    for (bool failing : {false, true}) {
      auto cfg = NewTestConfig(switches);
      RecordingForwarder byValue, returning;
      if (failing) byValue.fail = returning.fail = util::Error("down");
      Serializer a(&byValue, nullptr, *cfg), b(&returning, nullptr, *cfg);
      // An empty error has an empty message, so one comparison covers both outcomes.
      EXPECT_EQ(a.SendSeries(OneSeries()).message(), failing ? "down" : "");
      // Needs a named variable because SendSeriesReturning takes a mutable reference. The contents
      // are checked after the call, so a list left moved-from would fail.
      metrics::Series list = OneSeries();
      EXPECT_EQ(b.SendSeriesReturning(list).message(), failing ? "down" : "");
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].Name, "kelvane.test");
      EXPECT_EQ(list[0].Points, OneSeries()[0].Points);
      ASSERT_EQ(returning.subs.size(), byValue.subs.size());
      for (size_t i = 0; i < byValue.subs.size(); ++i) {
        EXPECT_EQ(returning.subs[i].op, byValue.subs[i].op);
        // Compares encoded bytes, so equal input must encode identically in both serializers.
        EXPECT_EQ(returning.subs[i].bodies, byValue.subs[i].bodies);
      }
    }
  }
}

TEST(SerializerTest, SplitSketchBodyIsUncompressedProtobuf) {
  auto cfg = NewTestConfig({{"enable_payloads.sketches", true}});
  RecordingForwarder fwd;
  Serializer s(&fwd, nullptr, *cfg);
  ASSERT_FALSE(s.SendSketch({}));
  ASSERT_EQ(fwd.subs.size(), 1u);
  // An empty sketch list is the metadata field alone.
  EXPECT_EQ(fwd.subs[0].bodies, std::vector<std::string>{std::string("\x12\x00", 2)});
}

TEST(SerializerTest, StartupWarnsForEachDisabledKind) {
  log::logtest::ResetForTest();
  auto rec = std::make_shared<log::logtest::Recorder>();
  // The recorder must be installed before the Serializer exists, since the warnings are logged
  // during construction.
  log::SetupLogger(rec, "debug");
  auto cfg = NewTestConfig({});
  RecordingForwarder fwd;
  Serializer s(&fwd, nullptr, *cfg);
  std::vector<std::string> warnings;
  for (const auto& r : rec->Records()) {
    if (r.level == log::LogLevel::Warn) warnings.push_back(r.message);
  }
  // Compares the complete list, so an additional warning, a missing one or a changed order fails.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "service_checks payloads are disabled: all service_checks will be dropped",
                          "check_runs payloads are disabled: all check_runs will be dropped",
                          "sketches payloads are disabled: all sketches will be dropped",
                      }));
  ASSERT_FALSE(s.SendSketch({}));
  bool dropped = false;
  // Searches all messages, because the startup lines were recorded before this one.
  for (const auto& m : rec->Messages()) dropped |= m == "sketches payloads are disabled: dropping it";
  EXPECT_TRUE(dropped);
  log::logtest::ResetForTest();
}

TEST(SerializerTest, ForwarderErrorsComeBackUnchanged) {
  auto cfg = NewTestConfig({});
  RecordingForwarder fwd;
  fwd.fail = util::Error("the forwarder is not started");
  Serializer s(&fwd, nullptr, *cfg);
  EXPECT_EQ(s.SendSeries(OneSeries()).message(), "the forwarder is not started");
  EXPECT_EQ(s.SendJSONToV1Intake("{}").message(), "the forwarder is not started");
}

// A metadata producer with a fixed body.
class FixedJSON : public marshaler::JSONMarshaler {
 public:
  explicit FixedJSON(std::string body) : body_(std::move(body)) {}
  std::expected<std::string, util::Error> MarshalJSON() const override { return body_; }
  // This and SplitPayload return an error, so a metadata path that asked the marshaler to split or
  // compress would get no body from it.
  std::expected<marshaler::Payloads, util::Error> MarshalSplitCompress(marshaler::BufferContext&) const override {
    return std::unexpected(util::Error("not used"));
  }
  std::expected<std::vector<std::unique_ptr<marshaler::AbstractMarshaler>>, util::Error> SplitPayload(
      int) const override {
    return std::unexpected(util::Error("not used"));
  }

 private:
  std::string body_;
};

TEST(SerializerTest, MetadataGoesWholeOrNotAtAll) {
  auto cfg = NewTestConfig({});
  RecordingForwarder fwd;
  Serializer s(&fwd, nullptr, *cfg);
  ASSERT_FALSE(s.SendMetadata(FixedJSON(R"({"k":"v"})")));
  ASSERT_FALSE(s.SendHostMetadata(FixedJSON(R"({"k":"v"})")));
  ASSERT_FALSE(s.SendAgentchecksMetadata(FixedJSON(R"({"k":"v"})")));
  ASSERT_EQ(fwd.subs.size(), 3u);
  EXPECT_EQ(fwd.subs[0].op, "metadata");
  EXPECT_EQ(fwd.subs[1].op, "host_metadata");
  EXPECT_EQ(fwd.subs[2].op, "agentchecks_metadata");
  EXPECT_EQ(Inflate(fwd.subs[0].bodies[0]), R"({"k":"v"})");
  EXPECT_EQ(fwd.subs[0].headers, Compressed(kJSON));

  // Above the 64 MiB raw limit: refused, never cut.
  std::string big = "\"" + std::string(64 * 1024 * 1024, 'a') + "\"";
  // The two quotes bring the text to 67,108,866 bytes, two over the limit of 67,108,864. A run of
  // one letter compresses very well, so the refusal shows that the raw size is what counts.
  auto err = s.SendMetadata(FixedJSON(big));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("metadata payload was too big to send ("));
  EXPECT_TRUE(err.message().ends_with(" bytes uncompressed), metadata payloads cannot be split"));
  // The count is still the three from above: the refused payload never reached the forwarder.
  EXPECT_EQ(fwd.subs.size(), 3u);
}

TEST(SerializerTest, IntakeRefusesTextThatIsNotJSON) {
  auto cfg = NewTestConfig({});
  RecordingForwarder fwd;
  Serializer s(&fwd, nullptr, *cfg);
  auto err = s.SendProcessesMetadata("{not json");
  ASSERT_TRUE(err);
  // Only the prefix is compared, leaving the detail that follows it open.
  EXPECT_TRUE(err.message().starts_with("could not serialize processes metadata payload: "));
  EXPECT_TRUE(fwd.subs.empty());
}

TEST(SerializerTest, OrchestratorMessagesOneAtATime) {
  auto cfg = NewTestConfig({});
  RecordingForwarder fwd, orch;
  Serializer without(&fwd, nullptr, *cfg);
  // The list is empty here too, so the missing forwarder is reported even when there is nothing to
  // send.
  EXPECT_EQ(without.SendOrchestratorMetadata({}, "h", "c", 1).message(), "orchestrator forwarder is not setup");

  Serializer s(&fwd, &orch, *cfg);
  // With a forwarder present, an empty list is a success without any submission.
  EXPECT_FALSE(s.SendOrchestratorMetadata({}, "h", "c", 1));
  EXPECT_TRUE(orch.subs.empty());
  relaypack::process::CollectorDeployment d1, d2;
  // The differing names make the two encoded bodies differ, which the comparison at the end uses
  // to rule out one message being sent twice.
  d1.ClusterName = "one";
  d2.ClusterName = "two";
  std::vector<schema::MessageBody> msgs;
  msgs.emplace_back(d1);
  msgs.emplace_back(d2);
  ASSERT_FALSE(s.SendOrchestratorMetadata(std::move(msgs), "host-1", "cluster-9", 0));
  ASSERT_EQ(orch.subs.size(), 2u);
  for (const auto& sub : orch.subs) {
    ASSERT_EQ(sub.bodies.size(), 1u);
    EXPECT_EQ(sub.bodies[0].substr(0, 4), std::string("\x03\x02\x2b\x00", 4));  // version 3, zstd 0.5, deployment
    EXPECT_EQ(sub.bodies[0].substr(4, 12), std::string(12, '\0'));
    EXPECT_EQ(sub.payloadType, 0);
    ASSERT_EQ(sub.headers.size(), 3u);
    EXPECT_EQ(sub.headers[0], (std::pair<std::string, std::string>{"X-Zr-Hostname", "host-1"}));
    EXPECT_EQ(sub.headers[1], (std::pair<std::string, std::string>{"X-Zr-Orchestrator-ClusterID", "cluster-9"}));
    // Only the name is checked, as the value depends on the time of sending.
    EXPECT_EQ(sub.headers[2].first, "X-ZR-Agent-Timestamp");
  }
  EXPECT_NE(orch.subs[0].bodies[0], orch.subs[1].bodies[0]);
  EXPECT_TRUE(fwd.subs.empty());
}

TEST(SerializerTest, AnUnknownBodyStopsTheMessagesAfterIt) {
  auto cfg = NewTestConfig({});
  RecordingForwarder fwd, orch;
  Serializer s(&fwd, &orch, *cfg);
  std::vector<schema::MessageBody> msgs;
  msgs.emplace_back(relaypack::process::CollectorProc{});
  msgs.emplace_back(relaypack::process::Process{});  // no collector message: no type
  msgs.emplace_back(relaypack::process::CollectorProc{});
  auto err = s.SendOrchestratorMetadata(std::move(msgs), "h", "c", 3);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("Unable to encode message: ")) << err.message();
  // The first message was already submitted and stays so. The second fails to encode, and the
  // third is not tried.
  EXPECT_EQ(orch.subs.size(), 1u);
}

// An events flush whose single streamed body (one item per source type)
// meets an oversized source type: with up to 100 source types it is rebuilt
// per source type and only the oversized event is lost; above 100 the whole
// flush goes through the splitter.
TEST(SerializerTest, OversizedEventFallsBackBySizeOfTheFlush) {
  metrics::testutil::ScopedInt limit("serializer_max_uncompressed_payload_size", 4000);
  auto cfg = NewTestConfig({{"enable_events_stream_payload_serialization", true}});
  // One size on each side of the threshold: 3 events share two source types, while 101 events have
  // one source type each.
  for (int n : {3, 101}) {
    SCOPED_TRACE(n);
    RecordingForwarder fwd;
    Serializer s(&fwd, nullptr, *cfg);
    metrics::Events events;
    for (int i = 0; i < n; i++) {
      metrics::Event e;
      e.Title = "e" + std::to_string(i);
      e.Ts = 1700000000;
      // In the small flush e0 and e2 are "even" and e1 is alone in "odd", so losing the "odd" item
      // costs no other event.
      e.SourceTypeName = n > 100 ? "st" + std::to_string(i) : (i % 2 ? "odd" : "even");
      events.push_back(e);
    }
    // 5000 characters exceed the 4000 byte limit on their own, whatever else is in the item.
    events[1].Text = std::string(5000, 'x');
    // The counters are process-wide and may already be above zero, so the test compares increases
    // rather than totals.
    const int64_t too_bigs = SendEventsErrItemTooBigs();
    const int64_t fallbacks = SendEventsErrItemTooBigsFallback();
    // Losing the oversized event is not reported as an error; the counter shows it.
    ASSERT_FALSE(s.SendEvents(events));
    EXPECT_EQ(SendEventsErrItemTooBigs(), too_bigs + 1);
    EXPECT_EQ(SendEventsErrItemTooBigsFallback(), fallbacks + (n > 100 ? 1 : 0));
    ASSERT_EQ(fwd.subs.size(), 1u);
    EXPECT_EQ(fwd.subs[0].op, "v1_intake");
    // A flush may be split over several bodies, so they are joined before searching.
    std::string all;
    for (const auto& b : fwd.subs[0].bodies) all += Inflate(b);
    const bool big_sent = all.find(std::string(5000, 'x')) != std::string::npos;
    EXPECT_EQ(big_sent, n > 100);
    EXPECT_NE(all.find("\"e0\""), std::string::npos);
    // The quotes matter: in the large flush a bare e2 would also match e20 to e29.
    EXPECT_NE(all.find("\"e2\""), std::string::npos);
  }
}

}  // namespace
}  // namespace kelvane::serializer
