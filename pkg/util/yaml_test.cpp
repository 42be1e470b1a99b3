/*
 * Runs the YAML reader and writer on short literal documents and on trees built in code, and
 * compares values, positions, error texts and output bytes. Parsing is checked first, leniently
 * and then strictly, followed by known-key matching, scalar typing and the sorted writer. The
 * later tests join both halves: text is parsed, written, parsed again and written again, and the
 * second output must equal the first. Lenient and strict reading are told apart by the options
 * passed to each call, and the tests share no state beyond one parsing helper.
 */
#include "pkg/util/yaml.h"

#include "pkg/util/strfmt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kelvane::util {
namespace {

// A failed parse is recorded without stopping the test, and the caller gets a null node. On that
// node Find gives nullptr, so callers that go on to dereference a looked-up value do it behind an
// ASSERT_NE or rely on the input being valid.
YamlNode MustParse(std::string_view text, const YamlParseOptions& options = {}) {
  auto got = ParseYaml(text, options);
  EXPECT_TRUE(got.has_value()) << (got.has_value() ? "" : got.error().message());
  return got.has_value() ? *got : YamlNode();
}

// Uses one document with each node kind, so that kinds, order and positions are checked against
// the same tree.
TEST(YamlParseTest, BuildsTheTreeWithPositions) {
  const YamlNode doc = MustParse(
      "api_key: abc\n"
      "port: 8125\n"
      "quoted: \"8125\"\n"
      "empty:\n"
      "logs_config:\n"
      "  enabled: true\n"
      "  tags: [a, b]\n"
      "list:\n"
      "  - name: x\n"
      "  - ~\n");
  ASSERT_TRUE(doc.IsMap());
  ASSERT_EQ(doc.size(), 6u);
  EXPECT_EQ(doc.entries()[0].key.scalar(), "api_key");  // document order is kept

  const YamlNode* port = doc.Find("port");
  ASSERT_NE(port, nullptr);
  EXPECT_TRUE(port->IsPlain());
  EXPECT_EQ(ResolveYamlScalar(*port).type, YamlScalar::Type::Int);
  EXPECT_EQ(ResolveYamlScalar(*port).i, 8125);
  EXPECT_EQ(port->line(), 2);
  // Columns are 1-based and point at the value, not at its key: "port" fills columns 1 to 4, the
  // colon is 5, the space 6, so 8125 starts at 7.
  EXPECT_EQ(port->column(), 7);

  const YamlNode* quoted = doc.Find("quoted");
  ASSERT_NE(quoted, nullptr);
  EXPECT_FALSE(quoted->IsPlain());
  EXPECT_EQ(ResolveYamlScalar(*quoted).type, YamlScalar::Type::String);

  // A key with no value is present with a null node, which differs from an absent key: Find gives
  // a pointer here and nullptr for "missing" below.
  ASSERT_NE(doc.Find("empty"), nullptr);
  EXPECT_TRUE(doc.Find("empty")->IsNull());

  const YamlNode* logs = doc.Find("logs_config");
  ASSERT_NE(logs, nullptr);
  ASSERT_NE(logs->Find("tags"), nullptr);
  EXPECT_EQ(logs->Find("tags")->items().size(), 2u);
  EXPECT_EQ(logs->Find("tags")->items()[1].scalar(), "b");

  const YamlNode* list = doc.Find("list");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->items().size(), 2u);
  EXPECT_EQ(list->items()[0].Find("name")->scalar(), "x");
  // The plain "~" becomes a node of kind Null while parsing, not a scalar that resolves to null
  // later.
  EXPECT_TRUE(list->items()[1].IsNull());
  EXPECT_EQ(doc.Find("missing"), nullptr);
}

// A stream with no content is not an error; comments alone count as no content.
TEST(YamlParseTest, EmptyStreamIsNull) {
  EXPECT_TRUE(MustParse("").IsNull());
  EXPECT_TRUE(MustParse("# only a comment\n").IsNull());
}

TEST(YamlParseTest, TakesTheFirstOfSeveralDocuments) {
  // The first document ends at the next "---", or at "..." in the case below, and the leading
  // "---" there opens the first document instead of ending an empty one.
  EXPECT_EQ(EmitSortedYaml(MustParse("a: 1\n---\nb: 2\n")), "a: 1\n");
  EXPECT_EQ(EmitSortedYaml(MustParse("---\na: 1\n...\nb: 2\n")), "a: 1\n");
  // Content after the first node without a document marker is an error,
  // not a silently ignored second document.
  auto got = ParseYaml("- a\nb: c\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "yaml: line 2: did not find expected <document start>");
}

// Three entries collapse to two: the second "a" overwrites the value 1 with 3 at index 0, so "b"
// stays at index 1 and the position of a key does not depend on how often it is repeated.
TEST(YamlParseTest, LenientRepeatedKeyKeepsLastValueInFirstPlace) {
  const YamlNode doc = MustParse("a: 1\nb: 2\na: 3\n");
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc.entries()[0].key.scalar(), "a");
  EXPECT_EQ(doc.entries()[0].value.scalar(), "3");
  EXPECT_EQ(doc.entries()[1].key.scalar(), "b");
}

// Strict reading goes on after the first repeat, so one error carries them all. The numbers beside
// the text are the lines that the messages must name, and each is the line of the repeat, not of
// the first use.
TEST(YamlParseTest, StrictReportsEveryRepeatedKeyAtAnyDepthWithLines) {
  const std::string text =
      "a: 1\n"          // 1
      "nested:\n"       // 2
      "  x: 1\n"        // 3
      "  deeper:\n"     // 4
      "    y: 1\n"      // 5
      "    y: 2\n"      // 6
      "  x: 2\n"        // 7
      "list:\n"         // 8
      "  - k: 1\n"      // 9
      "    k: 2\n"      // 10
      "a: 2\n";         // 11
  auto got = ParseYaml(text, {.strict = true});
  ASSERT_FALSE(got.has_value());
  // Document order puts the repeats inside "nested" and "list" before the outer "a", whose second
  // use stands on the last line even though its mapping was opened first.
  EXPECT_EQ(got.error().message(),
            "yaml: unmarshal errors:\n"
            "  line 6: key \"y\" already set in map\n"
            "  line 7: key \"x\" already set in map\n"
            "  line 10: key \"k\" already set in map\n"
            "  line 11: key \"a\" already set in map");
  // The message names just the key's own text; the full path and column have to be read from the
  // typed error, for example "list[0].k" for a key in the first item of a sequence.
  const auto* strict = AsExact<YamlStrictError>(got.error());
  ASSERT_NE(strict, nullptr);
  ASSERT_EQ(strict->issues().size(), 4u);
  EXPECT_EQ(strict->issues()[0].path, "nested.deeper.y");
  EXPECT_EQ(strict->issues()[2].path, "list[0].k");
  EXPECT_EQ(strict->issues()[3].column, 1);

  // The same text is accepted leniently, and a clean text strictly.
  EXPECT_TRUE(ParseYaml(text).has_value());
  // Uniqueness holds per mapping: the inner "a" belongs to another mapping than the outer one, so
  // it is no repeat.
  EXPECT_TRUE(ParseYaml("a: 1\nb: {a: 1}\n", {.strict = true}).has_value());
}

// Keys are compared by text alone. The plain and the quoted "port" carry different tags, yet they
// would be the same key to Find, so they have to collide here as well.
TEST(YamlParseTest, StrictTreatsQuotedAndPlainKeyOfSameTextAsRepeated) {
  auto got = ParseYaml("port: 1\n\"port\": 2\n", {.strict = true});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "yaml: unmarshal errors:\n  line 2: key \"port\" already set in map");
}

TEST(YamlKnownKeysTest, UnknownLeafKeysInDocumentOrder) {
  // Mixes the three ways a path escapes a report: it is listed, it falls under a ".*" pattern, or
  // it is a section that leads to a listed key.
  YamlKnownKeys known{"api_key", "logs_config.enabled", "apm_config.analyzed_rate_by_service.*", "proxy.http",
                      "tags"};
  const YamlNode doc = MustParse(
      "api_key: x\n"                          // known
      "api_kye: y\n"                          // 2: typo
      "logs_config:\n"                        // section
      "  enabled: true\n"                     // known
      "  enabeld: true\n"                     // 5: unknown
      "apm_config:\n"
      "  analyzed_rate_by_service:\n"         // known through ".*"
      "    web: 0.5\n"
      "    db: {x: 1}\n"
      "proxy:\n"                              // a section with nothing under it
      "tags: {team: a}\n"                     // a known key covers its whole value
      "other:\n"
      "  a: 1\n"                              // 13
      "  b: [1, 2]\n");                       // 14
  // "other" is neither known nor a section, but it is a map, so its leaves are reported in its
  // place. "other.b" is a sequence and counts as one leaf, not one per item. "proxy" has a null
  // value and is still not reported, because "proxy.http" makes it a section.
  const auto unknown = FindUnknownYamlKeys(doc, known);
  ASSERT_EQ(unknown.size(), 4u);
  EXPECT_EQ(unknown[0].path, "api_kye");
  EXPECT_EQ(unknown[0].line, 2);
  EXPECT_EQ(unknown[1].path, "logs_config.enabeld");
  EXPECT_EQ(unknown[1].key, "enabeld");
  EXPECT_EQ(unknown[1].line, 5);
  EXPECT_EQ(unknown[2].path, "other.a");
  EXPECT_EQ(unknown[3].path, "other.b");
  EXPECT_EQ(unknown[3].line, 14);

  // The pattern made of the whole key and ".*" covers the key itself.
  EXPECT_TRUE(known.IsKnown("apm_config.analyzed_rate_by_service"));
  // Being a section does not make a path known: "apm_config" merely leads to the pattern, so
  // IsKnown and IsSection give different answers for it.
  EXPECT_FALSE(known.IsKnown("apm_config"));
  EXPECT_TRUE(known.IsSection("apm_config"));

  EXPECT_TRUE(FindUnknownYamlKeys(MustParse("- a: 1\n"), known).empty());  // no mapping at the top
}

TEST(YamlKnownKeysTest, IgnoreCase) {
  YamlKnownKeys known{"logs_config.enabled"};
  const YamlNode doc = MustParse("LOGS_CONFIG:\n  Enabled: true\n");
  // One issue, not two: the leaf "LOGS_CONFIG.Enabled" is reported and the map above it is not.
  EXPECT_EQ(FindUnknownYamlKeys(doc, known).size(), 1u);
  // The switch takes effect on keys that were added before it was set, so the set need not be
  // rebuilt.
  known.set_ignore_case(true);
  EXPECT_TRUE(FindUnknownYamlKeys(doc, known).empty());
}

TEST(YamlParseTest, StrictWithKnownKeysReportsBothKindsInLineOrder) {
  YamlKnownKeys known{"a", "b.c"};
  auto got = ParseYaml("a: 1\nb:\n  c: 1\n  d: 2\na: 2\n", {.strict = true, .knownKeys = &known});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "yaml: unmarshal errors:\n"
            "  line 4: unknown key \"b.d\"\n"
            "  line 5: key \"a\" already set in map");
  // Without known keys, unknown keys are not errors.
  EXPECT_TRUE(ParseYaml("a: 1\nb:\n  d: 2\n", {.strict = true}).has_value());
}

TEST(YamlParseTest, MalformedInputGivesErrorsNotCrashes) {
  // The byte-order mark is a separate literal because the "a" after it would otherwise be read as
  // part of the hex escape. The text with a NUL byte needs an explicit length, or the string would
  // end at that byte. The 5,000 open brackets or braces check that deep nesting ends in an error
  // and not in exhausted stack.
  const std::string cases[] = {
      "a: \"unclosed\n",
      "a: \"unclosed\nb: 1\n",  // must not swallow the following keys
      "a: 'unclosed\nb: 1\n",
      "a: 'it''s\nb: 1\n",
      "\xef\xbb\xbf" "a: \"unclosed\nb: 1\n",  // after a byte-order mark too
      "a: [1, 2\n",
      "{a: 1\n",
      "a:\n  b: 1\n c: 2\n",
      "a: b: c\n",
      "- a\nb: c\n",
      "\ta: 1\n",
      "a: *nowhere\n",
      "key: 'x'y\n",
      std::string("a: \xff\xfe\x00 b\n", 10),
      std::string(5000, '['),
      std::string(5000, '{'),
  };
  for (const auto& text : cases) {
    auto got = ParseYaml(text, {.strict = true});
    // This has to stop the test on an accepted text, since the next line reads the error, which
    // exists just when parsing failed. The printed text is cut to 40 characters because of the
    // 5,000-character cases.
    ASSERT_FALSE(got.has_value()) << "accepted: " << text.substr(0, 40);
    EXPECT_TRUE(got.error().message().starts_with("yaml: ")) << got.error().message();
  }
  // Closed quotes with escapes inside are fine.
  const YamlNode ok = MustParse("a: \"x\\\"y\"\nb: 'it''s'\nc: \"multi\n  line\"\n");
  // Inside double quotes a backslash keeps the quote as text, inside single quotes a doubled quote
  // stands for one, and a line break with its indentation folds into a single space.
  EXPECT_EQ(ok.Find("a")->scalar(), "x\"y");
  EXPECT_EQ(ok.Find("b")->scalar(), "it's");
  EXPECT_EQ(ok.Find("c")->scalar(), "multi line");
  // The byte-order mark must be dropped before the first key is read; if it stayed in the key's
  // text, Find("a") would give nullptr.
  EXPECT_EQ(MustParse("\xef\xbb\xbf\"a\": 'x'\n").Find("a")->scalar(), "x");

  auto got = ParseYaml("a: 1\nb: [1, 2\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("yaml: line ")) << got.error().message();
}

TEST(YamlParseTest, AliasesAreExpandedWithinBounds) {
  const YamlNode doc = MustParse("base: &b {x: 1, y: [2]}\ncopy: *b\n");
  ASSERT_NE(doc.Find("copy"), nullptr);
  // Comparing the written form shows that the alias became a full copy with the same content, the
  // nested sequence included.
  EXPECT_EQ(EmitSortedYaml(*doc.Find("copy")), EmitSortedYaml(*doc.Find("base")));

  // Nine levels of ten aliases each would expand to a billion nodes.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each line refers ten times to the anchor of the line before, so "b" becomes "b: &b [*a, *a,
  // ...]". "a" has 11 nodes with its sequence, so "b" creates 110 by expansion, "c" 1,110, and "f"
  // alone 1,111,110, which is over the default bound of 1,000,000.
  for (char c = 'b'; c <= 'i'; ++c) {
    const char p = static_cast<char>(c - 1);
    bomb += Sprintf("%c: &%c [*%c, *%c, *%c, *%c, *%c, *%c, *%c, *%c, *%c, *%c]\n", c, c, p, p, p, p, p, p, p, p,
                    p, p);
  }
  auto got = ParseYaml(bomb);
  ASSERT_FALSE(got.has_value());
  // This error carries no line number, unlike the syntax errors.
  EXPECT_EQ(got.error().message(), "yaml: document contains excessive aliasing");
}

// Goes through the plain forms by table, then checks not-a-number, quoted texts and explicit tags
// apart from it.
TEST(YamlScalarTest, ResolutionTable) {
  using T = YamlScalar::Type;
  struct Case {
    std::string text;
    T type;
    double num;  // int, uint or float value; 1/0 for booleans
  };
  // A leading 0 means octal, so "017" is 1*8+7 = 15, but "08" has no valid octal digit 8 and falls
  // through to the float 8. Integers step up by size: above the int64 range they become Uint,
  // above 64 bits Float. A prefix or exponent without digits, such as "0x" or "1e", leaves a text.
  const Case cases[] = {
      {"~", T::Null, 0},         {"null", T::Null, 0},        {"NULL", T::Null, 0},
      {"true", T::Bool, 1},      {"False", T::Bool, 0},       {"yes", T::Bool, 1},
      {"off", T::Bool, 0},       {"Y", T::Bool, 1},           {"n", T::Bool, 0},
      {"0", T::Int, 0},          {"-17", T::Int, -17},        {"+5", T::Int, 5},
      {"1_000", T::Int, 1000},   {"0x1F", T::Int, 31},        {"0o17", T::Int, 15},
      {"017", T::Int, 15},       {"0b101", T::Int, 5},        {"-9223372036854775808", T::Int, -9223372036854775808.0},
      {"18446744073709551615", T::Uint, 18446744073709551615.0},
      {"1.5", T::Float, 1.5},    {"-.5", T::Float, -0.5},     {"1e3", T::Float, 1000},
      {"6.02E+23", T::Float, 6.02e23}, {"1.", T::Float, 1}, {".inf", T::Float, INFINITY},
      {"-.Inf", T::Float, -INFINITY},
      {"99999999999999999999", T::Float, 1e20},  // beyond 64 bits
      {"1e999", T::Float, INFINITY},
      {"abc", T::String, 0},     {"1.2.3", T::String, 0},     {"0x", T::String, 0},
      {"08", T::Float, 8},       {"_1", T::String, 0},        {"1e", T::String, 0},
      {"yess", T::String, 0},    {".", T::String, 0},         {"+", T::String, 0},
  };
  for (const auto& c : cases) {
    const YamlScalar r = ResolveYamlScalar(YamlNode::Plain(c.text));
    // The type is asserted first because it decides which field of the result holds the value; the
    // switch then reads that field alone.
    ASSERT_EQ(r.type, c.type) << c.text;
    switch (c.type) {
      case T::Bool:
        EXPECT_EQ(r.b, c.num != 0) << c.text;
        break;
      case T::Int:
        EXPECT_EQ(static_cast<double>(r.i), c.num) << c.text;
        break;
      case T::Uint:
        // Both sides are compared as doubles: 18446744073709551615 rounds to 2^64 in the table and
        // in the cast alike.
        EXPECT_EQ(static_cast<double>(r.u), c.num) << c.text;
        break;
      case T::Float:
        EXPECT_EQ(r.f, c.num) << c.text;
        break;
      default:
        break;
    }
  }
  // Not-a-number is unequal to itself, so it cannot go through the table's equality check.
  EXPECT_TRUE(std::isnan(ResolveYamlScalar(YamlNode::Plain(".nan")).f));
  // Quoted texts stay texts; explicit tags are honoured.
  EXPECT_EQ(ResolveYamlScalar(YamlNode::String("true")).type, T::String);
  // An explicit tag outranks the look of the text: the quoted "42" becomes an integer, the bare 42
  // a text, and 3 a float although it has no decimal point.
  const YamlNode tagged = MustParse("a: !!int \"42\"\nb: !!str 42\nc: !!float 3\n");
  EXPECT_EQ(ResolveYamlScalar(*tagged.Find("a")).type, T::Int);
  EXPECT_EQ(ResolveYamlScalar(*tagged.Find("b")).type, T::String);
  EXPECT_EQ(ResolveYamlScalar(*tagged.Find("c")).type, T::Float);
}

TEST(YamlEmitTest, SortsKeysRecursively) {
  const YamlNode doc = MustParse(
      "zeta: 1\n"
      "alpha:\n"
      "  m: [b, a]\n"
      "  c:\n"
      "    - y: 2\n"
      "      x: 1\n"
      "    - [2, 1]\n"
      "    - {}\n"
      "  b: []\n"
      "Beta: ~\n");
  // Sorting is by bytes, so "Beta" precedes "alpha" because capitals come first in ASCII. Just map
  // keys are sorted; sequences keep their order, as in "m" with b before a, since order is part of
  // their value. Empty collections are written as {} and [], having no block form.
  EXPECT_EQ(EmitSortedYaml(doc),
            "Beta: null\n"
            "alpha:\n"
            "  b: []\n"
            "  c:\n"
            "    - x: 1\n"
            "      y: 2\n"
            "    - - 2\n"
            "      - 1\n"
            "    - {}\n"
            "  m:\n"
            "    - b\n"
            "    - a\n"
            "zeta: 1\n");
}

TEST(YamlEmitTest, SameTreeFromDifferentFormattingGivesSameBytes) {
  // The block text uses a quoted 'one' and the flow text a plain one. Their tags differ, but both
  // resolve to the same text, so the quoting of the source must not reach the output.
  const YamlNode block = MustParse(
      "b:\n"
      "  list:\n"
      "  - 'one'\n"
      "  - two\n"
      "a: \"text\"\n"
      "c: |\n"
      "  line1\n"
      "  line2\n");
  // The doubled backslash passes the YAML escape \n to the parser, which gives the same text as
  // the literal block above, final line break included.
  const YamlNode flow = MustParse("{a: text, c: \"line1\\nline2\\n\", b: {list: [one, \"two\"]}}");
  EXPECT_EQ(EmitSortedYaml(block), EmitSortedYaml(flow));
  // The exact bytes are pinned too, since two outputs could agree with each other and still have
  // the wrong form.
  EXPECT_EQ(EmitSortedYaml(block),
            "a: text\n"
            "b:\n"
            "  list:\n"
            "    - one\n"
            "    - two\n"
            "c: \"line1\\nline2\\n\"\n");
}

// Each node is written as a whole document, so the expected text is followed by one line break.
TEST(YamlEmitTest, ScalarForms) {
  struct Case {
    YamlNode node;
    std::string want;
  };
  // Quotes appear where a bare text would change meaning: "-x" stays bare, but "- x" would start a
  // sequence. A colon matters before a space or at the end, so the URL is bare and "trail:" is
  // not. Inner quotes and backslashes are escaped just when something else forces quoting. Float 2
  // is written as 2.0 because 2 would read back as an integer.
  const Case cases[] = {
      {YamlNode::String("plain text"), "plain text"},
      {YamlNode::String("true"), "\"true\""},
      {YamlNode::String("yes"), "\"yes\""},
      {YamlNode::String("~"), "\"~\""},
      {YamlNode::String(""), "\"\""},
      {YamlNode::String("123"), "\"123\""},
      {YamlNode::String("1.5"), "\"1.5\""},
      {YamlNode::String("-1st"), "\"-1st\""},
      {YamlNode::String(".inf"), "\".inf\""},
      {YamlNode::String("a: b"), "\"a: b\""},
      {YamlNode::String("a #b"), "\"a #b\""},
      {YamlNode::String("- x"), "\"- x\""},
      {YamlNode::String("-x"), "-x"},
      {YamlNode::String("*ref"), "\"*ref\""},
      {YamlNode::String("[x]"), "\"[x]\""},
      {YamlNode::String("a,b"), "\"a,b\""},
      {YamlNode::String(" lead"), "\" lead\""},
      {YamlNode::String("trail:"), "\"trail:\""},
      {YamlNode::String("http://x:80/p"), "http://x:80/p"},
      {YamlNode::String("say \"hi\"\\"), "say \"hi\"\\"},
      {YamlNode::String("'q' \"hi\"\n"), "\"'q' \\\"hi\\\"\\n\""},
      {YamlNode::String("tab\there"), "\"tab\\there\""},
      {YamlNode::String(std::string("nul\0", 4)), "\"nul\\0\""},
      {YamlNode::String("\x1b"), "\"\\x1B\""},
      {YamlNode::String("h\xc3\xa9llo"), "h\xc3\xa9llo"},
      {YamlNode::String("sep\xe2\x80\xa8"), "\"sep\\L\""},
      {YamlNode::String("bad\xff"), "\"bad\\xFF\""},
      {YamlNode::Plain("12"), "12"},
      {YamlNode::Plain("true"), "true"},
      {YamlNode::Plain(""), "null"},
      {YamlNode::Null(), "null"},
      {YamlNode::Bool(false), "false"},
      {YamlNode::Int(-42), "-42"},
      {YamlNode::Uint(18446744073709551615ULL), "18446744073709551615"},
      {YamlNode::Float(1e6), "1e+06"},
      {YamlNode::Float(2), "2.0"},
      {YamlNode::Float(0.1), "0.1"},
      {YamlNode::Float(-INFINITY), "-.inf"},
      {YamlNode::Float(NAN), ".nan"},
      {YamlNode::Tagged("tag:yaml.org,2002:binary", "aGk="), "!!binary aGk="},
      {YamlNode::Tagged("!secret", "ENC[x]"), "!secret \"ENC[x]\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EmitSortedYaml(c.node), c.want + "\n") << "text " << c.node.scalar();
  }
}

// Builds the tree in code, so that types are set by the factories and not by a first parse, and
// then looks at the types after reading back as well as at the bytes.
TEST(YamlEmitTest, OutputReadsBackToTheSameTree) {
  YamlNode root = YamlNode::Map();
  root.Set("texts", YamlNode::Sequence({YamlNode::String("true"), YamlNode::String("007"), YamlNode::String(""),
                                        YamlNode::String("a: b"), YamlNode::String("multi\nline"),
                                        YamlNode::String("null")}));
  root.Set("typed", YamlNode::Sequence({YamlNode::Bool(true), YamlNode::Int(7), YamlNode::Float(0.25),
                                        YamlNode::Null(), YamlNode::Float(3)}));
  YamlNode nested = YamlNode::Map();
  nested.Set("k", YamlNode::Sequence({YamlNode::Map(), YamlNode::Sequence()}));
  // A sequence as key goes through the Set overload that takes a node, since the text overload can
  // make scalar keys only.
  nested.Set(YamlNode::Sequence({YamlNode::String("x"), YamlNode::Int(1)}), YamlNode::String("complex key"));
  root.Set("nested", nested);

  const std::string once = EmitSortedYaml(root);
  auto back = ParseYaml(once, {.strict = true});
  ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << once;
  // Equal bytes on the second write show that nothing was lost or changed between writing and
  // reading.
  EXPECT_EQ(EmitSortedYaml(*back), once);

  const YamlNode* texts = back->Find("texts");
  ASSERT_NE(texts, nullptr);
  // Each of these texts must return as a text. Without quotes "007" would come back as an integer,
  // "true" as a boolean, and the empty text as null.
  for (const auto& t : texts->items()) {
    EXPECT_EQ(ResolveYamlScalar(t).type, YamlScalar::Type::String) << t.scalar();
  }
  EXPECT_EQ(texts->items()[4].scalar(), "multi\nline");
  const YamlNode* typed = back->Find("typed");
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(ResolveYamlScalar(typed->items()[0]).type, YamlScalar::Type::Bool);
  EXPECT_EQ(ResolveYamlScalar(typed->items()[1]).type, YamlScalar::Type::Int);
  EXPECT_EQ(ResolveYamlScalar(typed->items()[2]).type, YamlScalar::Type::Float);
  EXPECT_TRUE(typed->items()[3].IsNull());
  // Float(3) keeps its type because it is written with a fraction; a bare 3 would resolve to Int
  // here.
  EXPECT_EQ(ResolveYamlScalar(typed->items()[4]).type, YamlScalar::Type::Float);
}

// Both nodes start as null and take their kind from the first call: Set turns one into a map and
// Append the other into a sequence. The second Set finds the equal key and replaces its value, so
// the size stays 1.
TEST(YamlNodeTest, SetReplacesAndAppendBuilds) {
  YamlNode m;
  m.Set("a", YamlNode::Int(1));
  m.Set("a", YamlNode::Int(2));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.Find("a")->scalar(), "2");
  YamlNode s;
  s.Append(YamlNode::String("x"));
  EXPECT_TRUE(s.IsSequence());
  EXPECT_EQ(EmitSortedYaml(s), "- x\n");
  EXPECT_EQ(EmitSortedYaml(YamlNode::Map()), "{}\n");
}

// What the emitter writes reads back as the tree it was given, for texts
// with characters that have special forms in YAML, odd tags and keys, and
// streams in other encodings.
TEST(YamlEmitTest, WritesWhatReadsBackTheSame) {
  struct Case {
    std::string name;
    std::string document;
    std::string value;  // the bytes of "a" once read
  };
  // U+0085 is the two bytes C2 85 in UTF-8. The escaped and the raw form must both end as these
  // bytes: the escape has to be widened from a single byte, while the raw form must not be encoded
  // a second time.
  const std::string nel = "x\xc2\x85y";
  // The wide encodings contain NUL bytes, so their lengths are given: 4 bytes of mark plus 5
  // characters of 4 bytes make 24, and 2 plus 5 times 2 make 12. The UTF-32 little-endian mark
  // begins with the two bytes of the UTF-16 one, so the longer mark has to be recognised first.
  const Case cases[] = {
      {"escaped next-line", "a: \"x\\Ny\"\n", nel},
      {"raw next-line", "a: \"x\xc2\x85y\"\n", nel},
      {"escaped no-break space", "a: \"x\\_y\"\n", "x\xc2\xa0y"},
      {"separators", "a: \"\\L\\P\"\n", "\xe2\x80\xa8\xe2\x80\xa9"},
      {"control", "a: \"\\x01\\x7f\\t\"\n", "\x01\x7f\t"},
      {"bare tag", "a: ! x\n", "x"},
      {"bare tag at the end", "b: !local x\na: !", ""},
      {"escapes under a local tag", "a: !t \"x\\Ny\"\n", nel},
      {"utf-32le", std::string("\xff\xfe\0\0a\0\0\0:\0\0\0 \0\0\0x\0\0\0\n\0\0\0", 24), "x"},
      {"utf-32be", std::string("\0\0\xfe\xff\0\0\0a\0\0\0:\0\0\0 \0\0\0x\0\0\0\n", 24), "x"},
      {"utf-16le",
       std::string("\xff\xfe"
                   "a\0:\0 \0x\0\n\0",
                   12),
       "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ParseYaml(c.document);
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    ASSERT_NE(doc->Find("a"), nullptr);
    // The value is checked after the first read and again after the round trip, so a mistake of
    // the reader is told apart from one of the writer.
    EXPECT_EQ(doc->Find("a")->scalar(), c.value);
    const std::string written = EmitSortedYaml(*doc);
    auto back = ParseYaml(written);
    ASSERT_TRUE(back.has_value()) << written << back.error().message();
    ASSERT_NE(back->Find("a"), nullptr) << written;
    EXPECT_EQ(back->Find("a")->scalar(), c.value) << written;
    EXPECT_EQ(EmitSortedYaml(*back), written);
  }
}

// Keys that are collections, and texts that are not UTF-8, built in code.
TEST(YamlEmitTest, OddKeysAndBytesReadBackTheSame) {
  // Keys that are collections are written in flow form, where texts with
  // indicators must be quoted.
  for (const char* doc : {"? ? a\n: b\n", "? e ? : ba\n", "? [a: b, -1, \"x, y\", ~]\n: v\n"}) {
    // In the first text the key is itself a map: the inner "? a" gives a key without a value, and
    // the ":" at column 1 belongs to the outer map. In the last one, unquoted "x, y" would split
    // into two items.
    auto parsed = ParseYaml(doc);
    ASSERT_TRUE(parsed.has_value()) << doc << parsed.error().message();
    const std::string out = EmitSortedYaml(*parsed);
    auto again = ParseYaml(out);
    ASSERT_TRUE(again.has_value()) << doc << " -> " << out << again.error().message();
    EXPECT_EQ(EmitSortedYaml(*again), out) << doc;
  }
  // A key over a reader's look-ahead for the ":" (a flow collection of
  // 2,000 characters here) is written as an explicit key.
  // Inside a flow map (a key that is a map whose own key is long) too.
  std::string longKey = "? [" + std::string(2000, 'k') + ", x]\n: v\nport: 1\n? {? [" + std::string(1500, 'j') +
                        "]: 1}\n: w\n";
  // YAML limits a key without "? " to 1,024 characters, and both the 2,000 and the 1,500 character
  // keys exceed that, the second one inside a flow map.
  auto parsedLong = ParseYaml(longKey);
  ASSERT_TRUE(parsedLong.has_value()) << parsedLong.error().message();
  const std::string longOut = EmitSortedYaml(*parsedLong);
  // The sequence key comes first in the output because "[" sorts before both "p" and "{".
  EXPECT_TRUE(longOut.starts_with("? [")) << longOut.substr(0, 40);
  auto longBack = ParseYaml(longOut);
  ASSERT_TRUE(longBack.has_value()) << longBack.error().message();
  EXPECT_EQ(EmitSortedYaml(*longBack), longOut);

  // Keys nested in keys, 64 deep: each level's key is written once (twice
  // a level would be 2^64 writes).
  std::string nested;
  // Each "? " opens a map whose key is the next map, so the innermost "x" sits under 64 levels of
  // keys.
  for (int i = 0; i < 64; ++i) nested += "? ";
  nested += "x\n";
  auto parsedNested = ParseYaml(nested);
  ASSERT_TRUE(parsedNested.has_value()) << parsedNested.error().message();
  const std::string nestedOut = EmitSortedYaml(*parsedNested);
  auto nestedBack = ParseYaml(nestedOut);
  ASSERT_TRUE(nestedBack.has_value()) << nestedBack.error().message();
  EXPECT_EQ(EmitSortedYaml(*nestedBack), nestedOut);

  auto complexKey = ParseYaml("? ? a\n: b\n");
  ASSERT_TRUE(complexKey.has_value());
  const std::string written = EmitSortedYaml(*complexKey);

  // No YAML stream carries bytes that are not UTF-8: a document to be read
  // again is refused, whether they are in a value, a key or a tag.
  struct Bad {
    std::string name;
    YamlNode node;
  };
  YamlNode inValue = YamlNode::Map();
  // The byte FF never occurs in UTF-8, and C3 announces a second byte that "y" cannot be.
  inValue.Set("bytes", YamlNode::String("x\xff\xc3y"));
  YamlNode inKey = YamlNode::Map();
  inKey.Set(YamlNode::String("k\xfe"), YamlNode::Int(1));
  // The byte 80 can just continue a character, not start one. The tagged item sits inside a
  // sequence, so the check has to descend into children and look at tags as well as texts.
  YamlNode inList = YamlNode::Sequence({YamlNode::Tagged("!t\x80", "v")});
  for (const Bad& b : {Bad{"value", inValue}, Bad{"key", inKey}, Bad{"tag", inList}}) {
    auto out = EmitYamlDocument(b.node);
    ASSERT_FALSE(out.has_value()) << b.name << ": " << *out;
    EXPECT_THAT(out.error().message(), ::testing::HasSubstr("it is not valid UTF-8")) << b.name;
  }
  auto fine = EmitYamlDocument(*complexKey);
  ASSERT_TRUE(fine.has_value());
  // For valid text the checked writer gives the same bytes as the digest writer; the two differ in
  // whether they refuse invalid bytes or escape them.
  EXPECT_EQ(*fine, written);
}

}  // namespace
}  // namespace kelvane::util
