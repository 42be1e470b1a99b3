/*
 * Pins the exact JSON of the intake payload, its failure on numbers JSON cannot hold, and what its
 * comparison takes into account. The sample builders supply one topology, one health record and
 * events, and the tables of cases build payloads from them through functions, so each use starts
 * from fresh data. The last test covers the text form of the transaction-action map.
 */
#include "pkg/collector/transactional/intake_payload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "pkg/collector/transactional/payload_transaction.h"
#include "pkg/util/strfmt.h"

namespace kelvane::collector::transactional {
namespace {

// Relations and DeleteIDs stay empty on purpose: the encoding must show them as [], while the
// component's unset source properties come out as null.
topology::Topology SampleTopology() {
  topology::Component c{.ExternalID = "urn:pod:a", .Type = {.Name = "pod"}};
  (void)c.Data.PutNonEmpty("name", "a");
  return topology::Topology{.StartSnapshot = true,
                            .Instance = {.Type = "kubernetes", .URL = "cluster-1"},
                            .Components = {c},
                            .Relations = {},
                            .DeleteIDs = {}};
}

// Only the start snapshot is set. The expected JSON has no key for a stop snapshot, so an unset
// one is left out rather than written as null.
healthdata::Health SampleHealth() {
  healthdata::CheckData d;
  d.CheckState = healthdata::CheckState{
      .CheckStateID = "cs1", .Health = "CLEAR", .TopologyElementIdentifier = "urn:pod:a", .Name = "ready"};
  return healthdata::Health{.StartSnapshot = healthdata::StartSnapshotMetadata{.RepeatIntervalS = 30},
                            .Stream = {.Urn = "urn:health:k8s", .SubStream = "s1"},
                            .CheckStates = {d}};
}

// Each call allocates its own context, so two sample events compare equal by content and never
// because they share a pointer. The context's empty SourceIdentifier has no key in the expected
// JSON, whereas its empty lists appear as [].
metrics::Event SampleEvent(std::string sourceType, bool withContext) {
  metrics::Event e{.Title = "t", .Text = "x", .Ts = 1600000000, .Host = "h", .SourceTypeName = std::move(sourceType)};
  if (withContext) {
    e.EventContext = std::make_shared<metrics::EventContext>(
        metrics::EventContext{.SourceIdentifier = "", .Source = "src", .Category = "cat"});
  }
  return e;
}

// The JSON body, byte for byte.
TEST(IntakePayload, Encoding) {
  struct Case {
    const char* name;
    // A function rather than a payload, because the loop builds each case twice, once for
    // MarshalJSON and once for JSONString.
    std::function<IntakePayload()> make;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a completion alone: every collection empty, never null",
       [] { return IntakePayload{.InternalHostname = "host-1"}; },
       R"({"internalHostname":"host-1","topologies":[],"health":[],"metrics":[],"events":{}})"},
      {"raw metrics: timestamps as given, metadata keys only when set",
       [] {
         // The first metric has neither host nor tags, so its metadata shrinks to the type "raw"
         // that the conversion sets. The payload's own host name is not copied into it. The long
         // timestamp must appear in full digits, a negative one is kept, and the value 2 is
         // written without a decimal point.
         IntakePayload p{.InternalHostname = "h"};
         p.Metrics.push_back(
             telemetry::RawMetrics{.Name = "m1", .Timestamp = 1600000000123, .Value = 0.5}.ConvertToIntakeMetric());
         p.Metrics.push_back(
             telemetry::RawMetrics{.Name = "m2", .Timestamp = -3, .HostName = "other", .Value = 2, .Tags = {"a:1", "b"}}
                 .ConvertToIntakeMetric());
         return p;
       },
       R"({"internalHostname":"h","topologies":[],"health":[],"metrics":[)"
       R"(["m1",1600000000123,0.5,{"type":"raw"}],["m2",-3,2,{"hostname":"other","tags":["a:1","b"],"type":"raw"}]],)"
       R"("events":{}})"},
      {"topology and health in their record forms",
       [] {
         IntakePayload p{.InternalHostname = "h"};
         p.Topologies.push_back(SampleTopology());
         p.Health.push_back(SampleHealth());
         return p;
       },
       R"({"internalHostname":"h","topologies":[{"start_snapshot":true,"stop_snapshot":false,)"
       R"("instance":{"type":"kubernetes","url":"cluster-1"},)"
       R"("components":[{"externalId":"urn:pod:a","type":{"name":"pod"},"data":{"name":"a"},"sourceProperties":null}],)"
       R"("relations":[],"delete_ids":[]}],)"
       R"("health":[{"start_snapshot":{"repeat_interval_s":30},"stream":{"urn":"urn:health:k8s","sub_stream_id":"s1"},)"
       R"("check_states":[{"checkStateId":"cs1","health":"CLEAR","topologyElementIdentifier":"urn:pod:a","name":"ready"}]}],)"
       R"("metrics":[],"events":{}})"},
      {"events grouped by source type, keys sorted, context lists as []",
       [] {
         IntakePayload p{.InternalHostname = "h"};
         // "disk" goes in before "api", yet "api" must come out first, since the order is that of
         // the keys and not of insertion.
         p.Events["disk"].push_back(SampleEvent("disk", true));
         // The payload does not derive the key from the event: here the caller files an event with
         // an empty source type under "api". The event's own JSON then has no source_type_name.
         p.Events["api"].push_back(SampleEvent("", false));
         return p;
       },
       R"({"internalHostname":"h","topologies":[],"health":[],"metrics":[],"events":{)"
       R"("api":[{"msg_title":"t","msg_text":"x","timestamp":1600000000,"host":"h"}],)"
       R"("disk":[{"msg_title":"t","msg_text":"x","timestamp":1600000000,"host":"h","source_type_name":"disk",)"
       R"("context":{"element_identifiers":[],"source":"src","category":"cat","source_links":[]}}]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = c.make().MarshalJSON();
    // The assertion guards the dereference below, as reading the text of a failed result would be
    // undefined behaviour.
    ASSERT_TRUE(body.has_value()) << body.error().message();
    EXPECT_EQ(*body, c.want);
    // On success the diagnostic text is the very same JSON, with nothing added.
    EXPECT_EQ(c.make().JSONString(), c.want);
  }
}

// One bad metric fails the whole body; it is neither skipped nor replaced by null. The values
// cover NaN and both infinities.
TEST(IntakePayload, ANonFiniteMetricValueFailsTheWholeEncoding) {
  for (double v : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    IntakePayload p{.InternalHostname = "h"};
    p.Metrics.push_back(telemetry::RawMetrics{.Name = "m", .Value = v}.ConvertToIntakeMetric());
    auto body = p.MarshalJSON();
    ASSERT_FALSE(body.has_value()) << v;
    EXPECT_NE(body.error().message().find("json: unsupported value"), std::string::npos) << body.error().message();
    // Capturing has to start before JSONString runs, since the failure path prints the error as a
    // side effect. The output must be the bare message and one line break, while the returned text
    // wraps that message in an object.
    testing::internal::CaptureStdout();
    EXPECT_EQ(p.JSONString(), "{\"error\": \"" + body.error().message() + "\"}");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), body.error().message() + "\n");
  }
}

TEST(IntakePayload, EqualDataPayloadComparesTheFourCollectionsOnly) {
  // Builds everything anew instead of copying one payload. A copy would share the event context
  // through its shared_ptr, so changing Category in the copy would change the original too, and
  // the two would still compare equal.
  auto full = [] {
    IntakePayload p{.InternalHostname = "h"};
    p.Topologies.push_back(SampleTopology());
    p.Health.push_back(SampleHealth());
    p.Metrics.push_back(telemetry::RawMetrics{.Name = "m", .Timestamp = 1, .Value = 1}.ConvertToIntakeMetric());
    p.Events["disk"].push_back(SampleEvent("disk", true));
    return p;
  };
  struct Case {
    const char* name;
    std::function<void(IntakePayload&)> change;
    bool equal;
  };
  // Each change touches a single place, so a wrong result points to the part of the comparison
  // that missed it. Several of them sit deep inside an element, where comparing sizes alone would
  // find nothing.
  const std::vector<Case> cases = {
      {"other host name", [](IntakePayload& p) { p.InternalHostname = "elsewhere"; }, true},
      {"no change", [](IntakePayload&) {}, true},
      {"a component more", [](IntakePayload& p) { p.Topologies[0].Components.push_back({}); }, false},
      {"a health datum less", [](IntakePayload& p) { p.Health[0].CheckStates.clear(); }, false},
      {"another metric value", [](IntakePayload& p) { p.Metrics[0].Value = 2; }, false},
      {"another metric tag", [](IntakePayload& p) { p.Metrics[0].Meta.Tags = {"x"}; }, false},
      {"another event context", [](IntakePayload& p) { p.Events["disk"][0].EventContext->Category = "c2"; }, false},
      {"an event without context", [](IntakePayload& p) { p.Events["disk"][0].EventContext = nullptr; }, false},
      {"events under another source type",
       [](IntakePayload& p) { p.Events["api"] = std::move(p.Events["disk"]), p.Events.erase("disk"); }, false},
  };
  for (const Case& c : cases) {
    IntakePayload changed = full();
    c.change(changed);
    EXPECT_EQ(full().EqualDataPayload(changed), c.equal) << c.name;
    // The comparison is run in both directions because it walks one side and follows with the
    // other. An event without context, for instance, must differ whichever side holds the null
    // pointer.
    EXPECT_EQ(changed.EqualDataPayload(full()), c.equal) << c.name;
  }
  EXPECT_TRUE(IntakePayload{.InternalHostname = "a"}.EqualDataPayload(IntakePayload{.InternalHostname = "b"}));
  // Comparing with a payload that has only a host name is the test for carrying data: equal means
  // there is nothing but the name, unequal means at least one collection is filled.
  EXPECT_FALSE(full().EqualDataPayload(IntakePayload{.InternalHostname = "h"}));
}

// Each entry prints as its key followed by the action's two fields in braces, without field names,
// so swapping or adding a field changes the text.
TEST(PayloadTransaction, TextForm) {
  TransactionActionMap m = {{"tx1", {"a1", false}}, {"tx2", {"a2", true}}};
  EXPECT_EQ(util::Sprintf("%v", m), "map[tx1:{a1 false} tx2:{a2 true}]");
}

}  // namespace
}  // namespace kelvane::collector::transactional
