#include "pkg/trace/obfuscate/json_obfuscator.h"

#include <gtest/gtest.h>

#include "pkg/trace/obfuscate/testutil_test.h"

namespace kelvane::obfuscate {
namespace {

// Rows are filled by position, so a row with key lists must first spell out the empty err and the
// zero offset. An empty err means the input must be accepted; offset is then not compared.
struct JSONCase {
  std::string in;
  std::string want;
  std::string err = "";
  int64_t offset = 0;
  std::vector<std::string> keep = {};
  std::vector<std::string> sql = {};
};

TEST(JSONObfuscatorTest, Cases) {
  // White space inside a value or before the first one is dropped, while a blank after a complete
  // top-level value is copied. In the error rows the "?" is already written when a scalar goes
  // wrong, so {"a":-x} gives {"a":"?"... with offset 7, the count of bytes up to and including the
  // x.
  const std::vector<JSONCase> cases = {
      {R"({"a":1,"b":"x","c":[true,false,null,-1.5e3]})", R"({"a":"?","b":"?","c":["?","?","?","?"]})"},
      {R"( { "a" : 1 , "b" : { "c" : "d" } } )", R"({"a":"?","b":{"c":"?"}} )"},
      {R"({"q":{"$gt":5},"name":"bob"})", R"({"q":{"$gt":"?"},"name":"?"})"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"({"a":[]})", R"({"a":[]})"},
      {R"("just a string")", R"("?")"},
      {"42", R"("?")"},
      {R"({"a":1}{"b":2})", R"({"a":"?"}{"b":"?"})"},
      {R"({"a":1} {"b":2})", R"({"a":"?"} {"b":"?"})"},
      {R"({"a":1, "b":2)", R"({"a":"?","b":"?"...)", "unexpected end of JSON input", 13},
      {R"({"a":1 x)", R"({"a":"?"...)", "invalid character 'x' after object key:value pair", 8},
      {R"({"a" 1})", R"({"a"...)", "invalid character '1' after object key", 6},
      {R"([1 2])", R"(["?"...)", "invalid character '2' after array element", 4},
      {R"(x)", R"(...)", "invalid character 'x' looking for beginning of value", 1},
      {R"({1:2})", R"({...)", "invalid character '1' looking for beginning of object key string", 2},
      {"{\"a\":\"x\ny\"}", R"({"a":"?"...)", R"(invalid character '\n' in string literal)", 8},
      {R"({"a":"\q"})", R"({"a":"?"...)", "invalid character 'q' in string escape code", 8},
      {R"({"a":"\u12G4"})", R"({"a":"?"...)", "invalid character 'G' in \\u hexadecimal character escape", 11},
      {R"({"a":-x})", R"({"a":"?"...)", "invalid character 'x' in numeric literal", 7},
      {R"({"a":1.})", R"({"a":"?"...)", "invalid character '}' after decimal point in numeric literal", 8},
      {R"({"a":1e})", R"({"a":"?"...)", "invalid character '}' in exponent of numeric literal", 8},
      {R"({"a":tru})", R"({"a":"?"...)", "invalid character '}' in literal true (expecting 'e')", 9},
      {R"({"a":fals})", R"({"a":"?"...)", "invalid character '}' in literal false (expecting 'e')", 10},
      {R"({"a":nul})", R"({"a":"?"...)", "invalid character '}' in literal null (expecting 'l')", 9},
      {R"({"a":n'})", R"({"a":"?"...)", R"(invalid character '\'' in literal null (expecting 'u'))", 7},
      {R"({"a":"b"")", R"({"a":"?"...)", R"(invalid character '"' after object key:value pair)", 9},
      // Kept members keep their whole value, nested containers included.
      {R"({"hits":{"total":5,"a":[1,{"b":2}]},"other":3})",
       R"({"hits":{"total":5,"a":[1,{"b":2}]},"other":"?"})",
       "",
       0,
       {"hits"}},
      {R"({"a":{"keep":1,"x":2},"keep":[3]})", R"({"a":{"keep":1,"x":"?"},"keep":[3]})", "", 0, {"keep"}},
      // SQL values are transformed, with the result escaped as JSON.
      {R"({"query":"SELECT * FROM t WHERE a = 'b'","x":1})",
       R"({"query":"SELECT * FROM t WHERE a = ?","x":"?"})",
       "",
       0,
       {},
       {"query"}},
      {R"({"query":"SELECT \"col\" FROM t WHERE a = \"x\""})",
       R"({"query":"SELECT col FROM t WHERE a = ?"})",
       "",
       0,
       {},
       {"query"}},
      {R"({"query":"SELECT \"a\"\"b\" FROM t"})", R"({"query":"SELECT a\"b FROM t"})", "", 0, {}, {"query"}},
      {R"({"query":"SELECT `a\\\\b` FROM t"})", R"({"query":"SELECT a\\b FROM t"})", "", 0, {}, {"query"}},
      {R"({"query":5})", R"({"query":"?"})", "", 0, {}, {"query"}},
      {R"({"query":"SELECT 'x"})",
       R"({"query":"Zephrel-agent failed to obfuscate SQL string. Enable agent debug logs for more info."})",
       "",
       0,
       {},
       {"query"}},
      {R"({"query":{"a":1}})", R"({"query":{"a":"?"}})", "", 0, {}, {"query"}},
      // A member in both lists is copied unchanged; inside a kept part SQL
      // members are still transformed.
      {R"({"q":"SELECT 1"})", R"({"q":"SELECT 1"})", "", 0, {"q"}, {"q"}},
      {R"j({"plan":{"Filter":"(a = 5)","Rows":7}})j",
       R"j({"plan":{"Filter":"( a = ? )","Rows":7}})j",
       "",
       0,
       {"plan"},
       {"Filter"}},
  };
  Obfuscator sql;
  for (const auto& c : cases) {
    JSONObfuscator o({.Enabled = true, .KeepValues = c.keep, .ObfuscateSQLValues = c.sql}, &sql);
    const auto got = o.Obfuscate(c.in);
    EXPECT_EQ(got.text, c.want) << c.in;
    if (c.err.empty()) {
      // The streamed text is evaluated only when the check fails, which is when error holds a
      // value, so msg is never read from an empty optional.
      EXPECT_FALSE(got.error) << c.in << ": " << got.error->msg;
    } else {
      // A missing error must end the test here, because the next checks dereference the optional.
      ASSERT_TRUE(got.error) << c.in;
      EXPECT_EQ(got.error->msg, c.err) << c.in;
      EXPECT_EQ(got.error->Offset, c.offset) << c.in;
    }
  }
}

TEST(JSONObfuscatorTest, TransformedValuesStayValidJSON) {
  Obfuscator sql;
  JSONObfuscator o({.Enabled = true, .ObfuscateSQLValues = {"q"}}, &sql);
  // Names keep quotes and backslashes; the output must still parse.
  const auto got = o.Obfuscate(R"({"q":"SELECT \"we\"\"ird\", `x\\\\y` FROM t"})");
  EXPECT_FALSE(got.error);
  // The column in backticks goes through three steps: JSON decoding turns its four backslashes
  // into two, the SQL pass reduces them to one, and JSON escaping writes that one as two.
  EXPECT_EQ(got.text, R"({"q":"SELECT we\"ird, x\\y FROM t"})");
}

// A transformed value may be much longer than the text it replaces (the
// failure message for SQL that cannot be read): whatever follows it must
// still be written whole.
TEST(JSONObfuscatorTest, LongTransformedValuesLeaveRoomForTheRest) {
  // This text has 84 characters and replaces a value of one character, a lone quote that opens an
  // SQL string and never closes it.
  const std::string kFailed = "Zephrel-agent failed to obfuscate SQL string. Enable agent debug logs for more info.";
  Obfuscator sql;
  JSONObfuscator o({.Enabled = true, .ObfuscateSQLValues = {"q"}}, &sql);
  for (int members = 1; members <= 6; ++members) {
    // A member grows from 8 to 91 bytes and an array element from 2 to 4 with its comma. Varying
    // both counts moves the point where the output outgrows the input, so a buffer sized too
    // tightly shows up at some combination.
    for (int values = 0; values <= 400; values += 7) {
      std::string in = "{", want = "{";
      // The repeated "q" members are deliberate: duplicate names are not merged, and every one of
      // them is transformed and written.
      for (int k = 0; k < members; ++k) {
        in += "\"q\":\"'\",";
        want += "\"q\":\"" + kFailed + "\",";
      }
      in += "\"k\":[";
      want += "\"k\":[";
      for (int v = 0; v < values; ++v) {
        in += "1,";
        want += "\"?\",";
      }
      in += "1]}";
      want += "\"?\"]}";
      const auto got = o.Obfuscate(in);
      ASSERT_FALSE(got.error) << got.error->msg;
      ASSERT_EQ(got.text, want) << members << " members, " << values << " values";
    }
  }
}

TEST(JSONObfuscatorTest, QuoteChar) {
  EXPECT_EQ(QuoteChar('x'), "'x'");
  EXPECT_EQ(QuoteChar('\''), R"('\'')");
  EXPECT_EQ(QuoteChar('"'), R"('"')");
  EXPECT_EQ(QuoteChar('\n'), R"('\n')");
  EXPECT_EQ(QuoteChar(1), R"('\x01')");
  EXPECT_EQ(QuoteChar(0x85), R"('\u0085')");
}

TEST(JSONObfuscatorTest, DeepNestingUsesNoStack) {
  // The SQL pointer may be null because no SQL keys are configured.
  JSONObfuscator o({.Enabled = true}, nullptr);
  const std::string deep(100000, '[');
  const auto got = o.Obfuscate(deep);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->msg, "unexpected end of JSON input");
  // The opening brackets are written as they are read, so the cut-off text still carries all
  // 100000 of them before the "...".
  EXPECT_EQ(got.text, deep + "...");
  const std::string closed = std::string(100000, '[') + "1" + std::string(100000, ']');
  const auto ok = o.Obfuscate(closed);
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.text, std::string(100000, '[') + "\"?\"" + std::string(100000, ']'));
}

TEST(JSONObfuscatorTest, HostileBytesEndWithAnError) {
  JSONObfuscator o({.Enabled = true}, nullptr);
  // The explicit length keeps the zero byte in the string; built from the literal alone it would
  // end there. The last three inputs are structural bytes standing where a value must begin.
  for (std::string in : {std::string("{\"a\":\"\0\"}", 8), std::string("\xff"), std::string("{\"\xc3"),
                         std::string("]"), std::string("}"), std::string(",")}) {
    const auto got = o.Obfuscate(in);
    EXPECT_TRUE(got.error) << in;
    EXPECT_TRUE(got.text.ends_with("...")) << in;
  }
}

}  // namespace
}  // namespace kelvane::obfuscate
