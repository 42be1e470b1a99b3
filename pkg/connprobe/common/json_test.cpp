/*
 * Checks the JSON form in both directions: the exact text written, a full round trip, and the
 * errors for bad input. One record with every field set serves both the writing and the round-trip
 * tests. The reading test is a table of inputs, each paired with a piece of the expected error.
 */
#include "pkg/connprobe/common/json.h"

#include <gtest/gtest.h>

#include "pkg/util/nlohmann/json.h"

#include "pkg/trace/stats/sketch_proto.h"

namespace kelvane::connprobe::common {
namespace {

// A small but complete sketch. The mapping is required, since a message without one cannot be
// turned back into a sketch; the weight 3 and the zero count 1 are the figures RoundTrip looks
// for.
std::shared_ptr<const trace::stats::ReceivedSketch> Sketch() {
  auto s = std::make_shared<trace::stats::ReceivedSketch>();
  s->mapping = *trace::stats::NewIndexMapping(trace::stats::MappingKind::kLogarithmic, 1.02, 0);
  s->positive.Add(100, 3);
  s->zero_count = 1;
  return s;
}

// Every field differs from its default, so one that is lost on the way shows up in the comparison.
// A field added to the record should be set here too.
ConnectionStats FullRecord() {
  ConnectionStats c;
  c.Pid = 1234;
  c.Type = ConnectionType::UDP;
  c.Family = ConnectionFamily::IPv6;
  c.Local = "::1";
  c.LocalPort = 80;
  c.Remote = "<&>";
  c.RemotePort = 40000;
  c.Direction = Direction::Incoming;
  c.State = State::ActiveClosed;
  c.NetworkNamespace = "ns";
  // 2 to the 40th, 1099511627776, does not fit in 32 bits and would expose a narrowed counter.
  c.SendBytes = 1ull << 40;
  c.RecvBytes = 7;
  c.ApplicationProtocol = "http";
  c.Metrics.push_back({"http_response_time_seconds", {{"code", "200"}}, Sketch()});
  return c;
}

TEST(ConnectionsJSON, KeysInFieldOrderAndTheirValues) {
  const std::string text = MarshalJSON(FullRecord());
  // The expected prefix stops where the sketch's base64 begins, so the test does not fix its
  // bytes.
  EXPECT_TRUE(text.starts_with(
      R"({"pid":1234,"type":1,"family":1,"local":"::1","remote":"\u003c\u0026\u003e","lport":80,"rport":40000,)"
      R"("direction":2,"state":2,"network_namespace":"ns","send_bytes":1099511627776,"recv_bytes":7,)"
      R"("viz_proto":"http","metrics":[{"name":"http_response_time_seconds","tags":{"code":"200"},)"
      R"("value":{"zrsketch":")"))
      << text;
  EXPECT_EQ(MarshalJSON(Connections{}), R"({"connections":[]})");
  EXPECT_EQ(MarshalJSON(Connections{}, true), R"({"connections":null})");
  ConnectionStats bare;
  EXPECT_NE(MarshalJSON(bare).find(R"("metrics":null)"), std::string::npos);
  EXPECT_EQ(MarshalJSON(ConnectionMetric{"m", {}, nullptr}), R"({"name":"m","tags":null,"value":{"zrsketch":null}})");
  // The sketch's text is the standard base64 of its message.
  auto j = nlohmann::json::parse(text);
  const std::string b64 = j["metrics"][0]["value"]["zrsketch"];
  // Standard base64 is padded to groups of four characters.
  EXPECT_EQ(b64.size() % 4, 0u);
}

TEST(ConnectionsJSON, RoundTrip) {
  // The default record sends empty strings and null metrics through the same path.
  Connections in{{FullRecord(), ConnectionStats{}}};
  auto out = UnmarshalConnections(MarshalJSON(in));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->Conns.size(), 2u);
  const auto& c = out->Conns[0];
  EXPECT_EQ(c.Pid, 1234u);
  EXPECT_EQ(c.Type, ConnectionType::UDP);
  EXPECT_EQ(c.Remote, "<&>");
  EXPECT_EQ(c.SendBytes, 1ull << 40);
  EXPECT_EQ(c.State, State::ActiveClosed);
  ASSERT_EQ(c.Metrics.size(), 1u);
  EXPECT_EQ(c.Metrics[0].Tags.at("code"), "200");
  ASSERT_TRUE(c.Metrics[0].Histogram);
  EXPECT_DOUBLE_EQ(c.Metrics[0].Histogram->positive.Total(), 3);
  EXPECT_DOUBLE_EQ(c.Metrics[0].Histogram->zero_count, 1);
  // Writing the result again and comparing the texts covers the fields not checked one by one
  // above.
  EXPECT_EQ(MarshalJSON(*out), MarshalJSON(in));
}

TEST(ConnectionsJSON, Reading) {
  struct Case {
    std::string text;
    std::string err;  // "" for success
  } cases[] = {
      {R"({"connections":null})", ""},
      {R"({"other":1,"connections":[{"pid":5,"unknown":[1,2],"local":null}]})", ""},
      {R"({"connections":[{"pid":-1}]})", "pid: not an unsigned number"},
      {R"({"connections":[{"lport":70000}]})", "lport: 70000 is out of range"},
      {R"({"connections":[{"local":3}]})", "local: not a string"},
      {R"({"connections":[{"metrics":[{"value":{"zrsketch":"***"}}]}]})", "illegal base64"},
      {R"({"connections":[{"metrics":[{"value":{"zrsketch":5}}]}]})", "zrsketch: not a string"},
      {R"({"connections":{}})", "connections: not an array"},
      {"[1", "invalid JSON"},
      {std::string(100, '[') + std::string(100, ']'), "input nested deeper than 32 levels"},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters because the nesting case is 200 brackets long.
    SCOPED_TRACE(c.text.substr(0, 60));
    auto r = UnmarshalConnections(c.text);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      // A substring is enough, so an error may carry more detail than the table lists.
      EXPECT_NE(r.error().message().find(c.err), std::string::npos) << r.error().message();
    }
  }
  // A null keeps what the record held.
  auto s = UnmarshalConnectionStats(R"({"pid":5,"local":null,"metrics":[{"name":"m","value":{"zrsketch":null}}]})");
  ASSERT_TRUE(s) << s.error().message();
  // The record starts from defaults, so what the null keeps is the empty string.
  EXPECT_EQ(s->Local, "");
  ASSERT_EQ(s->Metrics.size(), 1u);
  // A null sketch is not an error: the metric stays in the list with no histogram.
  EXPECT_FALSE(s->Metrics[0].Histogram);
  // An empty encoding is a message without a mapping: no sketch can be made of it.
  auto empty = UnmarshalConnectionMetric(R"({"name":"m","value":{"zrsketch":""}})");
  ASSERT_FALSE(empty);
  EXPECT_FALSE(empty.error().message().empty());
}

}  // namespace
}  // namespace kelvane::connprobe::common
