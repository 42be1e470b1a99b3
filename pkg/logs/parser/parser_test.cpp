/*
 * Checks the line parsers through their public factories. A table runs every case through both
 * Parse and ParseOwned, which must agree, and separate tests cover the joining of long stream
 * frames and the support for partial lines.
 */
#include "pkg/logs/parser/parser.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::logs::parser {
namespace {

struct Case {
  std::string name;
  std::shared_ptr<const Parser> parser;
  std::string line;
  std::string content;
  std::string status;
  std::string timestamp;
  bool partial;
  // Compared as a prefix, so a case can leave out the part of the message that comes from the JSON
  // library.
  std::string error;  // empty: none
};

// Builds a stream frame with an 8-byte header. Only byte 0 is set; the other seven stay zero, as
// the parser does not read them.
std::string Frame(char stream, std::string_view body) {
  std::string f(8, '\0');
  f[0] = stream;
  f += body;
  return f;
}

TEST(Parser, Table) {
  auto stream = NewDockerStreamFormat("abc");
  // Inputs with zero bytes are built with an explicit length, since a plain literal would end at
  // the first zero. The last case pairs a lone high surrogate with one leftover byte, so it
  // expects U+FFFD twice.
  std::vector<Case> cases = {
      {"noop", Noop(), "a line ", "a line ", "", "", false, ""},
      {"json stdout full", DockerFileFormat(), R"({"log":"a\n","stream":"stdout","time":"T"})", "a", "info", "T", false,
       ""},
      {"json stdout partial", DockerFileFormat(), R"({"log":"a","stream":"stdout","time":"T"})", "a", "info", "T", true,
       ""},
      {"json stderr", DockerFileFormat(), R"({"Log":"b\n","STREAM":"stderr"})", "b", "error", "", false, ""},
      {"json stream case kept", DockerFileFormat(), R"({"log":"b\n","stream":"STDERR"})", "b", "", "", false, ""},
      {"json empty log", DockerFileFormat(), R"({"log":"","stream":"stdout"})", "", "info", "", false, ""},
      {"json invalid", DockerFileFormat(), "not json", "not json", "info", "", false,
       "cannot parse docker message, invalid JSON: "},
      {"cri full", KubernetesFormat(), "2020-01-01T00:00:00Z stdout F hello  world", "hello  world", "info",
       "2020-01-01T00:00:00Z", false, ""},
      {"cri partial stderr", KubernetesFormat(), "T stderr P part", "part", "error", "T", true, ""},
      {"cri three fields", KubernetesFormat(), "T stdout F", "", "info", "T", false, ""},
      {"cri too short", KubernetesFormat(), "T stdout", "T stdout", "info", "", false, "cannot parse the log line"},
      {"stream short", stream, "1234567", "1234567", "info", "", false,
       "cannot parse docker message for container abc: expected a 8 bytes header"},
      {"stream stdout", stream, Frame(1, "2021-01-01T00:00:00Z hello"), "hello", "info", "2021-01-01T00:00:00Z", false,
       ""},
      {"stream stderr", stream, Frame(2, "T hello"), "hello", "error", "T", false, ""},
      {"stream escaped newline", stream, Frame(1, "T \\n"), "", "", "", false, ""},
      {"stream escaped crlf", stream, Frame(1, "T \\r\\n"), "", "", "", false, ""},
      {"stream no space", stream, Frame(1, "Tnospace"), "", "", "", false, ""},
      {"stream tty", stream, "T hello tty", "hello tty", "info", "T", false, ""},
      {"utf16le", NewEncodedText(ByteOrder::LittleEndian), std::string("h\0i\0", 4), "hi", "", "", false, ""},
      {"utf16le with BE mark", NewEncodedText(ByteOrder::LittleEndian), std::string("\xFE\xFF\0h\0i", 6), "hi", "", "",
       false, ""},
      {"utf16be with LE mark", NewEncodedText(ByteOrder::BigEndian), std::string("\xFF\xFEh\0", 4), "h", "", "", false,
       ""},
      {"utf16 surrogate pair", NewEncodedText(ByteOrder::LittleEndian), std::string("\x3D\xD8\x00\xDE", 4),
       "\xF0\x9F\x98\x80", "", "", false, ""},
      {"utf16 lone surrogate and odd byte", NewEncodedText(ByteOrder::LittleEndian),
       std::string("\x3D\xD8"
                   "a",
                   3),
       "\xEF\xBF\xBD\xEF\xBF\xBD", "", "", false, ""},
  };
  for (const auto& c : cases) {
    // Both forms give the same: from a view, and from a line given up.
    for (bool owned : {false, true}) {
      // Names the case and the form in a failure message; without it, a failure in the loop would
      // not show which row it came from.
      SCOPED_TRACE(c.name + (owned ? " (owned)" : ""));
      // ParseOwned may consume its argument, so it gets a fresh copy and the table row stays
      // intact for the other checks.
      ParseResult r = owned ? c.parser->ParseOwned(std::string(c.line)) : c.parser->Parse(c.line);
      EXPECT_EQ(r.content, c.content);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.timestamp, c.timestamp);
      EXPECT_EQ(r.partial, c.partial);
      if (c.error.empty()) {
        EXPECT_FALSE(r.error) << r.error.message();
      } else {
        // Stops the test here if there is no error, since the next line reads its message.
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error.message().substr(0, c.error.size()), c.error);
      }
    }
  }
}

TEST(Parser, StreamJoinsLongFrames) {
  // Three frames of one long line (16384, 16384 and 7000 content bytes):
  // the second and third lose their header and timestamp.
  std::string a(16384, 'a'), b(16384, 'b'), c(7000, 'c');
  std::string line = Frame(1, "T " + a) + Frame(1, "U " + b) + Frame(1, "V " + c);
  // Joining starts only above 16384 bytes. This line has 16394 + 16394 + 7010 = 39798, each frame
  // being 8 header bytes, a two-byte timestamp part and its content.
  ASSERT_GT(line.size(), 16384u);
  auto r = NewDockerStreamFormat("x")->Parse(line);
  EXPECT_FALSE(r.error);
  // The timestamp comes from the first frame; if "U " or "V " were left in, the content check
  // below would fail.
  EXPECT_EQ(r.timestamp, "T");
  EXPECT_EQ(r.content, a + b + c);
}

// The stream format answers false although it joins frames: it does so within one Parse call and
// never sets the partial flag.
TEST(Parser, PartialSupport) {
  EXPECT_TRUE(DockerFileFormat()->SupportsPartialLine());
  EXPECT_TRUE(KubernetesFormat()->SupportsPartialLine());
  EXPECT_FALSE(Noop()->SupportsPartialLine());
  EXPECT_FALSE(NewEncodedText(ByteOrder::BigEndian)->SupportsPartialLine());
  EXPECT_FALSE(NewDockerStreamFormat("x")->SupportsPartialLine());
}

}  // namespace
}  // namespace kelvane::logs::parser
