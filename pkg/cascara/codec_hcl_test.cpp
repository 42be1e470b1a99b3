/*
 * Runs HCL text through ParseHclDocument and maps through WriteHclDocument, and compares the
 * results with tables of expected values. A successful read gives a map, which is wrapped in a
 * Value so that String() can print it for comparison; a failed one gives an error whose message is
 * compared. Outside the bounds test, messages are matched in full, so rewording one breaks a case
 * here. The layout test also feeds the writer's output back to the reader, which ties the two
 * together. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "pkg/cascara/codecs.h"

namespace kelvane::cascara {
namespace {

// Documents and what they read as, in the %v form (maps "map[k:v]", lists
// "[a b]") with the kinds of the numbers checked apart.
TEST(HclRead, Documents) {
  struct Case {
    const char* name;
    // Indented heredocs lose their indent as a whole or not at all: four spaces come off when the
    // non-blank lines all have them, so "      y" becomes "  y", but one line with only two spaces
    // leaves the text as written. A blank line does not count as less indented.
    std::string doc;
    // Keys come out sorted, whatever their order in the document, and texts are printed without
    // quotes, so 1 and "1" would look the same here.
    std::string want;
  };
  // What a repeated key does depends on what it holds. A plain value or a list written later
  // replaces what was there, so c = [1] then c = [2] gives [2], not [1 2]. Two objects merge as
  // long as the keys they share hold objects too. If both hold x directly, as in a { x = 1 } and a
  // { x = 2 }, they become a list, and a third object is appended even though its y would fit
  // either. Under a shared label l the merge goes one level down, where the later x wins:
  // l:map[x:2].
  const Case cases[] = {
      {"assignments and comments", "# hash\n// slashes\n/* a\n block */ a = 1\nb = \"x\" c = true, d = false",
       "map[a:1 b:x c:true d:false]"},
      {"block", "a {\n  b = 1\n  c { d = 2 }\n}", "map[a:map[b:1 c:map[d:2]]]"},
      {"labels nest the block", "a \"l\" m { x = 1 }", "map[a:map[l:map[m:map[x:1]]]]"},
      {"object value with commas", "a = { x = 1, y = 2, }", "map[a:map[x:1 y:2]]"},
      {"keys", "a.b-c_d = 1\n\"with space\" = 2\n\"q\\\"k\" = 3\n\"\" = 4", "map[:4 a.b-c_d:1 q\"k:3 with space:2]"},
      {"lists", "a = [1, \"x\", [true], {b = 2},]\nb = []\nc = [\n  1, # one\n  2\n]",
       "map[a:[1 x [true] map[b:2]] b:[] c:[1 2]]"},
      {"a later value replaces", "a = 1\na = 2\nb { x = 1 }\nb = [3]\nc = [1]\nc = [2]", "map[a:2 b:[3] c:[2]]"},
      {"objects with other keys merge", "a { x = 1 }\na { y = 2 }\na \"l\" { z = 3 }",
       "map[a:map[l:map[z:3] x:1 y:2]]"},
      {"objects under shared keys merge", "a \"l\" { x = 1 }\na \"l\" { x = 2 }\na \"m\" { y = 3 }",
       "map[a:map[l:map[x:2] m:map[y:3]]]"},
      {"objects sharing a value make a list", "a { x = 1 }\na { x = 2 }\na { y = 3 }",
       "map[a:[map[x:1] map[x:2] map[y:3]]]"},
      {"merged objects then a list", "a { x = 1 }\na { y = 2 }\na { x = 3 }", "map[a:[map[x:1 y:2] map[x:3]]]"},
      {"escapes", R"(a = "q\" b\\ n\n t\t u\u00e9 U\U0001F600 r\r")",
       "map[a:q\" b\\ n\n t\t u\xc3\xa9 U\xf0\x9f\x98\x80 r\r]"},
      {"interpolation kept as written", R"(a = "x${f("a", "\"", {})}y ${b}")",
       "map[a:x${f(\"a\", \"\\\"\", {})}y ${b}]"},
      {"dollars without a brace", R"(a = "$a $$ $")", "map[a:$a $$ $]"},
      {"heredoc keeps its last line break", "a = <<EOF\nhello\n  world\nEOF\nb = 1", "map[a:hello\n  world\n b:1]"},
      {"empty heredoc", "a = <<EOF\nEOF", "map[a:]"},
      {"heredoc end must be alone", "a = <<EOF\n EOF\nEOFX\nEOF\n", "map[a: EOF\nEOFX\n]"},
      {"indented heredoc", "a = <<-EOT\n    x\n\n      y\n    EOT\n", "map[a:x\n\n  y\n]"},
      {"indented heredoc, a line less indented", "a = <<-EOT\n    x\n  y\n    EOT\n", "map[a:    x\n  y\n]"},
      {"line breaks CR LF", "a = <<EOF\r\nx\r\nEOF\r\nb = 1\r\n", "map[a:x\n b:1]"},
      {"empty", "", "map[]"},
      {"empty block", "a {}\nb = {}", "map[a:map[] b:map[]]"},
  };
  for (const Case& c : cases) {
    auto got = ParseHclDocument(c.doc);
    // ASSERT ends the whole test at the first document that fails to read, because the next line
    // dereferences the result. The streamed message is evaluated only on failure, so error() is
    // not called on a successful result.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(Value(*got).String(), c.want) << c.name;
  }
}

TEST(HclRead, Numbers) {
  struct Case {
    const char* text;
    Value want;
  };
  // An integer is tried as int64 and moves to uint64 above its maximum; a point or an exponent
  // makes it floating, even for a whole number such as 1e3. A leading zero does not mean octal:
  // 017 is 17, not 15.
  const Case cases[] = {
      {"0", Value(int64_t{0})},
      {"-0", Value(int64_t{0})},
      {"017", Value(int64_t{17})},
      {"0x1F", Value(int64_t{31})},
      {"-0x10", Value(int64_t{-16})},
      {"9223372036854775807", Value(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808", Value(std::numeric_limits<int64_t>::min())},
      {"18446744073709551615", Value(std::numeric_limits<uint64_t>::max())},
      {"1.5", Value(1.5)},
      {"1.", Value(1.0)},
      {".5", Value(0.5)},
      {"-.5", Value(-0.5)},
      {"1e3", Value(1000.0)},
      {"1.5E-3", Value(0.0015)},
      {"2e+2", Value(200.0)},
  };
  for (const Case& c : cases) {
    auto got = ParseHclDocument(std::string("a = ") + c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ((*got)["a"], c.want) << c.text << " read as " << (*got)["a"].Literal();
  }
  // Checked apart from the table because -0.0 == 0.0, so comparing values would not notice a lost
  // sign.
  auto negative_zero = ParseHclDocument("a = -0.0");
  ASSERT_TRUE(negative_zero.has_value());
  EXPECT_TRUE(std::signbit(*(*negative_zero)["a"].floating()));
}

// Errors name the line and column (from 1) where the fault is, or where the
// unclosed thing opened.
TEST(HclRead, ErrorsSayWhere) {
  struct Case {
    std::string doc;
    std::string want;
  };
  // For a bad escape the column is that of its backslash: in a = "x\q" the quote is column 5, x is
  // 6 and the backslash 7. A backslash right before a line break or the end of the document counts
  // as an unclosed text instead, reported at the opening quote. Integers one past either limit are
  // errors and do not fall back to floating point.
  const Case cases[] = {
      {"a = 1\nb = \"open\n", "hcl: line 2, column 5: the text is not closed with a double quote on its line"},
      {"a = \"x\\q\"", "hcl: line 1, column 7: unknown escape \\q"},
      {"a = \"x\\\nb = 1", "hcl: line 1, column 5: the text is not closed with a double quote on its line"},
      {"a = \"x\\", "hcl: line 1, column 5: the text is not closed with a double quote on its line"},
      {"a = \"\\u12\"", "hcl: line 1, column 6: the escape \\u needs 4 hexadecimal digits"},
      {"a = \"\\ud800\"", "hcl: line 1, column 6: the escape names no character (a surrogate, or past U+10FFFF)"},
      {"a = \"${x\"", "hcl: line 1, column 6: the \"${\" is not closed with \"}\" on its line"},
      {"a 1", "hcl: line 1, column 3: expected \"=\" or \"{\" after the key \"a\", found \"1\""},
      {"a \"l\" = 1", "hcl: line 1, column 7: the key \"a\" has labels: it takes a block, not \"=\""},
      {"a = ", "hcl: line 1, column 5: expected a value, found the end of the document"},
      {"a = yes", "hcl: line 1, column 5: expected a value, found the word \"yes\" (a text is quoted)"},
      {"a = [1 2]", "hcl: line 1, column 8: expected \",\" or \"]\" in the list, found \"2\""},
      {"a = [1,\n", "hcl: line 1, column 5: the list is not closed with \"]\""},
      {"a {\n b = {\n", "hcl: line 2, column 6: the object is not closed with \"}\""},
      {"a = 1\n}", "hcl: line 2, column 1: \"}\" closes no object"},
      {"a = 1 /* x", "hcl: line 1, column 7: the comment is not closed with \"*/\""},
      {"a = <<EOF\nx\n", "hcl: line 1, column 5: the heredoc is not closed with a line \"EOF\""},
      {"a = <<EOF x\nEOF", "hcl: line 1, column 10: the heredoc's name must end its line"},
      {"a = <<\nx", "hcl: line 1, column 5: the heredoc needs a name after \"<<\" (<<EOF)"},
      {"a = 1x", "hcl: line 1, column 6: unexpected \"x\" after the number"},
      {"a = 1e", "hcl: line 1, column 5: the number's exponent has no digits"},
      {"a = 0x", "hcl: line 1, column 5: the hexadecimal number has no digits"},
      {"a = 18446744073709551616", "hcl: line 1, column 5: the number 18446744073709551616 is out of range"},
      {"a = -9223372036854775809", "hcl: line 1, column 5: the number -9223372036854775809 is out of range"},
      {"a = 1e999", "hcl: line 1, column 5: the number 1e999 is out of range"},
      {"a = \"\xff\"", "hcl: line 1, column 6: the text is not valid UTF-8"},
      {"\x01", "hcl: line 1, column 1: expected a key, found the character \"\\x01\""},
  };
  for (const Case& c : cases) {
    auto got = ParseHclDocument(c.doc);
    ASSERT_FALSE(got.has_value()) << c.doc << " read as " << Value(*got).String();
    EXPECT_EQ(got.error().message(), c.want) << c.doc;
  }
}

// Outside input is bounded: nesting, labels, values and size fail with an
// error, never by exhausting the stack or the memory.
TEST(HclRead, Bounds) {
  struct Case {
    const char* name;
    std::string doc;
    std::string want;
  };
  // None of these objects is closed, so the depth limit has to trigger before the reader reaches
  // the end and reports a missing brace.
  std::string objects;
  for (int i = 0; i < 100000; i++) objects += "a {";
  // Each label nests the block one map deeper, so labels on a single line count toward the same
  // depth limit as braces.
  std::string labels = "a";
  for (int i = 0; i < 100000; i++) labels += " l";
  std::string values = "a = [";
  // One value more than the million allowed. The comma left after the last one is valid in a list,
  // so the count is the only fault.
  for (int i = 0; i < 1000001; i++) values += "0,";
  // The size case is 6 bytes over: 16777216 letters plus the key, equals sign, spaces and quotes
  // around them.
  const Case cases[] = {
      {"lists", "a = " + std::string(100000, '['), "the document nests deeper than 512 levels"},
      {"objects", objects, "the document nests deeper than 512 levels"},
      {"labels", labels + " {}", "the document nests deeper than 512 levels"},
      {"values", values + "]", "the document holds more than 1000000 values"},
      {"size", "a = \"" + std::string(16 << 20, 'x') + "\"", "hcl: the document is larger than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    auto got = ParseHclDocument(c.doc);
    ASSERT_FALSE(got.has_value()) << c.name;
    // Only part of the message is matched, so the position in front of it is left open.
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << c.name << ": " << got.error().message();
  }
  // Just within the bounds reads.
  std::string deep = "a = " + std::string(511, '[') + std::string(511, ']');
  EXPECT_TRUE(ParseHclDocument(deep).has_value());
}

TEST(HclWrite, Layout) {
  // Covers what decides the layout. Keys are written in sorted order, and neighbouring one-line
  // assignments form a run whose equals signs line up, so port is padded to the width of ratio.
  // Blocks and multi-line lists stand between blank lines and break a run. The key true is quoted
  // like the one with a space, and the empty value under skipped is left out.
  const Map m = {
      {"api_key", Value("abc")},
      {"port", Value(8125)},
      {"ratio", Value(0.5)},
      {"whole", Value(100.0)},
      {"logs", Value(Map{{"enabled", Value(true)},
                         {"paths", Value(StringList{"/a", "/b"})},
                         {"inner", Value(Map{{"x", Value(1)}})},
                         {"empty", Value(Map{})}})},
      {"with space", Value(List{})},
      {"services", Value(List{Value(Map{{"name", Value("a")}}), Value(Map{})})},
      {"true", Value("k")},
      {"skipped", Value()},
      {"wait", Value(util::Duration(1500000000))},
  };
  auto got = WriteHclDocument(m);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got,
            "api_key = \"abc\"\n"
            "\n"
            "logs {\n"
            "  empty {}\n"
            "\n"
            "  enabled = true\n"
            "\n"
            "  inner {\n"
            "    x = 1\n"
            "  }\n"
            "\n"
            "  paths = [\"/a\", \"/b\"]\n"
            "}\n"
            "\n"
            "port  = 8125\n"
            "ratio = 0.5\n"
            "\n"
            "services = [\n"
            "  {\n"
            "    name = \"a\"\n"
            "  },\n"
            "  {},\n"
            "]\n"
            "\n"
            "\"true\"       = \"k\"\n"
            "wait         = 1500000000\n"
            "whole        = 100.0\n"
            "\"with space\" = []\n");
  auto back = ParseHclDocument(*got);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // The round trip is not exact: the empty value is gone, and the duration was written as a bare
  // count, so it comes back as an integer.
  Map want = m;
  want.erase("skipped");
  want["wait"] = Value(int64_t{1500000000});
  EXPECT_EQ(Value(*back).String(), Value(want).String());
  // Checks that the kind survived: whole is written as 100.0, since a plain 100 would read back as
  // an integer.
  EXPECT_EQ((*back)["whole"], Value(100.0));
}

TEST(HclWrite, Refusals) {
  struct Case {
    const char* name;
    Map m;
    std::string want;
  };
  // Each message gives the path to the value, with dots for keys and brackets for list positions
  // counted from 0. An empty value is refused in a list, though it is skipped under a key; leaving
  // it out would shift the items after it. The invalid byte is escaped in the message, which keeps
  // the message itself readable.
  const Case cases[] = {
      {"not a number", Map{{"a", Value(Map{{"b", Value(std::nan(""))}})}},
       "hcl: cannot write the number NaN at \"a.b\""},
      {"infinite", Map{{"a", Value(List{Value(HUGE_VAL)})}}, "hcl: cannot write the number +Inf at \"a[0]\""},
      {"empty value in a list", Map{{"a", Value(List{Value(1), Value()})}},
       "hcl: cannot write an empty value at \"a[1]\""},
      {"invalid UTF-8", Map{{"a", Value("\xff")}},
       "hcl: cannot write the text \"\\xff\" at \"a\": it is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto got = WriteHclDocument(c.m);
    ASSERT_FALSE(got.has_value()) << c.name << ": " << *got;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kelvane::cascara
