/*
 * Checks the exact bytes of each event payload form, built from one small list of three events.
 * The streamed tests run a marshaler through the JSON payload builder and inflate the single body
 * it returns; the others compare the whole JSON body, decode the protobuf one, or look at the
 * split pieces and the intake grouping. A fixed hostname function keeps the expected texts the
 * same on any machine.
 */
#include "pkg/metrics/event_payload.h"

#include <gtest/gtest.h>

#include "pkg/expvar/expvar.h"
#include "pkg/metrics/payload_testutil.h"
#include "pkg/serializer/stream/stream.h"
#include "relaypack/relaypack.h"

namespace kelvane::metrics {
namespace {

std::string Host() { return "myhost"; }

// The types run nginx, none, nginx, so first-appearance order (nginx, api) differs from name order
// (api, nginx) and tests can tell them apart. Only the first event has a context; clearing the
// copied pointer in c leaves a's intact.
Events TwoSourceTypes() {
  Event a;
  a.Title = "restart";
  a.Text = "nginx <restarted>";
  a.Ts = 1600000000;
  a.Priority = "normal";
  a.Host = "h";
  a.Tags = {"t:1"};
  a.AlertType = "info";
  a.AggregationKey = "k";
  a.SourceTypeName = "nginx";
  a.EventType = "e";
  a.EventContext = std::make_shared<EventContext>();
  a.EventContext->Source = "s";
  Event b;
  b.Title = "api event";
  Event c = a;
  c.Title = "second";
  c.EventContext = nullptr;
  return {a, b, c};
}

std::string BuildOne(marshaler::StreamJSONMarshaler& m,
                     stream::OnErrItemTooBigPolicy policy = stream::DropOversizedItem) {
  auto bodies = stream::NewJSONPayloadBuilder(false)->BuildWithOnErrItemTooBigPolicy(m, policy);
  EXPECT_TRUE(bodies);
  // EXPECT_TRUE does not stop the test, so a failed build or a body count other than one returns
  // an empty text, which then fails the caller's comparison.
  if (!bodies || bodies->size() != 1) return "";
  return testutil::Inflate(*(*bodies)[0]);
}

// Streamed form: a's context is absent and the angle brackets are not escaped, unlike in
// WholeBody.
const char* kNginxA =
    "{\"msg_title\":\"restart\",\"msg_text\":\"nginx <restarted>\",\"timestamp\":1600000000,\"priority\":\"normal\","
    "\"host\":\"h\",\"tags\":[\"t:1\"],\"alert_type\":\"info\",\"aggregation_key\":\"k\",\"source_type_name\":\"nginx\","
    "\"event_type\":\"e\"}";
const char* kNginxC =
    "{\"msg_title\":\"second\",\"msg_text\":\"nginx <restarted>\",\"timestamp\":1600000000,\"priority\":\"normal\","
    "\"host\":\"h\",\"tags\":[\"t:1\"],\"alert_type\":\"info\",\"aggregation_key\":\"k\",\"source_type_name\":\"nginx\","
    "\"event_type\":\"e\"}";
const char* kApiB = "{\"msg_title\":\"api event\",\"msg_text\":\"\",\"timestamp\":0,\"host\":\"\"}";

TEST(EventPayloadTest, SingleStreamedMarshaler) {
  EventsMarshaler m(TwoSourceTypes(), Host);
  auto single = m.CreateSingleMarshaler();
  ASSERT_EQ(single->Len(), 2);
  EXPECT_EQ(single->DescribeItem(0), "Source type: nginx, events count: 2");
  EXPECT_EQ(single->DescribeItem(2), "out of range");
  EXPECT_EQ(BuildOne(*single), std::string("{\"apiKey\":\"\",\"events\":{\"nginx\":[") + kNginxA + "," + kNginxC +
                                   "],\"api\":[" + kApiB + "]},\"internalHostname\":\"myhost\"}");
}

TEST(EventPayloadTest, MarshalersBySourceType) {
  EventsMarshaler m(TwoSourceTypes(), Host);
  auto list = m.CreateMarshalersBySourceType();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->Len(), 2);
  EXPECT_EQ(list[0]->DescribeItem(1), "Title: second, Text: nginx <restarted>, Source Type: nginx");
  EXPECT_EQ(BuildOne(*list[0]), std::string("{\"apiKey\":\"\",\"events\":{\"nginx\":[") + kNginxA + "," + kNginxC +
                                    "]},\"internalHostname\":\"myhost\"}");
  EXPECT_EQ(BuildOne(*list[1]),
            std::string("{\"apiKey\":\"\",\"events\":{\"api\":[") + kApiB + "]},\"internalHostname\":\"myhost\"}");

  // The marshaler is a temporary that is gone after this statement, so the build below also relies
  // on the list being shared.
  auto empty = EventsMarshaler(Events{}, Host).CreateMarshalersBySourceType();
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(BuildOne(*empty[0]), "{\"apiKey\":\"\",\"events\":{},\"internalHostname\":\"myhost\"}");
}

TEST(EventPayloadTest, OversizedEventDroppedPerSourceType) {
  testutil::ScopedInt u("serializer_max_uncompressed_payload_size", 1000);
  auto events = TwoSourceTypes();
  // This text alone exceeds the limit of 1000. In the single marshaler both nginx events form one
  // item, so that item is too big and the build fails.
  events[2].Text = std::string(2000, 'x');
  EventsMarshaler m(events, Host);
  auto single = m.CreateSingleMarshaler();
  auto failed = stream::NewJSONPayloadBuilder(true)->BuildWithOnErrItemTooBigPolicy(*single, stream::FailOnOversizedItem);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), stream::ItemTooBigError());
  // Here each event is an item of its own, so only the long one is dropped and "restart" is still
  // sent.
  auto list = m.CreateMarshalersBySourceType();
  EXPECT_EQ(BuildOne(*list[0]), std::string("{\"apiKey\":\"\",\"events\":{\"nginx\":[") + kNginxA +
                                    "]},\"internalHostname\":\"myhost\"}");
}

TEST(EventPayloadTest, WholeBody) {
  EventsMarshaler m(TwoSourceTypes(), Host);
  // Unlike the streamed bodies, this form sorts api first, includes the context, escapes the angle
  // brackets and ends in a newline.
  EXPECT_EQ(*m.MarshalJSON(),
            "{\"apiKey\":\"\",\"events\":{\"api\":[" + std::string(kApiB) + "],\"nginx\":["
            "{\"msg_title\":\"restart\",\"msg_text\":\"nginx \\u003crestarted\\u003e\",\"timestamp\":1600000000,"
            "\"priority\":\"normal\",\"host\":\"h\",\"tags\":[\"t:1\"],\"alert_type\":\"info\",\"aggregation_key\":\"k\","
            "\"source_type_name\":\"nginx\",\"event_type\":\"e\",\"context\":{\"element_identifiers\":[],"
            "\"source\":\"s\",\"category\":\"\",\"source_links\":[]}},"
            "{\"msg_title\":\"second\",\"msg_text\":\"nginx \\u003crestarted\\u003e\",\"timestamp\":1600000000,"
            "\"priority\":\"normal\",\"host\":\"h\",\"tags\":[\"t:1\"],\"alert_type\":\"info\",\"aggregation_key\":\"k\","
            "\"source_type_name\":\"nginx\",\"event_type\":\"e\"}]},\"internalHostname\":\"myhost\"}\n");
  auto ctx = marshaler::DefaultBufferContext();
  EXPECT_EQ(m.MarshalSplitCompress(ctx).error().message(), "Events MarshalSplitCompress is not implemented");
}

TEST(EventPayloadTest, ProtobufBody) {
  EventsMarshaler m(TwoSourceTypes(), Host);
  auto body = m.Marshal();
  ASSERT_TRUE(body);
  relaypack::EventsPayload pb;
  ASSERT_FALSE(pb.Unmarshal(*body));
  ASSERT_EQ(pb.Events.size(), 3u);
  EXPECT_EQ(pb.Events[0], (relaypack::EventsPayload_Event{"restart", "nginx <restarted>", 1600000000, "normal", "h",
                                                          {"t:1"}, "info", "k", "nginx"}));
  EXPECT_EQ(pb.Events[1].Title, "api event");
  EXPECT_EQ(pb.Events[1].SourceTypeName, "");
  ASSERT_TRUE(pb.Metadata.has_value());
  // The explicit length 2 keeps the zero byte, which would otherwise end the literal. In protobuf
  // encoding 0x12 is 2 * 8 + 2, field 2 with a length-delimited value, and 0x00 is its length: the
  // empty metadata.
  EXPECT_EQ(body->substr(body->size() - 2), std::string("\x12\x00", 2));
  EXPECT_EQ(EventsMarshaler(Events{}, Host).Marshal().value(), std::string("\x12\x00", 2));
}

TEST(EventPayloadTest, SplitPayloadAndIntake) {
  // The map may not exist before the first split, so the lambda accepts null. It captures m by
  // reference and therefore sees the second lookup after the split.
  auto m = std::dynamic_pointer_cast<expvar::Map>(expvar::Get("Event"));
  auto shorter = [&] {
    auto v = m ? std::dynamic_pointer_cast<expvar::Int>(m->Get("EventsShorter")) : nullptr;
    return v ? v->Value() : 0;
  };
  EventsMarshaler events(TwoSourceTypes(), Host);
  const int64_t before = shorter();
  // Asking for 5 pieces of 3 events raises the shorter counter once and gives 3 pieces of one
  // event. The counter outlives a single test, hence the comparison with its earlier value.
  auto pieces = events.SplitPayload(5);
  m = std::dynamic_pointer_cast<expvar::Map>(expvar::Get("Event"));
  ASSERT_TRUE(pieces);
  ASSERT_EQ(pieces->size(), 3u);
  EXPECT_EQ(shorter(), before + 1);
  EXPECT_EQ(dynamic_cast<const EventsMarshaler&>(*(*pieces)[2]).events()[0].Title, "second");

  IntakeEvents intake{TwoSourceTypes()};
  auto grouped = intake.IntakeFormat();
  ASSERT_EQ(grouped.size(), 2u);
  EXPECT_EQ(grouped["api"].size(), 1u);
  ASSERT_EQ(grouped["nginx"].size(), 2u);
  EXPECT_EQ(grouped["nginx"][1].Title, "second");
}

}  // namespace
}  // namespace kelvane::metrics
