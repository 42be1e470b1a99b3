#include "pkg/health/health.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "pkg/util/json_writer.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::healthdata {
namespace {

template <class T>
std::string Json(const T& v) {
  std::string out;
  util::JsonWriter w(out);
  v.WriteJson(w);
  EXPECT_TRUE(w.Finish().ok());
  return out;
}

const CheckState kState{
    .CheckStateID = "id", .Message = "msg", .Health = "CLEAR", .TopologyElementIdentifier = "urn:c", .Name = "n"};

TEST(HealthJsonTest, GoldenForms) {
  struct Case {
    std::string name;
    std::function<std::string()> write;
    std::string want;
  };
  const Case cases[] = {
      {"stream without sub-stream", [] { return Json(Stream{.Urn = "u"}); }, R"({"urn":"u"})"},
      {"stream with sub-stream", [] { return Json(Stream{.Urn = "u", .SubStream = "s"}); },
       R"({"urn":"u","sub_stream_id":"s"})"},
      {"check state", [] { return Json(kState); },
       R"({"checkStateId":"id","message":"msg","health":"CLEAR","topologyElementIdentifier":"urn:c","name":"n"})"},
      {"check state without message",
       [] {
         CheckState s = kState;
         s.Message.clear();
         return Json(s);
       },
       R"({"checkStateId":"id","health":"CLEAR","topologyElementIdentifier":"urn:c","name":"n"})"},
      {"check state deleted", [] { return Json(CheckStateDeleted{.CheckStateID = "id", .Delete = true}); },
       R"({"checkStateId":"id","delete":true})"},
      {"check data: state wins over deletion and map",
       [] {
         return Json(CheckData{.Unstructured = common::ValueMap{{"a", 1}},
                               .CheckState = kState,
                               .CheckStateDeleted = CheckStateDeleted{.CheckStateID = "x", .Delete = true}});
       },
       R"({"checkStateId":"id","message":"msg","health":"CLEAR","topologyElementIdentifier":"urn:c","name":"n"})"},
      {"check data: deletion wins over map",
       [] {
         return Json(CheckData{.Unstructured = common::ValueMap{{"a", 1}},
                               .CheckStateDeleted = CheckStateDeleted{.CheckStateID = "x"}});
       },
       R"({"checkStateId":"x","delete":false})"},
      {"check data: map with sorted keys",
       [] {
         return Json(CheckData{.Unstructured = common::ValueMap{{"b", "y"}, {"a", common::ValueList{1, 2}}}});
       },
       R"({"a":[1,2],"b":"y"})"},
      {"check data: nothing is null", [] { return Json(CheckData{}); }, "null"},
      {"start snapshot with expiry",
       [] { return Json(StartSnapshotMetadata{.RepeatIntervalS = 30, .ExpiryIntervalS = 60}); },
       R"({"repeat_interval_s":30,"expiry_interval_s":60})"},
      {"start snapshot without expiry", [] { return Json(StartSnapshotMetadata{.RepeatIntervalS = 30}); },
       R"({"repeat_interval_s":30})"},
      {"health with markers only",
       [] {
         return Json(Health{.StartSnapshot = StartSnapshotMetadata{.RepeatIntervalS = 30},
                            .StopSnapshot = StopSnapshotMetadata{},
                            .Stream = {.Urn = "u"}});
       },
       R"({"start_snapshot":{"repeat_interval_s":30},"stop_snapshot":{},"stream":{"urn":"u"},"check_states":[]})"},
      {"health without markers",
       [] {
         return Json(Health{.Stream = {.Urn = "u", .SubStream = "s"},
                            .CheckStates = {CheckData{.Unstructured = common::ValueMap{{"k", "v"}}}, CheckData{}}});
       },
       R"({"stream":{"urn":"u","sub_stream_id":"s"},"check_states":[{"k":"v"},null]})"},
      {"payload", [] { return Json(Payload{.Stream = {.Urn = "u"}, .Data = CheckData{.CheckState = kState}}); },
       R"({"Stream":{"urn":"u"},"Data":{"checkStateId":"id","message":"msg","health":"CLEAR","topologyElementIdentifier":"urn:c","name":"n"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.write(), c.want) << c.name;
}

TEST(HealthJsonTest, TextForms) {
  EXPECT_EQ((Stream{.Urn = "u"}).String(), R"({"urn":"u"})");
  EXPECT_EQ((Stream{.Urn = "u", .SubStream = "s"}).String(), R"({"urn":"u","sub_stream_id":"s"})");
  EXPECT_EQ((Payload{.Stream = {.Urn = "u"}}).JSONString(), R"({"Stream":{"urn":"u"},"Data":null})");
  EXPECT_EQ((CheckData{.CheckStateDeleted = CheckStateDeleted{.CheckStateID = "x", .Delete = true}}).JSONString(),
            R"({"checkStateId":"x","delete":true})");

  Health h{.StartSnapshot = StartSnapshotMetadata{.RepeatIntervalS = 30, .ExpiryIntervalS = 60},
           .Stream = {.Urn = "u", .SubStream = "s"},
           .CheckStates = {CheckData{.Unstructured = common::ValueMap{{"a", 1}}}, CheckData{.CheckState = kState}}};
  EXPECT_EQ(h.String(), "{&{30 60} <nil> {u s} [{map[a:1] <nil> <nil>} {map[] &{id msg CLEAR urn:c n} <nil>}]}");
}

TEST(HealthJsonTest, UnwritableCheckDataLogsWarning) {
  log::logtest::ResetForTest();
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::SetupLogger(rec, "debug");
  CheckData bad{.Unstructured = common::ValueMap{{"x", std::nan("")}}};
  EXPECT_FALSE(bad.MarshalJSON().has_value());
  const std::string text = bad.JSONString();
  const auto records = rec->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::LogLevel::Warn);
  EXPECT_EQ(records[0].message.rfind("Failed to serialize JSON: json: unsupported value", 0), 0u) << records[0].message;
  EXPECT_EQ(text,
            "{\"error\": \"" + records[0].message.substr(std::string("Failed to serialize JSON: ").size()) + "\"}");
  log::logtest::ResetForTest();
}

TEST(HealthJsonTest, UnwritablePayloadPrintsError) {
  testing::internal::CaptureStdout();
  const std::string text = Payload{.Data = CheckData{.Unstructured = common::ValueMap{{"x", -INFINITY}}}}.JSONString();
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(text, "{\"error\": \"" + printed.substr(0, printed.size() - 1) + "\"}");
}

TEST(HealthDecodeTest, Stream) {
  struct Case {
    std::string text;
    Stream want;
    std::string error;
  };
  const Case cases[] = {
      {R"({"urn":"u"})", Stream{.Urn = "u"}, ""},
      {R"({"urn":"u","sub_stream_id":"a","sub_stream":"b"})", Stream{.Urn = "u", .SubStream = "a"}, ""},
      {R"({"urn":"u","sub_stream":"b"})", Stream{.Urn = "u", .SubStream = "b"}, ""},
      {R"({"sub_stream_id":"a"})", Stream{}, "urn is missing"},
      {R"({"URN":"u"})", Stream{}, "urn is missing"},  // a map: the keys are exact
      {R"({"urn":null})", Stream{}, ""},
      {"null", Stream{}, "urn is missing"},
      {R"({"urn":"u","sub_stream_id":1})", Stream{},
       "json: cannot unmarshal number into map[string]string value of type string"},
      {"[]", Stream{}, "json: cannot unmarshal array into map[string]string"},
  };
  for (const auto& c : cases) {
    Stream got;
    util::Error err = got.UnmarshalJSON(c.text);
    EXPECT_EQ(err.message(), c.error) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(HealthDecodeTest, CheckDataIsAlwaysUnstructured) {
  struct Case {
    std::string text;
    topology::Data want;
    bool fails;
  };
  const Case cases[] = {
      {R"({"checkStateId":"id","health":"CLEAR"})", common::ValueMap{{"checkStateId", "id"}, {"health", "CLEAR"}},
       false},
      {"{}", topology::Data::Empty(), false},
      {"null", topology::Data(), false},
      {"[1]", topology::Data(), true},
      {"3", topology::Data(), true},
      {"{", topology::Data(), true},
  };
  for (const auto& c : cases) {
    CheckData got{.CheckStateDeleted = CheckStateDeleted{.CheckStateID = "kept"}};
    util::Error err = got.UnmarshalJSON(c.text);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.text << ": " << err.message();
    EXPECT_EQ(got.Unstructured, c.want) << c.text;
    EXPECT_FALSE(got.CheckState.has_value()) << c.text;
    ASSERT_TRUE(got.CheckStateDeleted.has_value()) << c.text;
    EXPECT_EQ(got.CheckStateDeleted->CheckStateID, "kept") << c.text;
  }
}

TEST(HealthDecodeTest, IsEmpty) {
  struct Case {
    std::string name;
    CheckData data;
    bool empty;
  };
  const Case cases[] = {
      {"nothing", CheckData{}, true},
      {"empty map", CheckData{.Unstructured = topology::Data::Empty()}, true},
      {"map with a member", CheckData{.Unstructured = common::ValueMap{{"a", 1}}}, false},
      {"check state", CheckData{.CheckState = CheckState{}}, false},
      {"deletion", CheckData{.CheckStateDeleted = CheckStateDeleted{}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.data.IsEmpty(), c.empty) << c.name;
}

TEST(HealthDecodeTest, Payload) {
  struct Case {
    std::string text;
    Payload want;
    std::string error;
  };
  const Case cases[] = {
      {R"({"Stream":{"urn":"u","sub_stream_id":"s"},"Data":{"a":1}})",
       Payload{.Stream = {.Urn = "u", .SubStream = "s"}, .Data = {.Unstructured = common::ValueMap{{"a", 1}}}}, ""},
      {R"({"stream":{"urn":"u"},"data":{}})",
       Payload{.Stream = {.Urn = "u"}, .Data = {.Unstructured = topology::Data::Empty()}}, ""},
      {R"({"STREAM":{"urn":"u"},"other":1})", Payload{.Stream = {.Urn = "u"}}, ""},
      {R"({"stream":{"sub_stream_id":"s"},"data":{"a":"b"}})",
       Payload{.Data = {.Unstructured = common::ValueMap{{"a", "b"}}}}, "urn is missing"},
      {R"({"stream":{"urn":"u"},"data":[1]})", Payload{.Stream = {.Urn = "u"}},
       "json: cannot unmarshal array into map"},
      {"[]", Payload{}, "json: cannot unmarshal array into Payload"},
  };
  for (const auto& c : cases) {
    Payload got;
    util::Error err = got.UnmarshalJSON(c.text);
    EXPECT_EQ(err.message(), c.error) << c.text;
    EXPECT_EQ(got, c.want) << c.text << ": " << got.JSONString();
  }
}

}  // namespace
}  // namespace kelvane::healthdata
