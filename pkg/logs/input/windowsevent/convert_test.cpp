/*
 * Checks how event XML and the publisher's texts become the JSON of a log message, and how the
 * helpers beneath treat binary data, wide strings and overlong messages. The tests wrap a body in
 * a fixed System header, pass it to EventToJSON as a RichEvent, and compare the exact output or
 * look up JSON pointers in it. The table test also records the log, since a field that can't be
 * transformed shows only as a debug line while the conversion still succeeds.
 */
#include <gtest/gtest.h>

#include "pkg/util/nlohmann/json.h"

#include "pkg/logs/input/windowsevent/windowsevent.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::logs::input::windowsevent {
namespace {

// The root element is left open here and closed by Ev. EventID has both an attribute and text,
// Provider an attribute alone and Correlation neither, which gives three different JSON shapes.
constexpr const char* kHead =
    "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
    "<Provider Name='KelBar'/><EventID Qualifiers='16384'>7036</EventID><Level>4</Level><Task>0</Task>"
    "<Correlation/><Channel>System</Channel></System>";

std::string Ev(const std::string& body) { return std::string(kHead) + body + "</Event>"; }

// Keys are sorted before the element's own text is renamed "value", so
// "value" stands where "#text" sorts: first.
TEST(EventToJSON, ATypicalDocument) {
  // Task and opcode texts are empty, so Task keeps the "0" of the XML and no Opcode key appears;
  // the message and level land beside Event, not inside it.
  RichEvent ev{Ev("<EventData><Data Name='param1'>Spooler</Data><Data Name='param2'>running</Data>"
                  "<Binary>480069000000</Binary></EventData>"),
               "The Spooler service entered the running state.", "", "", "Information"};
  auto got = EventToJSON(ev);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got,
            "{\"Event\":{\"EventData\":{\"Binary\":\"Hi\",\"Data\":{\"param1\":\"Spooler\",\"param2\":\"running\"}},"
            "\"System\":{\"Channel\":\"System\",\"Correlation\":\"\",\"EventID\":{\"value\":\"7036\","
            "\"Qualifiers\":\"16384\"},\"Level\":\"4\",\"Provider\":{\"Name\":\"KelBar\"},\"Task\":\"0\"},"
            "\"xmlns\":\"http://schemas.microsoft.com/win/2004/08/events/event\"},\"level\":\"Information\","
            "\"message\":\"The Spooler service entered the running state.\"}");
}

TEST(EventToJSON, Fixtures) {
  struct Case {
    std::string name;
    RichEvent ev;
    // JSON pointer -> wanted value (as JSON)
    std::vector<std::pair<std::string, nlohmann::json>> want;
    // JSON pointers that must not exist: an empty message, for instance, leaves the key out
    // instead of writing an empty string.
    std::vector<std::string> absent;
    std::string debug;  // a debug line that must be logged, if any
  };
  // Binary is hex for little-endian UTF-16: 4800 is 0x0048, H, and 480069000000 is H, i and a NUL
  // that is dropped. 3DD8 is 0xD83D, a high surrogate with no partner, which becomes U+FFFD. The
  // single byte 48 can't form a unit, so the hex text stays. Data elements turn into an object
  // once one has a Name, which loses unnamed ones such as "lone"; with no names they stay an
  // array.
  const Case cases[] = {
      {"user data instead of event data",
       {Ev("<UserData><Log><Name>x</Name></Log></UserData>"), "msg", "T", "O", "Warning"},
       {{"/Event/UserData/Log/Name", "x"}, {"/Event/System/Task", "T"}, {"/Event/System/Opcode", "O"},
        {"/message", "msg"}, {"/level", "Warning"}},
       {"/Event/EventData"},
       "Error extracting data field: could not find path: Event.EventData.Data"},
      {"empty correlation", {Ev(""), "", "", "", ""}, {{"/Event/System/Correlation", ""}}, {"/message", "/level"}, ""},
      {"binary of two units", {Ev("<EventData><Binary>480069000000</Binary></EventData>")}, {{"/Event/EventData/Binary", "Hi"}},
       {}, ""},
      {"binary of one unit", {Ev("<EventData><Binary>4800</Binary></EventData>")}, {{"/Event/EventData/Binary", "H"}}, {},
       ""},
      {"binary of one byte", {Ev("<EventData><Binary>48</Binary></EventData>")}, {{"/Event/EventData/Binary", "48"}}, {},
       "Error extracting binary data: Must have even length byte slice"},
      {"binary half a surrogate", {Ev("<EventData><Binary>3DD8</Binary></EventData>")},
       {{"/Event/EventData/Binary", "\xef\xbf\xbd"}}, {}, ""},
      {"data without name",
       {Ev("<EventData><Data>a</Data><Data>b</Data></EventData>")},
       {{"/Event/EventData/Data", nlohmann::json::array({"a", "b"})}},
       {},
       "Error extracting data field: no field to transform"},
      {"a later name wins",
       {Ev("<EventData><Data Name='k'>1</Data><Data Name='k'>2</Data><Data>lone</Data></EventData>")},
       {{"/Event/EventData/Data", {{"k", "2"}}}},
       {},
       ""},
      {"texts keep < > &", {Ev("<EventData><Data Name='d'>&lt;disk&gt; &amp; full</Data></EventData>"), "<a> & b"},
       {{"/Event/EventData/Data/d", "<disk> & full"}, {"/message", "<a> & b"}}, {}, ""},
      {"text first: later children are dropped", {Ev("<EventData>lead<Data Name='x'>1</Data></EventData>")},
       {{"/Event/EventData", "lead"}}, {}, ""},
      {"attribute then text", {Ev("<EventData><Data Name='x'>  spaced\n</Data></EventData>")},
       {{"/Event/EventData/Data", {{"x", "spaced"}}}}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder per case, so a debug line from an earlier case can't satisfy this one.
    log::logtest::ResetForTest();
    auto rec = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec, "debug");
    auto got = EventToJSON(c.ev);
    ASSERT_TRUE(got) << got.error().message();
    const auto j = nlohmann::json::parse(*got);
    for (const auto& [ptr, want] : c.want) {
      ASSERT_TRUE(j.contains(nlohmann::json::json_pointer(ptr))) << ptr << " in " << *got;
      EXPECT_EQ(j.at(nlohmann::json::json_pointer(ptr)), want) << ptr;
    }
    for (const auto& ptr : c.absent) EXPECT_FALSE(j.contains(nlohmann::json::json_pointer(ptr))) << ptr;
    if (!c.debug.empty()) {
      bool found = false;
      for (const auto& m : rec->Messages()) found |= m == c.debug;
      EXPECT_TRUE(found) << c.debug;
    }
  }
  log::logtest::ResetForTest();
}

TEST(EventToJSON, EscapesStayValid) {
  // A backslash before "u003c" stays a backslash: the encoder writes < > &
  // itself instead of undoing escapes afterwards.
  RichEvent ev{Ev(""), "path C:\\u003cdir\\u003e & \xe2\x80\xa8 line \x01 bad\xff"};
  auto got = EventToJSON(ev);
  ASSERT_TRUE(got);
  // The raw text is searched because parsing would hide the difference between a literal & and its
  // escape. U+2028, the control byte and the replaced 0xff come out as escapes.
  EXPECT_NE(got->find(R"("message":"path C:\\u003cdir\\u003e & \u2028 line \u0001 bad\ufffd")"), std::string::npos)
      << *got;
  EXPECT_EQ(nlohmann::json::parse(*got)["message"], "path C:\\u003cdir\\u003e & \xe2\x80\xa8 line \x01 bad\xef\xbf\xbd");
}

TEST(EventToJSON, BrokenXmlIsAnError) {
  for (const char* xml : {"", "<Event>", "<Event><System></Event>", "<Event a=1/>", "<Event>&bogus;</Event>",
                          "<Event/><Event/>"}) {
    EXPECT_FALSE(EventToJSON(RichEvent{xml})) << xml;
  }
  // Deep nesting is refused, not followed.
  std::string deep;
  for (int i = 0; i < 5000; i++) deep += "<a>";
  EXPECT_FALSE(EventToJSON(RichEvent{deep}));
}

TEST(Messages, TruncationAndWideStrings) {
  // A message of exactly the limit passes untouched; one byte more is cut to the limit and then
  // marked, so the result is 15 bytes longer than the limit.
  EXPECT_EQ(TruncateMessage(std::string(kMaxMessageBytes, 'm')), std::string(kMaxMessageBytes, 'm'));
  EXPECT_EQ(TruncateMessage(std::string(kMaxMessageBytes + 1, 'm')),
            std::string(kMaxMessageBytes, 'm') + "...TRUNCATED...");
  std::u16string wide(0x1ffff + 10, u'w');
  // Conversion stops after 0x1ffff units even though ten more come before the terminator.
  EXPECT_EQ(LPWSTRToString(wide.c_str()).size(), 0x1ffffu);
  const char16_t lone[] = {u'a', 0xd800, u'b', 0};
  EXPECT_EQ(LPWSTRToString(lone), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(LPWSTRToString(nullptr), "");
}

TEST(Messages, DecodeBinary) {
  // An odd number of digits, a non-hex digit and an odd number of bytes are errors, while empty
  // input is a valid empty text. e900 is U+00E9, two bytes in UTF-8.
  struct Case {
    const char* hex;
    const char* want;  // nullptr: an error
  } cases[] = {{"480069000000", "Hi"}, {"4800", "H"}, {"48", nullptr}, {"480", nullptr}, {"zz00", nullptr},
               {"", ""}, {"e900", "\xc3\xa9"}};
  for (const auto& c : cases) {
    auto got = DecodeBinary(c.hex);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.hex;
    } else {
      ASSERT_TRUE(got) << c.hex;
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(DecodeBinary("48").error().message(), "Must have even length byte slice");
}

}  // namespace
}  // namespace kelvane::logs::input::windowsevent
