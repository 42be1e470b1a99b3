/*
 * Tests call the append functions, the writer and the validator, and compare the output byte by
 * byte with expected text. Most are tables of cases, where a returned Error counts as true when it
 * holds a failure, so EXPECT_FALSE on a call means success. The writer tests run from plain values
 * through misuse to output handed to a sink in chunks. The last two bring in nlohmann-json as an
 * independent judge, once on damaged documents and once on what the writer produced. Their random
 * input comes from fixed seeds, so a failure repeats on the next run.
 */
#include "pkg/util/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include "pkg/util/nlohmann/json.h"
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "pkg/util/utf8.h"

namespace kelvane::util {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Starts from an empty string on each call, because AppendJsonString only adds to what it is
// given; the result is then the quoted text alone.
std::string JsonString(std::string_view s, bool escape_html = true) {
  std::string out;
  AppendJsonString(out, s, escape_html);
  return out;
}

TEST(AppendJsonString, Escaping) {
  struct Case {
    // A std::string and not a pointer, so that the case with an embedded NUL keeps all 8 of its
    // bytes.
    std::string in;
    const char* html;  // default escaping
    const char* raw;   // escape_html off
  };
  const Case cases[] = {
      {"plain text", R"("plain text")", R"("plain text")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")", R"("<a href=\"x\">&</a>")"},
      {"back\\slash /", R"("back\\slash /")", R"("back\\slash /")"},
      {"\n\r\t\b\f\x01\x1f\x7f", R"("\n\r\t\u0008\u000c\u0001\u001f)" "\x7f\"",
       R"("\n\r\t\u0008\u000c\u0001\u001f)" "\x7f\""},
      {std::string("nul\0byte", 8), R"("nul\u0000byte")", R"("nul\u0000byte")"},
      // Line and paragraph separators are escaped in both modes.
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")", R"("a\u2028b\u2029")"},
      // Other Unicode is kept as it is.
      {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\xef\xbf\xbd", "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\xef\xbf\xbd\"",
       "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\xef\xbf\xbd\""},
      // Invalid UTF-8 becomes U+FFFD, one per bad byte.
      {"\xff", R"("\ufffd")", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")", R"("a\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80x", R"("\ufffd\ufffd\ufffdx")", R"("\ufffd\ufffd\ufffdx")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"", R"("")", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonString(c.in), c.html) << c.in;
    EXPECT_EQ(JsonString(c.in, false), c.raw) << c.in;
  }
}

TEST(AppendJsonFloat, ShortestFormWithJsonExponents) {
  struct Case {
    double v;
    const char* want;
  };
  // The values sit on both sides of each layout limit: 1e-6 is still written as 0.000001 but 1e-7
  // takes an exponent, and 1e20 is written out in digits but 1e21 is not. Exponents carry a plus
  // sign when positive and no padding zero, so 1e-7 and not 1e-07. Comparing text also tells -0
  // from 0, which a numeric comparison would treat as equal.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.5, "0.5"},
      {-1234.5, "-1234.5"},
      {0.1, "0.1"},
      {1e6, "1000000"},
      {1e20, "100000000000000000000"},
      // Shortest digits, then zeros: not the exact binary value.
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-1.234e-7, "-1.234e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_FALSE(AppendJsonFloat(out, c.v)) << c.want;
    EXPECT_EQ(out, c.want);
  }

  struct Case32 {
    float v;
    const char* want;
  };
  // These need the float form of the function. Widened to double first, 0.1f would need the digits
  // 0.10000000149011612 to read back exactly.
  const Case32 cases32[] = {
      {0.1f, "0.1"}, {16777216.0f, "16777216"}, {1e-7f, "1e-7"}, {3.4028235e38f, "3.4028235e+38"}, {1e21f, "1e+21"},
  };
  for (const auto& c : cases32) {
    std::string out;
    EXPECT_FALSE(AppendJsonFloat32(out, c.v)) << c.want;
    EXPECT_EQ(out, c.want);
  }
}

TEST(AppendJsonFloat, RefusesNaNAndInfinities) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {kInf, "json: unsupported value: +Inf"},
      {-kInf, "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    // Starting with one character shows that a refused value neither adds to the output nor clears
    // it.
    std::string out = "x";
    Error err = AppendJsonFloat(out, c.v);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(out, "x");
  }
  std::string out;
  EXPECT_EQ(AppendJsonFloat32(out, std::numeric_limits<float>::quiet_NaN()).message(), "json: unsupported value: NaN");
}

// The WriteJson member is what makes Value accept this type. It runs on the caller's own writer,
// so it must leave exactly one complete value behind, here an array of two elements.
struct Point {
  int64_t ts;
  double value;
  void WriteJson(JsonWriter& w) const { w.BeginArray().Int(ts).Double(value).EndArray(); }
};

TEST(JsonWriter, WritesNestedValuesCompactly) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Field("name", "cpu");
  // A vector is written as an array and each element through Point::WriteJson, which gives the
  // nested [[1700000000,0.5],...].
  w.Field("points", std::vector<Point>{{1700000000, 0.5}, {1700000010, 1e-7}});
  w.Field("tags", std::vector<std::string>{"a:b", "c"});
  w.Field("none", nullptr);
  // Value tests for bool before the integer types; bool is an integral type too and would
  // otherwise be written as a number.
  w.Field("ok", true);
  w.Field("i", -3);
  w.Field("u", std::numeric_limits<uint64_t>::max());
  w.Field("min", std::numeric_limits<int64_t>::min());
  w.Field("f32", 0.1f);
  w.Field("opt", std::optional<int>());
  w.Field("opt2", std::optional<std::string>("x"));
  // Value picks out char pointers before the general string branch, so a null one becomes null.
  // Building a string_view from a null pointer would be undefined behaviour.
  w.Field("no_text", static_cast<const char*>(nullptr));
  w.Key("empty_object").BeginObject().EndObject();
  w.Key("empty_array").BeginArray().EndArray();
  w.EndObject();
  ASSERT_FALSE(w.Finish());
  EXPECT_EQ(out,
            R"({"name":"cpu","points":[[1700000000,0.5],[1700000010,1e-7]],"tags":["a:b","c"],"none":null,)"
            R"("ok":true,"i":-3,"u":18446744073709551615,"min":-9223372036854775808,"f32":0.1,"opt":null,)"
            R"("opt2":"x","no_text":null,"empty_object":{},"empty_array":[]})");
}

TEST(JsonWriter, IndentsWhenAsked) {
  std::string out;
  JsonWriter w(out, {.indent = "  "});
  w.BeginObject();
  w.Field("a", 1);
  w.Key("b").BeginArray().Bool(true).BeginObject().EndObject().EndArray();
  w.Key("c").BeginArray().EndArray();
  w.EndObject();
  ASSERT_FALSE(w.Finish());
  // Each open level adds one indent, so the elements of b stand four spaces in. Empty objects and
  // arrays stay on one line even with indentation on.
  EXPECT_EQ(out, "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    {}\n  ],\n  \"c\": []\n}");
}

TEST(JsonWriter, HtmlEscapingOptionCoversKeysAndValues) {
  std::string escaped, raw;
  JsonWriter a(escaped);
  a.BeginObject().Field("<k>", "a&b").EndObject();
  JsonWriter b(raw, {.escapeHTML = false});
  b.BeginObject().Field("<k>", "a&b\xe2\x80\xa8").EndObject();
  EXPECT_EQ(escaped, R"({"\u003ck\u003e":"a\u0026b"})");
  EXPECT_EQ(raw, R"({"<k>":"a&b\u2028"})");
}

TEST(JsonWriter, AppendsAndSeparatesTopLevelValuesByLines) {
  std::string out = "prefix:";
  JsonWriter w(out);
  w.BeginObject().Field("a", 1).EndObject();
  w.BeginObject().EndObject();
  w.Int(3);
  ASSERT_FALSE(w.Finish());
  // The line break stands between top-level values only: none comes before the first, which
  // follows the existing prefix directly, and none after the last.
  EXPECT_EQ(out, "prefix:{\"a\":1}\n{}\n3");
}

TEST(JsonWriter, MapsAreWrittenWithSortedKeys) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  // An unordered map is written through a sorted list of pointers to its entries. Order is by byte
  // value: B (0x42) comes before a (0x61), and the two-byte letter starting with 0xc3 comes last.
  w.Field("unordered", std::unordered_map<std::string, int>{{"b", 2}, {"a", 1}, {"c", 3}, {"B", 0}, {"\xc3\xa9", 4}});
  // This map type already iterates in byte order, so its entries are written straight from the map
  // without a sort.
  w.Field("ordered", std::map<std::string, std::vector<double>>{{"y", {1.5}}, {"x", {}}});
  w.Field("nested", std::unordered_map<std::string, std::map<std::string, std::string>>{
                        {"z", {{"k", "v"}}}, {"m", {}}});
  // Integer keys are text, sorted as text.
  w.Field("int_keys", std::unordered_map<int, std::string>{{10, "x"}, {9, "y"}, {-1, "z"}});
  w.Field("view_keys", std::unordered_map<std::string_view, bool>{{"q", true}, {"p", false}});
  w.EndObject();
  ASSERT_FALSE(w.Finish());
  // In int_keys the minus sign sorts before the digits and 10 before 9, because the first
  // characters decide.
  EXPECT_EQ(out,
            "{\"unordered\":{\"B\":0,\"a\":1,\"b\":2,\"c\":3,\"\xc3\xa9\":4},"
            R"("ordered":{"x":[],"y":[1.5]},)"
            R"("nested":{"m":{},"z":{"k":"v"}},)"
            R"("int_keys":{"-1":"z","10":"x","9":"y"},)"
            R"("view_keys":{"p":false,"q":true}})");
}

TEST(JsonWriter, RawValuesAreCheckedAndInsertedAsTheyAre) {
  std::string out;
  JsonWriter w(out);
  w.BeginArray().Raw(R"({"x": [1, 2]})").Raw("null").RawUnchecked("7").EndArray();
  ASSERT_FALSE(w.Finish());
  EXPECT_EQ(out, R"([{"x": [1, 2]},null,7])");

  std::string bad;
  JsonWriter v(bad);
  v.BeginArray().Int(1).Raw("{\"x\":").Int(2).EndArray();
  // The refused text leaves nothing behind, not even the comma that would have preceded it, and
  // the later Int and EndArray calls are ignored.
  EXPECT_EQ(bad, "[1");
  // The refused text is 5 bytes long, so byte 5 is the position just past its end.
  EXPECT_EQ(v.Finish().message(), "json: invalid raw value: unexpected end at byte 5");
}

TEST(JsonWriter, NaNStopsTheWriterWithAnError) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {kInf, "json: unsupported value: +Inf"},
      {-kInf, "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    JsonWriter w(out);
    w.BeginArray().Int(1).Double(c.v).Int(2).EndArray();
    EXPECT_EQ(out, "[1") << c.want;  // nothing after the refused value
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(), c.want);
    EXPECT_EQ(w.Finish().message(), c.want);
  }
  std::string out;
  JsonWriter w(out);
  w.BeginObject().Field("f", std::numeric_limits<float>::infinity());
  EXPECT_EQ(w.Finish().message(), "json: unsupported value: +Inf");
  // The key and colon were written before the value was refused, so they remain in the incomplete
  // output.
  EXPECT_EQ(out, R"({"f":)");
}

TEST(JsonWriter, MisuseIsReported) {
  struct Case {
    const char* name;
    void (*steps)(JsonWriter&);
    const char* want;
  };
  // The lambdas capture nothing, which lets them convert to the plain function pointers in the
  // table.
  const Case cases[] = {
      {"value without key", [](JsonWriter& w) { w.BeginObject().Int(1); },
       "json: value written in an object without a key"},
      {"key in array", [](JsonWriter& w) { w.BeginArray().Key("k"); }, "json: key written outside an object"},
      {"key at top", [](JsonWriter& w) { w.Key("k"); }, "json: key written outside an object"},
      {"two keys", [](JsonWriter& w) { w.BeginObject().Key("a").Key("b"); },
       "json: key written after a key without its value"},
      {"key then end", [](JsonWriter& w) { w.BeginObject().Key("a").EndObject(); },
       "json: object closed after a key without its value"},
      {"end object on array", [](JsonWriter& w) { w.BeginArray().EndObject(); },
       "json: EndObject without an open object"},
      {"end array at top", [](JsonWriter& w) { w.EndArray(); }, "json: EndArray without an open array"},
      {"object left open", [](JsonWriter& w) { w.BeginArray().EndArray().BeginObject(); }, "json: object left open"},
      {"array left open", [](JsonWriter& w) { w.BeginArray(); }, "json: array left open"},
  };
  for (const auto& c : cases) {
    std::string out;
    JsonWriter w(out);
    c.steps(w);
    // Several cases also leave a container open. Finish must still report the first error, so a
    // value without a key is not hidden behind "object left open".
    EXPECT_EQ(w.Finish().message(), c.want) << c.name;
  }
}

// Keeps a copy of each accepted chunk, since the view passed in need not outlive the call. With
// failAt at 0 it accepts everything; otherwise the call with that number and those after it fail.
class ChunkSink : public JsonSink {
 public:
  Error Write(std::string_view data) override {
    // Counted before the failure test, so a refused call shows in writes but not in chunks.
    writes++;
    if (failAt > 0 && writes >= failAt) return Error("disk full");
    chunks.emplace_back(data);
    return {};
  }
  std::string Joined() const {
    std::string s;
    for (const auto& c : chunks) s += c;
    return s;
  }
  std::vector<std::string> chunks;
  int writes = 0;
  int failAt = 0;
};

// Produces 1467 bytes in compact form. The largest number is 199 * 7919 = 1575881, so a value and
// its comma take at most 8 bytes.
void WriteCounts(JsonWriter& w) {
  w.BeginObject().Key("values").BeginArray();
  for (int i = 0; i < 200; i++) w.Int(i * 7919);
  w.EndArray().EndObject();
}

TEST(JsonWriter, SinkGetsTheSameBytesInChunks) {
  std::string direct;
  JsonWriter d(direct);
  WriteCounts(d);
  ASSERT_FALSE(d.Finish());

  ChunkSink sink;
  JsonWriter w(sink, {.flushBytes = 64});
  WriteCounts(w);
  ASSERT_FALSE(w.Finish());
  EXPECT_GT(sink.chunks.size(), 5u);
  EXPECT_EQ(sink.Joined(), direct);
  // A chunk may pass the limit of 64 by the item that reached it, which the 16 spare bytes cover.
  // The last chunk is left out, as it is whatever remained. Writing i + 1 < size() avoids the
  // wrap-around that size() - 1 would give on an empty list.
  for (size_t i = 0; i + 1 < sink.chunks.size(); i++) EXPECT_LT(sink.chunks[i].size(), 64u + 16u);
}

TEST(JsonWriter, SinkErrorsStopTheWriter) {
  ChunkSink sink;
  sink.failAt = 2;
  // With a limit this small the second write falls due early in WriteCounts, so many later values
  // and Finish itself get a chance to call the sink again wrongly.
  JsonWriter w(sink, {.flushBytes = 16});
  WriteCounts(w);
  EXPECT_EQ(w.Finish().message(), "disk full");
  EXPECT_EQ(sink.writes, 2);  // nothing more is offered after the failure
}

TEST(ValidateJson, Table) {
  const char* valid[] = {
      "{}", "[]", "0", "-0", "\"s\"", "true", "null", " \t\n{\"a\" : [1, -0.5e+3, 2E-2, true, false, null, {}]}\r\n",
      R"("esc \" \\ \/ \b \f \n \r \t \u00e9 \uD83D\uDE00")", "\"\xc3\xa9\xf0\x9f\x98\x80\"", "[[[]],[{}]]",
  };
  for (const char* v : valid) EXPECT_FALSE(ValidateJson(v)) << v;

  const char* invalid[] = {
      "", " ", "{", "}", "[1,]", "[1 2]", "{\"a\"}", "{\"a\":1,}", "{1:2}", "{\"a\":1]", "[1}", "01", "1.", ".5",
      "-", "+1", "1e", "NaN", "tru", "nul", "\"abc", R"("\x")", R"("\u12")", "\"\x01\"", "\"\xff\"", "{}{}",
      "[] x", "'s'", R"("\uD83D")", R"("\uDE00")", R"("\uD83Dx")", R"("\uD83D\u0041")",
  };
  for (const char* v : invalid) EXPECT_TRUE(ValidateJson(v)) << v;

  // Positions count from zero, so byte 3 is the closing bracket after the comma.
  EXPECT_EQ(ValidateJson("[1,]").message(), "json: invalid raw value: unexpected character at byte 3");
}

TEST(ValidateJson, DeepNestingDoesNotExhaustTheStack) {
  // A checker that called itself for each level would need 200000 nested calls here.
  std::string deep(200000, '[');
  deep.append(200000, ']');
  EXPECT_FALSE(ValidateJson(deep));
  // One bracket short, the outermost array stays open, so the depth must be counted exactly even
  // at this size.
  deep.pop_back();
  EXPECT_TRUE(ValidateJson(deep));
}

// Damaged documents are refused by the checker exactly when the reader
// refuses them.
TEST(ValidateJson, AgreesWithNlohmannOnDamagedDocuments) {
  const std::string doc = R"({"a":[1,-2.5e3,true,null,{"b":"x\u00e9\n"}],"c":{}})";
  // Structural characters, parts of numbers and literals, a control byte and a byte that is never
  // valid UTF-8, so that one edit often lands on a rule of the grammar.
  const std::string bytes = "{}[],:\"\\ -0.5eE+tfnu\x01\xff";
  std::mt19937 rng(3);
  for (int n = 0; n < 5000; n++) {
    std::string s = doc;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits; k++) {
      // The position may equal the length. An insertion then appends, while erasing and replacing
      // skip their edit because no character stands there.
      const size_t at = rng() % (s.size() + 1);
      switch (rng() % 3) {
        case 0: s.insert(s.begin() + static_cast<long>(at), bytes[rng() % bytes.size()]); break;
        case 1: if (at < s.size()) s.erase(at, 1); break;
        default: if (at < s.size()) s[at] = bytes[rng() % bytes.size()]; break;
      }
    }
    const bool ours = !ValidateJson(s);
    // accept reports bad input by its result, where parse would throw and end the test.
    const bool theirs = nlohmann::json::accept(s);
    EXPECT_EQ(ours, theirs) << s;
  }
}

// What the writer produces reads back through nlohmann-json with the same
// values: strings of every kind of rune, floats to the last bit, integer
// extremes.
TEST(JsonWriter, OutputReadsBackWithNlohmann) {
  std::mt19937_64 rng(42);
  std::vector<std::string> strings;
  const uint32_t specials[] = {0, 1, 0x1f, '"', '\\', '<', '>', '&', 0x7f, 0x80, 0xe9, 0x2028, 0x2029, 0xfeff, 0xfffd,
                               0x1f600, 0x10ffff};
  for (int n = 0; n < 200; n++) {
    std::string s;
    const int len = static_cast<int>(rng() % 12);
    for (int k = 0; k < len; k++) {
      // About a third of the runes come from the special list; the rest are spread below 0x30000.
      uint32_t r = rng() % 3 == 0 ? specials[rng() % std::size(specials)] : static_cast<uint32_t>(rng() % 0x30000);
      // That range takes in the surrogates, which have no valid UTF-8 form and could not read back
      // unchanged.
      if (!ValidRune(r)) r = 'x';
      AppendRune(s, r);
    }
    strings.push_back(std::move(s));
  }
  std::vector<double> doubles = {0.0, 1e-7, 1e21, 5e-324, 1.7976931348623157e308, -1e-300, 0.1};
  // Random bit patterns reach all magnitudes, including very small ones. NaN and infinities turn
  // up among them and are dropped, since the writer would refuse them.
  while (doubles.size() < 500) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    if (std::isfinite(d)) doubles.push_back(d);
  }

  for (bool html : {true, false}) {
    std::string out;
    JsonWriter w(out, {.escapeHTML = html});
    w.BeginObject();
    w.Field("strings", strings);
    w.Field("doubles", doubles);
    w.Field("max", std::numeric_limits<uint64_t>::max());
    w.Field("min", std::numeric_limits<int64_t>::min());
    w.Key("by_name").BeginObject();
    // The index at the end keeps names apart when random strings repeat, as empty ones may; with
    // equal names only one value could be read back.
    for (size_t i = 0; i < 20; i++) w.Field(strings[i] + std::to_string(i), static_cast<int64_t>(i));
    w.EndObject();
    w.EndObject();
    ASSERT_FALSE(w.Finish());
    ASSERT_FALSE(ValidateJson(out));

    const auto j = nlohmann::json::parse(out);
    // Sizes are asserted before indexing, because reading past the end of a const nlohmann array
    // is undefined behaviour.
    ASSERT_EQ(j["strings"].size(), strings.size());
    for (size_t i = 0; i < strings.size(); i++) EXPECT_EQ(j["strings"][i].get<std::string>(), strings[i]) << i;
    ASSERT_EQ(j["doubles"].size(), doubles.size());
    // Compared exactly and without a tolerance: the shortest form must still carry enough digits
    // to give back the same double.
    for (size_t i = 0; i < doubles.size(); i++) EXPECT_EQ(j["doubles"][i].get<double>(), doubles[i]) << i;
    EXPECT_EQ(j["max"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(j["min"].get<int64_t>(), std::numeric_limits<int64_t>::min());
    for (size_t i = 0; i < 20; i++) EXPECT_EQ(j["by_name"][strings[i] + std::to_string(i)].get<int64_t>(), int64_t(i));
  }
}

}  // namespace
}  // namespace kelvane::util
