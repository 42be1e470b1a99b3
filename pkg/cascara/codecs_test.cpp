/*
 * Tests the YAML, TOML, JSON and HCL codecs mainly by round trip: a map is written, read back and
 * compared with the original. Function pointers with a common signature let one loop body drive
 * the four formats, with ReadYaml adapting the YAML reader to it. Further tests pin the exact
 * wording of a refusal and the reading of YAML escapes.
 */
#include "pkg/cascara/codecs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace kelvane::cascara {
namespace {

using Writer = std::expected<std::string, util::Error> (*)(const Map&);
using Reader = std::expected<Map, util::Error> (*)(std::string_view);

// Drops strictError, so a document with duplicate keys would pass here with its lenient reading.
std::expected<Map, util::Error> ReadYaml(std::string_view text) {
  auto r = ParseYamlDocument(text);
  if (!r) return std::unexpected(r.error());
  return std::move(r->map);
}

// A written document reads back as what was written, or the write fails
// with an error that names the text and its key: never a document that
// reads as something else.
TEST(CodecsTest, WrittenDocumentsReadBackTheSameOrFail) {
  struct Codec {
    const char* name;
    Writer write;
    Reader read;
  };
  const Codec codecs[] = {{"yaml", WriteYamlDocument, ReadYaml},
                          {"toml", WriteTomlDocument, ParseTomlDocument},
                          {"json", WriteJsonDocument, ParseJsonDocument},
                          {"hcl", WriteHclDocument, ParseHclDocument}};
  // Written means that the document must be produced and read back the same; Refused means that
  // the writer itself must fail.
  enum Outcome { Written, Refused };
  struct Case {
    std::string name;
    std::string text;
    Outcome yaml, toml, json, hcl;
  };
  // The outcomes stand in the order yaml, toml, json, hcl. The formats differ just for the two
  // cases with control bytes, which TOML refuses; the texts that are not valid UTF-8 are refused
  // by all four.
  const Case cases[] = {
      {"plain", "value", Written, Written, Written, Written},
      {"next-line", "x\xc2\x85y", Written, Written, Written, Written},
      {"line separator", "x\xe2\x80\xa8y", Written, Written, Written, Written},
      {"no-break space", "x\xc2\xa0y", Written, Written, Written, Written},
      {"byte order mark", "\xef\xbb\xbfx", Written, Written, Written, Written},
      {"control", "x\x01y", Written, Refused, Written, Written},
      {"escape and delete", "\x1b[0m\x7f", Written, Refused, Written, Written},
      {"newline and tab", "a\nb\tc", Written, Written, Written, Written},
      {"quotes and backslashes", "a\"b\\c\\", Written, Written, Written, Written},
      {"interpolation", "${var.x} and ${ \"}\" }", Written, Written, Written, Written},
      {"open interpolation", "${x", Written, Written, Written, Written},
      {"escape in interpolation", "${\"\\\"\"}", Written, Written, Written, Written},
      {"invalid UTF-8", "x\xff\xc3y", Refused, Refused, Refused, Refused},
      {"lone continuation", "\x85", Refused, Refused, Refused, Refused},
  };
  for (const Case& c : cases) {
    for (const Codec& codec : codecs) {
      // The writer's address tells which column of the case applies, so a further codec needs a
      // column and a branch here.
      const Outcome want = codec.write == WriteYamlDocument   ? c.yaml
                           : codec.write == WriteTomlDocument ? c.toml
                           : codec.write == WriteJsonDocument ? c.json
                                                              : c.hcl;
      // The text is placed in turn as a nested value, as a list element and as a key, since a
      // format may quote or escape these differently.
      for (const Map& m : {Map{{"section", Value(Map{{"key", Value(c.text)}})}},
                           Map{{"list", Value(StringList{"a", c.text})}}, Map{{c.text, Value(1)}}}) {
        SCOPED_TRACE(std::string(codec.name) + ": " + c.name + ": " + Value(m).String());
        auto written = codec.write(m);
        if (want == Refused) {
          ASSERT_FALSE(written.has_value()) << *written;
          EXPECT_THAT(written.error().message(),
                      ::testing::StartsWith(std::string(codec.name) + ": cannot write the text"));
          // A refused write leaves no document, so there is nothing to read back.
          continue;
        }
        ASSERT_TRUE(written.has_value()) << written.error().message();
        auto back = codec.read(*written);
        ASSERT_TRUE(back.has_value()) << *written << "\n" << back.error().message();
        // Compared in their %v form: a list of texts reads back as a list.
        EXPECT_EQ(Value(*back).String(), Value(m).String()) << *written;
      }
    }
  }
}

// The error names the text and where it is.
TEST(CodecsTest, RefusalNamesTheKeyPath) {
  // The byte 0xfe never occurs in UTF-8. It is the second element of the list, and indexes count
  // from 0, so the path in the message ends in b[1].
  auto out = WriteJsonDocument(Map{{"a", Value(Map{{"b", Value(List{Value(1), Value(std::string("\xfe"))})}})}});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "json: cannot write the text \"\\xfe\" at \"a.b[1]\": it is not valid UTF-8");
}

// Documents whose escapes the YAML library reads as stray bytes read as the
// characters they stand for.
TEST(CodecsTest, YamlEscapesReadAsTheirCharacters) {
  auto doc = ReadYaml("a: \"x\\Ny\"\nb: \"x\\_y\"\nc: 'x'\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // In YAML, \N stands for U+0085 and \_ for U+00A0, which are the two-byte sequences c2 85 and c2
  // a0 in UTF-8. Seeing both bytes shows that a whole character was read, not a lone 85 or a0.
  EXPECT_EQ((*doc)["a"].String(), "x\xc2\x85y");
  EXPECT_EQ((*doc)["b"].String(), "x\xc2\xa0y");
  EXPECT_EQ((*doc)["c"].String(), "x");
}

// A float reads back as a float, whatever its value.
TEST(CodecsTest, FloatsStayFloats) {
  struct Codec {
    const char* name;
    Writer write;
    Reader read;
  };
  for (const Codec& codec :
       {Codec{"yaml", WriteYamlDocument, ReadYaml}, Codec{"toml", WriteTomlDocument, ParseTomlDocument},
        Codec{"json", WriteJsonDocument, ParseJsonDocument}, Codec{"hcl", WriteHclDocument, ParseHclDocument}}) {
    // 0.0, 100.0 and -3.0 are whole numbers, which a writer could print without a point and so
    // turn into integers. 1e6 and 1e-7 may come out with an exponent.
    for (double f : {0.0, 100.0, -3.0, 1.5, 1e6, 1e-7}) {
      SCOPED_TRACE(std::string(codec.name) + ": " + std::to_string(f));
      auto written = codec.write(Map{{"f", Value(f)}});
      ASSERT_TRUE(written.has_value()) << written.error().message();
      auto back = codec.read(*written);
      ASSERT_TRUE(back.has_value()) << *written;
      const double* got = (*back)["f"].floating();
      // floating() gives null for a value of another kind, so this both checks the kind and guards
      // the dereference below.
      ASSERT_NE(got, nullptr) << *written;
      EXPECT_EQ(*got, f);
    }
  }
}

}  // namespace
}  // namespace kelvane::cascara
