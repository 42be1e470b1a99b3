/*
 * Pins the exact JSON and log text of the topology records, which values PutNonEmpty stores, and
 * what decoding leaves behind when the input is partly or wholly wrong. Most tests loop over a
 * table whose rows pair an input or a callback with the expected result, and the row's name labels
 * a failure. Output is compared as whole strings, so a change in member order, number format or
 * escaping shows up. Decoding tests check the error and the record together, since a failed read
 * may still fill fields.
 */
#include "pkg/topology/topology.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "pkg/util/json_writer.h"

namespace kelvane::topology {
namespace {

// Works for each type with a WriteJson member. Finish is checked with EXPECT because gtest's
// ASSERT macros return without a value and cannot be used in a function that returns a string.
template <class T>
std::string Json(const T& v) {
  std::string out;
  util::JsonWriter w(out);
  v.WriteJson(w);
  EXPECT_TRUE(w.Finish().ok());
  return out;
}

// Keys are listed out of order on purpose: the output must have a, m, z, and "B" before "b", as
// upper-case letters have the lower byte values. "<&>" exercises the escaping, and the empty Value
// inside the list must come out as null.
common::ValueMap Nested() {
  return common::ValueMap{{"z", 1},
                          {"a", common::ValueList{"x", 2.5, true, common::Value()}},
                          {"m", common::ValueMap{{"b", "<&>"}, {"B", int64_t{-3}}}}};
}

TEST(TopologyJsonTest, GoldenForms) {
  struct Case {
    std::string name;
    // A callback per row lets records of different types share one table.
    std::function<std::string()> write;
    std::string want;
  };
  const Case cases[] = {
      {"instance", [] { return Json(Instance{.Type = "t", .URL = "u"}); }, R"({"type":"t","url":"u"})"},
      {"type", [] { return Json(Type{.Name = "pod"}); }, R"({"name":"pod"})"},
      {"component with absent maps writes null",
       [] { return Json(Component{.ExternalID = "c1", .Type = {.Name = "pod"}}); },
       R"({"externalId":"c1","type":{"name":"pod"},"data":null,"sourceProperties":null})"},
      {"component with empty and nested maps",
       [] {
         // Data::Empty() must give {} here, where the row above expects null for a map that was
         // never set.
         return Json(Component{
             .ExternalID = "c1", .Type = {.Name = "pod"}, .Data = Nested(), .SourceProperties = Data::Empty()});
       },
       R"({"externalId":"c1","type":{"name":"pod"},"data":{"a":["x",2.5,true,null],"m":{"B":-3,"b":"\u003c\u0026\u003e"},"z":1},"sourceProperties":{}})"},
      {"relation",
       [] {
         return Json(Relation{.ExternalID = "a-uses-b",
                              .SourceID = "a",
                              .TargetID = "b",
                              .Type = {.Name = "uses"},
                              .Data = common::ValueMap{{"k", "v"}}});
       },
       R"({"externalId":"a-uses-b","sourceId":"a","targetId":"b","type":{"name":"uses"},"data":{"k":"v"}})"},
      {"empty topology writes [] lists", [] { return Json(Topology{}); },
       R"({"start_snapshot":false,"stop_snapshot":false,"instance":{"type":"","url":""},"components":[],"relations":[],"delete_ids":[]})"},
      {"full topology",
       [] {
         // The relation sets only its ID, which shows that unset members are still written, as ""
         // or null, and not left out.
         return Json(Topology{.StartSnapshot = true,
                              .StopSnapshot = true,
                              .Instance = {.Type = "t", .URL = "u"},
                              .Components = {Component{.ExternalID = "c", .Type = {.Name = "x"}}},
                              .Relations = {Relation{.ExternalID = "r"}},
                              .DeleteIDs = {"d1", "d2"}});
       },
       R"({"start_snapshot":true,"stop_snapshot":true,"instance":{"type":"t","url":"u"},)"
       R"("components":[{"externalId":"c","type":{"name":"x"},"data":null,"sourceProperties":null}],)"
       R"("relations":[{"externalId":"r","sourceId":"","targetId":"","type":{"name":""},"data":null}],)"
       R"("delete_ids":["d1","d2"]})"},
      {"unsigned and large numbers",
       [] {
         // The largest uint64_t fits neither int64_t nor, exactly, a double, so it checks that
         // unsigned values keep their own path. The exponents are expected as "1e+21" and "1e-7",
         // without zero padding.
         return Json(Data(common::ValueMap{{"u", std::numeric_limits<uint64_t>::max()}, {"f", 1e21}, {"g", 1e-7}}));
       },
       R"({"f":1e+21,"g":1e-7,"u":18446744073709551615})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.write(), c.want) << c.name;
}

TEST(TopologyJsonTest, InstanceTextForm) {
  EXPECT_EQ((Instance{.Type = "t", .URL = "u"}).String(), "type_t_url_u");
  // An empty URL leaves the trailing underscore in place.
  EXPECT_EQ((Instance{.Type = "kubernetes", .URL = ""}).String(), "type_kubernetes_url_");
}

// NaN and infinity have no JSON form, so they force the failure branch of JSONString for both
// record types.
TEST(TopologyJsonTest, JSONStringOfUnwritableRecordPrintsAndReturnsErrorObject) {
  struct Case {
    std::string name;
    std::function<std::string()> render;
  };
  const Case cases[] = {
      {"component",
       [] {
         return Component{.Data = common::ValueMap{{"x", std::nan("")}}}.JSONString();
       }},
      {"relation",
       [] {
         return Relation{.Data = common::ValueMap{{"x", INFINITY}}}.JSONString();
       }},
  };
  for (const auto& c : cases) {
    // Capturing has to start before the render call, and each capture is ended by
    // GetCapturedStdout before the next begins.
    testing::internal::CaptureStdout();
    const std::string text = c.render();
    const std::string printed = testing::internal::GetCapturedStdout();
    // Must be an ASSERT: with nothing printed, back() would be undefined and size() - 1 would wrap
    // around.
    ASSERT_FALSE(printed.empty()) << c.name;
    EXPECT_EQ(printed.back(), '\n') << c.name;
    const std::string message = printed.substr(0, printed.size() - 1);
    EXPECT_NE(message.find("unsupported value"), std::string::npos) << c.name << ": " << message;
    // The returned text is built from the printed line, so the two must carry the same message
    // whatever its full wording.
    EXPECT_EQ(text, "{\"error\": \"" + message + "\"}") << c.name;
  }
  // The counterpart: a record that can be written prints nothing.
  testing::internal::CaptureStdout();
  EXPECT_EQ((Component{.ExternalID = "c"}).JSONString(),
            R"({"externalId":"c","type":{"name":""},"data":null,"sourceProperties":null})");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(DataTest, PutNonEmpty) {
  struct Case {
    std::string name;
    std::function<bool(Data&)> put;
    // False means the map must stay exactly as it was, not that the call returns false.
    bool stored;
  };
  const Case cases[] = {
      {"nil", [](Data& d) { return d.PutNonEmpty("k", common::Value()); }, false},
      {"empty text", [](Data& d) { return d.PutNonEmpty("k", ""); }, false},
      {"empty text-to-text map", [](Data& d) { return d.PutNonEmpty("k", std::map<std::string, std::string>{}); },
       false},
      {"text", [](Data& d) { return d.PutNonEmpty("k", "v"); }, true},
      {"integer zero", [](Data& d) { return d.PutNonEmpty("k", 0); }, true},
      {"false", [](Data& d) { return d.PutNonEmpty("k", false); }, true},
      {"empty list", [](Data& d) { return d.PutNonEmpty("k", common::ValueList{}); }, true},
      {"empty free-form map", [](Data& d) { return d.PutNonEmpty("k", common::ValueMap{}); }, true},
      {"text-to-text map",
       [](Data& d) {
         // The type is spelled out to select the text-to-text overload; an empty map is skipped
         // there but stored when it is a ValueMap.
         return d.PutNonEmpty("k", std::map<std::string, std::string>{{"a", "b"}});
       },
       true},
  };
  for (const auto& c : cases) {
    // Each row runs on an absent map and on one that already holds another entry.
    for (bool startAbsent : {true, false}) {
      Data d = startAbsent ? Data() : Data(common::ValueMap{{"other", 1}});
      const Data before = d;
      EXPECT_TRUE(c.put(d)) << c.name;
      if (c.stored) {
        ASSERT_NE(d.Entries(), nullptr) << c.name;
        EXPECT_EQ(d.Entries()->count("k"), 1u) << c.name;
        // Storing "k" gives one entry from an absent map and two beside "other", so existing
        // entries must survive.
        EXPECT_EQ(d.Entries()->size(), startAbsent ? 1u : 2u) << c.name;
      } else {
        // Equality also compares presence, so a skipped value that turned an absent map into an
        // empty one would fail here.
        EXPECT_EQ(d, before) << c.name << " (absent: " << startAbsent << ")";
      }
    }
  }
  Data d;
  (void)d.PutNonEmpty("tags", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(Json(d), R"({"tags":{"a":"1","b":"2"}})");
}

TEST(DecodeTest, Component) {
  struct Case {
    std::string name;
    std::string text;
    // What the record must hold afterwards, also in rows with an error: a bad member is skipped
    // while its neighbours are read.
    Component want;
    std::string error;  // empty: none
  };
  const Case cases[] = {
      {"full",
       R"({"externalId":"c","type":{"name":"pod"},"data":{"n":1,"f":1.5,"l":[true,null]},"sourceProperties":{}})",
       Component{.ExternalID = "c",
                 .Type = {.Name = "pod"},
                 .Data = common::ValueMap{{"n", 1}, {"f", 1.5}, {"l", common::ValueList{true, common::Value()}}},
                 .SourceProperties = Data::Empty()},
       ""},
      {"empty object", "{}", Component{}, ""},
      {"unknown members ignored, names matched without case", R"({"EXTERNALID":"c","Type":{"NAME":"x"},"extra":[1]})",
       Component{.ExternalID = "c", .Type = {.Name = "x"}}, ""},
      {"null members leave fields", R"({"externalId":null,"type":null,"data":null})", Component{}, ""},
      {"wrong kind skips that member only", R"({"externalId":5,"type":{"name":"x"},"data":{"a":"b"}})",
       Component{.Type = {.Name = "x"}, .Data = common::ValueMap{{"a", "b"}}},
       "json: cannot unmarshal number into Component.externalId of type string"},
      {"data that is not a map", R"({"externalId":"c","data":[1]})", Component{.ExternalID = "c"},
       "json: cannot unmarshal array into Component.data of type map"},
      {"list document", "[]", Component{}, "json: cannot unmarshal array into Component"},
      {"null document", "null", Component{}, ""},
  };
  for (const auto& c : cases) {
    // A fresh record for each row, as decoding leaves fields alone that the text does not mention.
    Component got;
    util::Error err = got.UnmarshalJSON(c.text);
    EXPECT_EQ(err.message(), c.error) << c.name;
    EXPECT_EQ(got, c.want) << c.name << ": " << got.JSONString();
  }
  Component got;
  util::Error err = got.UnmarshalJSON("{not json");
  EXPECT_TRUE(err) << "syntax error";
  // Position 0 means the message starts with this prefix; the rest is left open.
  EXPECT_EQ(err.message().rfind("invalid JSON: ", 0), 0u) << err.message();
}

TEST(DecodeTest, RelationAndParseData) {
  Relation r;
  ASSERT_TRUE(
      r.UnmarshalJSON(R"({"externalId":"x","sourceId":"a","targetId":"b","type":{"name":"uses"},"data":{"k":"v"}})")
          .ok());
  EXPECT_EQ(r, (Relation{.ExternalID = "x",
                         .SourceID = "a",
                         .TargetID = "b",
                         .Type = {.Name = "uses"},
                         .Data = common::ValueMap{{"k", "v"}}}));

  auto absent = ParseData("null");
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(absent->IsAbsent());
  // Covers the integer edges: a negative number, the largest int64_t, and the largest uint64_t,
  // which only fits unsigned. Written back, each must keep its digits, with the keys sorted.
  auto big = ParseData(R"({"u":18446744073709551615,"i":-1,"p":9223372036854775807})");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(Json(*big), R"({"i":-1,"p":9223372036854775807,"u":18446744073709551615})");
  // Valid JSON, but neither null nor an object.
  EXPECT_FALSE(ParseData("[1]").has_value());
  EXPECT_FALSE(ParseData("\"x\"").has_value());

  // Values are converted level by level: a document nested past the bound is refused first.
  const std::string deep = R"({"k":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  // The brackets balance, so the text is well formed and depth alone is the reason to refuse it.
  auto tooDeep = ParseData(deep);
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_EQ(tooDeep.error().message(), "invalid JSON: JSON nested deeper than 100 levels");
  Component c;
  // The record decoder must hit the same bound, since it parses the whole document before reading
  // any member.
  EXPECT_EQ(c.UnmarshalJSON(R"({"externalId":"x","data":)" + deep + "}").message(),
            "invalid JSON: JSON nested deeper than 100 levels");
}

TEST(TextFormTest, TopologyDefaultTextForm) {
  Topology t{.StartSnapshot = true,
             .Instance = {.Type = "t", .URL = "u"},
             .Components = {Component{
                 .ExternalID = "c", .Type = {.Name = "pod"}, .Data = common::ValueMap{{"b", 2}, {"a", "x"}}}},
             .Relations = {Relation{.ExternalID = "r", .SourceID = "a", .TargetID = "b", .Type = {.Name = "uses"}}},
             .DeleteIDs = {"d1", "d2"}};
  // The relation's data and the component's source properties are absent, yet both print as map[].
  EXPECT_EQ(t.String(), "{true false {t u} [{c {pod} map[a:x b:2] map[]}] [{r a b {uses} map[]}] [d1 d2]}");
  // The instance prints as "{ }" because the blank between its two fields is written even when
  // both are empty.
  EXPECT_EQ(Topology{}.String(), "{false false { } [] [] []}");
}

}  // namespace
}  // namespace kelvane::topology
