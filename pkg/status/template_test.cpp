/*
 * Checks the formatting functions against tables of inputs and exact expected texts. Two pieces of
 * process-wide state would change those texts, so they are pinned and put back: the fixture turns
 * colour off around its tests, and ZoneGuard sets TZ inside the tests that format times. Absent
 * and wrongly typed JSON data is fed in beside the ordinary cases.
 */
#include "pkg/status/internal/template.h"

#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "pkg/diagnose/color.h"

namespace kelvane::status {
namespace {

// Runs with the given TZ, then puts the previous one back.
class ZoneGuard {
 public:
  // Changing TZ alone is not enough: tzset makes the C library take it up. The old value is copied
  // because the pointer from getenv may not survive setenv.
  explicit ZoneGuard(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

// Colour is a global switch, so the expected texts are plain unless a test turns it on itself; the
// earlier setting comes back even if an assertion fails.
class TemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wasColor_ = diagnose::ColorEnabled();
    diagnose::SetColorEnabled(false);
  }
  void TearDown() override { diagnose::SetColorEnabled(wasColor_); }
  bool wasColor_ = false;
};

TEST_F(TemplateTest, PlainValues) {
  struct Case {
    const char* json;
    const char* want;
  };
  // The numbers sit on both sides of the switch to exponents: 123456 stays plain and 1234567 does
  // not, 0.0001 stays plain and 0.00005 does not. The object is written b, a, c and must come out
  // a, b, c.
  const Case cases[] = {
      {"1500000", "1.5e+06"},
      {"1234567", "1.234567e+06"},
      {"12345", "12345"},
      {"123456", "123456"},
      {"0.25", "0.25"},
      {"0.00005", "5e-05"},
      {"0.0001", "0.0001"},
      {"-3", "-3"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {"\"text\"", "text"},
      {"[1, \"a\", null]", "[1 a <nil>]"},
      {"{\"b\": 1, \"a\": \"x\", \"c\": {\"d\": []}}", "map[a:x b:1 c:map[d:[]]]"},
  };
  for (const auto& c : cases) {
    nlohmann::json j = nlohmann::json::parse(c.json);
    EXPECT_EQ(Value(j).Plain(), c.want) << c.json;
  }
  EXPECT_EQ(Value::Absent().Plain(), "<no value>");
}

TEST_F(TemplateTest, ConditionRuleAndLookups) {
  struct Case {
    const char* json;
    bool want;
  };
  // Containers are judged by size, not content, so [0] is true although 0 alone is false.
  const Case cases[] = {{"null", false}, {"false", false}, {"0", false},       {"0.0", false}, {"\"\"", false},
                        {"[]", false},   {"{}", false},    {"true", true},     {"1", true},    {"-0.5", true},
                        {"\"x\"", true}, {"[0]", true},    {"{\"a\":0}", true}};
  for (const auto& c : cases) {
    nlohmann::json j = nlohmann::json::parse(c.json);
    EXPECT_EQ(static_cast<bool>(Value(j)), c.want) << c.json;
  }
  EXPECT_FALSE(Value::Absent());

  nlohmann::json j = nlohmann::json::parse(R"({"m": {"z": 1, "a": 2, "B": 3}, "n": null, "l": [3, 1]})");
  Value v(j);
  EXPECT_TRUE(v["missing"].IsAbsent());
  EXPECT_TRUE(v["missing"]["deeper"].IsAbsent());
  EXPECT_TRUE(v["n"].IsNull());
  EXPECT_TRUE(v["n"]["x"].IsAbsent());  // a key on null: absent, never a stop
  EXPECT_TRUE(v["l"]["x"].IsAbsent());
  // The object is written z, a, B. Capital B (0x42) sorts before a (0x61), which tells byte order
  // from alphabetical order.
  std::string keys;
  v["m"].Each([&](std::string_view k, Value) { keys += std::string(k) + ","; });
  EXPECT_EQ(keys, "B,a,z,");  // byte order
  std::string items;
  v["l"].Items([&](Value e) { items += e.Plain(); });
  EXPECT_EQ(items, "31");
  int visits = 0;
  Value::Absent().Each([&](std::string_view, Value) { visits++; });
  EXPECT_EQ(visits, 0);
}

TEST_F(TemplateTest, FormatUnixTimeUTC) {
  // With a zero offset the text has no second, UTC half; the machine's own zone would otherwise
  // decide the result.
  ZoneGuard tz("UTC0");
  struct Case {
    double x;
    const char* want;
  };
  // 1.6e9 and 1.6e18 name the same instant, once in seconds and once in nanoseconds. Doubles near
  // 1.6e18 are 256 apart, so the literals with fractions may lose some nanoseconds but keep their
  // milliseconds.
  const Case cases[] = {
      {1.6e9, "2020-09-13 12:26:40 UTC (1600000000000)"},
      {1.6e18, "2020-09-13 12:26:40 UTC (1600000000000)"},
      {0, "1970-01-01 00:00:00 UTC (0)"},
      // Nanoseconds that stay in the epoch's year are read as seconds.
      {1234, "1970-01-01 00:20:34 UTC (1234000)"},
      {1600000000123456789.0, "2020-09-13 12:26:40.123 UTC (1600000000123)"},
      {1600000000120000000.0, "2020-09-13 12:26:40.12 UTC (1600000000120)"},
      {1600000000.9, "2020-09-13 12:26:40 UTC (1600000000000)"},  // truncated to whole seconds
  };
  for (const auto& c : cases) EXPECT_EQ(FormatUnixTime(c.x), c.want) << c.x;
  EXPECT_EQ(FormatUnixTime(Value::Absent()), "<no value>");
}

TEST_F(TemplateTest, FormatUnixTimeOtherZone) {
  // POSIX zone texts count westward, so -2 lies two hours east of UTC: 12:26:40 becomes 14:26:40.
  // The non-zero offset brings in the UTC half, and the millisecond count does not move.
  ZoneGuard tz("XST-2");
  EXPECT_EQ(FormatUnixTime(1.6e9), "2020-09-13 14:26:40 XST / 2020-09-13 12:26:40 UTC (1600000000000)");
}

TEST_F(TemplateTest, Humanize) {
  struct Case {
    double x;
    const char* want;
  };
  const Case cases[] = {{1000, "1,000"},
                        {999, "999"},
                        {100, "100"},
                        {0, "0"},
                        {-1234567, "-1,234,567"},
                        {-1234, "-1,234"},
                        {1234567.891, "1,234,567.891"},
                        {0.5, "0.5"},
                        {1.5e6, "1,500,000"},
                        {1e21, "1,000,000,000,000,000,000,000"}};
  for (const auto& c : cases) EXPECT_EQ(Humanize(c.x), c.want) << c.x;
  EXPECT_EQ(Humanize(Value::Absent()), "<no value>");
  nlohmann::json text = "12";
  EXPECT_EQ(Humanize(Value(text)), "<no value>");
}

TEST_F(TemplateTest, HumanizeDuration) {
  struct Case {
    double x;
    const char* unit;
    const char* want;
  };
  // An empty unit drops the fraction: 90.7 is 90 s, or 1m30s. The units s and ms are computed
  // directly, while us, ns and m go through the duration parser, as does bogus, whose failure
  // leaves 0s.
  const Case cases[] = {
      {0.5, "s", "500ms"},  {3725, "s", "1h2m5s"}, {90.7, "", "1m30s"},   {12.5, "ms", "12.5ms"},
      {0, "s", "0s"},       {3600, "s", "1h0m0s"}, {3.25, "s", "3.25s"},  {-2, "s", "-2s"},
      {1.5, "us", "1.5µs"}, {999, "ns", "999ns"},  {150, "m", "2h30m0s"}, {5, "bogus", "0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanizeDuration(c.x, c.unit), c.want) << c.x << " " << c.unit;
}

TEST_F(TemplateTest, SmallFunctions) {
  nlohmann::json a = 0.1234, b = 1, c = 0.0;
  EXPECT_EQ(Percent(Value(a)), "12.3");
  EXPECT_EQ(Percent(Value(b)), "100.0");
  EXPECT_EQ(Percent(Value(c)), "0.0");
  EXPECT_EQ(Percent(Value::Absent()), "<no value>");

  struct Title {
    const char* in;
    const char* want;
  };
  const Title titles[] = {{"os", "OS"},
                          {"packets", "Packets"},
                          {"udpPacketReadingErrors", "Udp Packet Reading Errors"},
                          {"metric_samples", "Metric_samples"},
                          {"IDCount", "I D Count"},
                          {"UdsPackets", "Uds Packets"},
                          {"a-b.c", "A-B.C"},
                          {"", ""}};
  for (const auto& t : titles) EXPECT_EQ(FormatTitle(t.in), t.want) << t.in;

  // The exact limits -600 and 3600 already warn; values just inside do not, and neither does NaN,
  // which fails every ordered comparison.
  EXPECT_TRUE(NTPWarning(-600));
  EXPECT_TRUE(NTPWarning(3600));
  EXPECT_FALSE(NTPWarning(-599.9));
  EXPECT_FALSE(NTPWarning(3599.9));
  EXPECT_FALSE(NTPWarning(std::numeric_limits<double>::quiet_NaN()));

  // A braced list of pairs whose first items are texts becomes an object, so the keys come back as
  // a, b although b is written first.
  nlohmann::json m = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(ToUnsortedList(Value(m)), "[a b]");
}

TEST_F(TemplateTest, DashesCountNormalizedSegments) {
  struct Case {
    const char* text;
    size_t want;
  };
  // The split literal is needed: a hex escape takes all hex digits that follow, so an a right
  // after \x81 would join it. In the last case a gives 1, 0xff gives 1, and the surrogate bytes ed
  // a0 80 give one each, 5 in all.
  const Case cases[] = {
      {"Agent (v2.19.1)", 15},
      {"", 0},
      {"\xc3\xa9t\xc3\xa9", 3},  // precomposed é: two bytes, one segment
      {"e\xcc\x81", 1},          // e + combining acute
      {"\xef\xac\x81", 2},       // the "fi" ligature decomposes into two letters
      {"\xcc\x81"
       "a",
       2},  // a leading mark is a segment of its own
      // Full-width letters decompose to ASCII ones; CJK and emoji count one
      // a code point, whatever their width on screen.
      {"\xef\xbc\xa1\xef\xbc\xa2", 2},
      {"\xe4\xb8\xad\xe6\x96\x87", 2},
      {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb", 3},
      // A Hangul syllable decomposes into two jamo.
      {"\xea\xb0\x80", 2},
      // Malformed bytes: one U+FFFD for each maximal ill-formed piece.
      {"a\xff\xed\xa0\x80", 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringLength(c.text), c.want) << c.text;
    EXPECT_EQ(PrintDashes(c.text, "="), std::string(c.want, '=')) << c.text;
  }
}

TEST_F(TemplateTest, LastError) {
  // In a raw literal \n stays two characters, which the JSON parser then turns into a newline.
  const std::string structured =
      R"([{"message":"division by zero","traceback":"Traceback:\n  line 1\nZeroDivisionError\n\n"}])";
  EXPECT_EQ(LastErrorMessage(structured), "division by zero");
  // The line that had two spaces of its own ends up with eight, since six are added after each
  // newline; the closing newlines and their indentation are trimmed.
  EXPECT_EQ(LastErrorTraceback(structured), "Traceback:\n        line 1\n      ZeroDivisionError");
  struct Case {
    const char* text;
    const char* message;
    const char* traceback;
  };
  // A missing message falls back to the whole input, but a missing traceback in a well-formed
  // entry gives an empty text, not "No traceback". One value that is not text rejects the whole
  // list.
  const Case cases[] = {
      {"plain failure", "plain failure", "No traceback"},           {"[]", "[]", "No traceback"},
      {R"([{"traceback":"t"}])", R"([{"traceback":"t"}])", "t"},    {R"([{"message":"m"}])", "m", ""},
      {R"([{"message":1}])", R"([{"message":1}])", "No traceback"},  // not texts: shown as is
      {R"({"message":"m"})", R"({"message":"m"})", "No traceback"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LastErrorMessage(c.text), c.message) << c.text;
    EXPECT_EQ(LastErrorTraceback(c.text), c.traceback) << c.text;
  }
}

TEST_F(TemplateTest, CheckStatusAndVersion) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"({"LastError":"","LastWarnings":[]})", "[OK]"},
      {R"({})", "[OK]"},
      {R"({"LastError":"","LastWarnings":null})", "[OK]"},
      {R"({"LastError":"","LastWarnings":["w"]})", "[WARNING]"},
      {R"({"LastError":"boom","LastWarnings":["w"]})", "[ERROR]"},
      {R"({"LastError":5})", "<no value>"},
      {R"({"LastWarnings":"w"})", "<no value>"},
  };
  for (const auto& c : cases) {
    nlohmann::json j = nlohmann::json::parse(c.json);
    EXPECT_EQ(CheckStatus(Value(j)), c.want) << c.json;
  }
  // Only the word is coloured; the brackets stay outside the escape codes. Colour goes off again
  // for the plain checks further down.
  diagnose::SetColorEnabled(true);
  nlohmann::json ok = nlohmann::json::parse("{}");
  EXPECT_EQ(CheckStatus(Value(ok)), "[\x1b[32mOK\x1b[0m]");
  EXPECT_EQ(ComplianceResult("failed"), "[\x1b[31mFAILED\x1b[0m]");
  EXPECT_EQ(ComplianceResult("other"), "[\x1b[33mUNKNOWN\x1b[0m]");
  diagnose::SetColorEnabled(false);
  EXPECT_EQ(ComplianceResult("passed"), "[PASSED]");
  EXPECT_EQ(ComplianceResult("error"), "[ERROR]");

  nlohmann::json none = nlohmann::json::object();
  nlohmann::json one = nlohmann::json::parse(R"({"cpu:1":{"CheckVersion":"1.2.0"},"cpu:2":{"CheckVersion":"1.2.0"}})");
  nlohmann::json bad = nlohmann::json::parse(R"({"cpu:1":{"CheckVersion":3}})");
  EXPECT_EQ(CheckVersion(Value(none)), "");
  EXPECT_EQ(CheckVersion(Value(one)), "1.2.0");
  EXPECT_EQ(CheckVersion(Value(bad)), "");
  EXPECT_EQ(CheckVersion(Value::Absent()), "");
}

}  // namespace
}  // namespace kelvane::status
