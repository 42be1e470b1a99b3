/*
 * Feeds short SQL texts to the tokenizer and compares the tokens and error text it returns with
 * written-out expectations. ScanAll turns one text into a plain list of kinds and texts plus an
 * error string, and two table tests loop over cases through it. The other tests drive the
 * tokenizer by hand, because they need more tokens than ScanAll allows or look at state other than
 * the tokens. In all of them a scan is over once kEndOfInput or kLexError comes back.
 */
#include "pkg/trace/obfuscate/sql_tokenizer.h"

#include <gtest/gtest.h>

#include <vector>

#include "pkg/trace/obfuscate/testutil_test.h"

namespace kelvane::obfuscate {
namespace {

// A token reduced to what the tests compare. It owns its text, so it can outlive the tokenizer
// that ScanAll creates and destroys.
struct Tok {
  TokenKind kind;
  std::string text;
  bool operator==(const Tok&) const = default;
};

// Lets a failed EXPECT_EQ print readable tokens. A kind without a name is printed as its number,
// so an opening parenthesis shows as {40 '('}.
std::ostream& operator<<(std::ostream& os, const Tok& t) {
  const auto name = TokenKindString(t.kind);
  if (name == "<unknown>") return os << "{" << t.kind << " '" << t.text << "'}";
  return os << "{" << name << " '" << t.text << "'}";
}

// The closing token, kEndOfInput or kLexError, is kept in toks, so an expected list must include
// it too.
struct Scanned {
  std::vector<Tok> toks;
  std::string err;
};

// With literalEscapes set, a backslash inside quotes is an ordinary character and does not protect
// the quote after it.
Scanned ScanAll(const std::string& sql, bool literalEscapes = false) {
  SQLTokenizer tok(sql, literalEscapes);
  Scanned s;
  // The bound keeps a scan that never ends from hanging the test: the list would stop at 1000
  // tokens without a closing one and fail the comparison.
  for (int i = 0; i < 1000; i++) {
    const Token t = tok.Scan();
    s.toks.push_back({t.kind, std::string(t.text)});
    if (t.kind == kEndOfInput || t.kind == kLexError) break;
  }
  // Err is read after the loop, when the closing token has been scanned. Without an error, err
  // stays empty, which is the default of TokCase::err.
  if (tok.Err()) s.err = *tok.Err();
  return s;
}

constexpr TokenKind kEOF = kEndOfInput;

// Pins the numeric values as well as the names, so inserting a kind in the middle of the numbering
// shows up here.
TEST(SQLTokenizerTest, KindNumbersAndNames) {
  EXPECT_EQ(kLexError, 57346u);
  EXPECT_EQ(kFilteredBracketedIdentifier, 57379u);
  // 1114112 is 0x110000, one past the largest Unicode code point, so it cannot clash with a token
  // whose kind is its own character. The same number appears in messages about a character missing
  // at the end, as for "a !".
  EXPECT_EQ(kEndOfInput, 1114112u);
  EXPECT_EQ(TokenKindString(kID), "ID");
  EXPECT_EQ(TokenKindString(kDollarQuotedFunc), "DollarQuotedFunc");
  EXPECT_EQ(TokenKindString(kFilteredBracketedIdentifier), "FilteredBracketedIdentifier");
  // One-character tokens use the character code as their kind and have no name, and neither has
  // the end marker. The printing operator above relies on this answer.
  EXPECT_EQ(TokenKindString('('), "<unknown>");
  EXPECT_EQ(TokenKindString(kEndOfInput), "<unknown>");
}

// One row of a table. The last three members have defaults, so a plain row gives only the text and
// its tokens. An empty err does not imply success: "08" and "0019" end in kLexError with no
// message.
struct TokCase {
  std::string sql;
  std::vector<Tok> want;
  std::string err = "";
  bool literalEscapes = false;
  std::string features = "";
};

// Short texts, a rule or two each, often in pairs that differ in one detail. "{call p(?)}" at the
// very start gives a plain '{' and separate tokens, while the same text after a blank is one
// kEscapeSequence. "08" is an error, but "08.5" and "-08" are numbers. "x-1" gives x and -1, while
// "a - b" keeps the minus apart.
TEST(SQLTokenizerTest, Tokens) {
  // Positions count bytes, not characters. The euro sign after "SELECT " takes bytes 8 to 10 and
  // is reported at 10, its last byte. Invalid UTF-8 is reported by the number of bytes before it:
  // 2 for "a \xff b". A quoted string cut off by the end is reported one past the length: with
  // literal escapes, the seven bytes 'it\'s' give the string it\, the name s and then a lone quote
  // that fails at 8.
  const std::vector<TokCase> cases = {
      {"SELECT * FROM t", {{kID, "SELECT"}, {'*', "*"}, {kFrom, "FROM"}, {kID, "t"}, {kEOF, ""}}},
      {"'it''s'", {{kString, "it's"}, {kEOF, ""}}},
      {R"('it\'s')", {{kString, "it's"}, {kEOF, ""}}},
      {R"('it\'s')",
       {{kString, "it\\"}, {kID, "s"}, {kLexError, "'"}},
       "at position 8: unexpected EOF in string",
       true},
      {"''", {{kString, "''"}, {kEOF, ""}}},
      {"'   '", {{kString, "''"}, {kEOF, ""}}},
      {"`order`", {{kID, "order"}, {kEOF, ""}}},
      {"``", {{kID, "``"}, {kEOF, ""}}},
      {"\"col\"", {{kDoubleQuotedString, "col"}, {kEOF, ""}}},
      {"$$abc$$", {{kDollarQuotedString, "abc"}, {kEOF, ""}}},
      {"$tag$a$b$tag$", {{kDollarQuotedString, "a$b"}, {kEOF, ""}}},
      {"$x$abc", {{kLexError, "abc"}}, "at position 7: unexpected EOF in dollar-quoted string"},
      {"$func$SELECT 1$func$", {{kDollarQuotedString, "SELECT 1"}, {kEOF, ""}}},
      {"$func$SELECT 1$func$",
       {{kDollarQuotedFunc, "$func$SELECT ?$func$"}, {kEOF, ""}},
       "",
       false,
       "dollar_quoted_func"},
      {"$func$SELECT '$func$", {{kDollarQuotedString, "SELECT '"}, {kEOF, ""}}, "", false, "dollar_quoted_func"},
      {"$1", {{kPreparedStatement, "$1"}, {kEOF, ""}}},
      {"$12", {{kPreparedStatement, "$12"}, {kEOF, ""}}},
      {"$08", {{kLexError, "$08"}}, "at position 3: invalid number"},
      {":name", {{kValueArg, ":name"}, {kEOF, ""}}},
      {":p.x1", {{kValueArg, ":p.x1"}, {kEOF, ""}}},
      {"::", {{kColonCast, "::"}, {kEOF, ""}}},
      {": x", {{':', ":"}, {kID, "x"}, {kEOF, ""}}},
      {":=", {{':', ":"}, {'=', "="}, {kEOF, ""}}},
      {":1", {{kLexError, ":"}}, "at position 1: bind variables should start with letters, got \"1\" (49)"},
      {"%s", {{kVariable, "%s"}, {kEOF, ""}}},
      {"%(name)s", {{kVariable, "%(name)s"}, {kEOF, ""}}},
      {"%(name)",
       {{kLexError, "%(name)"}},
       "at position 7: invalid character after variable identifier: \"\xEF\xBF\xBD\" (1114112)"},
      {"% 5", {{'%', "%"}, {kNumber, "5"}, {kEOF, ""}}},
      {"{call p(?)}",
       {{'{', "{"}, {kID, "call"}, {kID, "p"}, {'(', "("}, {'?', "?"}, {')', ")"}, {'}', "}"}, {kEOF, ""}}},
      {" {call p(?)}", {{kEscapeSequence, "{call p(?)}"}, {kEOF, ""}}},
      {"SELECT {fn NOW()}", {{kID, "SELECT"}, {kEscapeSequence, "{fn NOW()}"}, {kEOF, ""}}},
      {"SELECT {fn NOW()",
       {{kID, "SELECT"}, {kLexError, "{fn NOW()"}},
       "at position 16: unexpected EOF in escape sequence"},
      {"}", {{kLexError, "}"}}, "at position 1: unexpected byte 125"},
      {"a !b", {{kID, "a"}, {kNOT, "!"}, {kID, "b"}, {kEOF, ""}}},
      {"a !", {{kID, "a"}, {kLexError, "!"}}, "at position 3: unexpected char \"\xEF\xBF\xBD\" (1114112) after \"!\""},
      {"a !;", {{kID, "a"}, {kLexError, "!"}}, "at position 3: unexpected char \";\" (59) after \"!\""},
      {"a != b", {{kID, "a"}, {kNE, "!="}, {kID, "b"}, {kEOF, ""}}},
      {"a !~* b", {{kID, "a"}, {kNE, "!~*"}, {kID, "b"}, {kEOF, ""}}},
      {"a !~ b", {{kID, "a"}, {kNE, "!~"}, {kID, "b"}, {kEOF, ""}}},
      {"a <=> b <= c <> d >= e < f > g ~* h ~ i",
       {{kID, "a"},
        {kNullSafeEqual, "<=>"},
        {kID, "b"},
        {kLE, "<="},
        {kID, "c"},
        {kNE, "<>"},
        {kID, "d"},
        {kGE, ">="},
        {kID, "e"},
        {'<', "<"},
        {kID, "f"},
        {'>', ">"},
        {kID, "g"},
        {'~', "~*"},
        {kID, "h"},
        {'~', "~"},
        {kID, "i"},
        {kEOF, ""}}},
      {"SELECT 1 # note\nFROM t",
       {{kID, "SELECT"}, {kNumber, "1"}, {kComment, "# note\n"}, {kFrom, "FROM"}, {kID, "t"}, {kEOF, ""}}},
      {"a -- c\nb // d", {{kID, "a"}, {kComment, "-- c\n"}, {kID, "b"}, {kComment, "// d"}, {kEOF, ""}}},
      {"/* a */", {{kComment, "/* a */"}, {kEOF, ""}}},
      {"/* a", {{kLexError, "/* a"}}, "at position 4: unexpected EOF in comment"},
      {"42 3.14 .5 1e-3 1E+10 0x1F 007 0.8 08.5",
       {{kNumber, "42"},
        {kNumber, "3.14"},
        {kNumber, ".5"},
        {kNumber, "1e-3"},
        {kNumber, "1E+10"},
        {kNumber, "0x1F"},
        {kNumber, "007"},
        {kNumber, "0.8"},
        {kNumber, "08.5"},
        {kEOF, ""}}},
      {"08", {{kLexError, "08"}}},
      {"0019", {{kLexError, "0019"}}},
      {"-08", {{kNumber, "-08"}, {kEOF, ""}}},
      {"-0x1F", {{kNumber, "-0"}, {kID, "x1F"}, {kEOF, ""}}},
      {"x-1", {{kID, "x"}, {kNumber, "-1"}, {kEOF, ""}}},
      {"a - b", {{kID, "a"}, {'-', "-"}, {kID, "b"}, {kEOF, ""}}},
      {"0x1g", {{kNumber, "0x1"}, {kID, "g"}, {kEOF, ""}}},
      {"12abc", {{kNumber, "12"}, {kID, "abc"}, {kEOF, ""}}},
      {"a*2", {{kID, "a*2"}, {kEOF, ""}}},
      {"t.* a.b.c x#1 @var _tmp",
       {{kID, "t.*"}, {kID, "a.b.c"}, {kID, "x#1"}, {kID, "@var"}, {kID, "_tmp"}, {kEOF, ""}}},
      {"null True FALSE savepoint Limit as from update insert into join t.from",
       {{kNull, "null"},
        {kBooleanLiteral, "True"},
        {kBooleanLiteral, "FALSE"},
        {kSavepoint, "savepoint"},
        {kLimit, "Limit"},
        {kAs, "as"},
        {kFrom, "from"},
        {kUpdate, "update"},
        {kInsert, "insert"},
        {kInto, "into"},
        {kJoin, "join"},
        {kID, "t.from"},
        {kEOF, ""}}},
      {"SELECT \\x", {{kID, "SELECT"}, {kLexError, "\\"}}, "at position 8: unexpected byte 92"},
      {std::string("a\0b", 3), {{kID, "a"}, {kID, "b"}, {kEOF, ""}}},
      {std::string("a \0b", 4), {{kID, "a"}, {kLexError, std::string("\0", 1)}}, "at position 3: unexpected byte 0"},
      {"a \xff b", {{kID, "a"}, {kLexError, ""}}, "at position 2: invalid UTF-8 encoding beginning with 0xff"},
      {"x \xc3\xa9t\xc3\xa9 \xe2\x80\x83 y", {{kID, "x"}, {kID, "\xc3\xa9t\xc3\xa9"}, {kID, "y"}, {kEOF, ""}}},
      {"SELECT \xe2\x82\xac", {{kID, "SELECT"}, {kLexError, "\xe2\x82\xac"}}, "at position 10: unexpected byte 8364"},
      {"& ( ) , ; = ? [ ] ^ |",
       {{'&', "&"},
        {'(', "("},
        {')', ")"},
        {',', ","},
        {';', ";"},
        {'=', "="},
        {'?', "?"},
        {'[', "["},
        {']', "]"},
        {'^', "^"},
        {'|', "|"},
        {kEOF, ""}}},
  };
  for (const auto& c : cases) {
    // Must be set before ScanAll creates its tokenizer and live until the scan ends. It goes out
    // of scope with each iteration, so the switch that turns $func$SELECT 1$func$ into a
    // kDollarQuotedFunc does not reach the next row.
    ScopedFeatures f(c.features);
    const Scanned got = ScanAll(c.sql, c.literalEscapes);
    // The text is added to the message because all rows share this line, and the line number alone
    // would not tell which one failed.
    EXPECT_EQ(got.toks, c.want) << "sql: " << c.sql;
    EXPECT_EQ(got.err, c.err) << "sql: " << c.sql;
  }
}

// Runs of name, blank and quoted characters longer than the scanner's
// blocks, runs that stop at the end of the text or at a byte past ASCII,
// and error positions after them.
TEST(SQLTokenizerTest, LongRunsAndTheirEnds) {
  // 26 letters, 10 digits and 4 more characters make 40. The underscore and the dot belong to a
  // name as well, so the whole run must come back as one kID.
  const std::string name40 = "abcdefghijklmnopqrstuvwxyz0123456789_x.y";
  // 12 + 4 + 4 = 20 blanks, with tabs, a newline and a carriage return in the middle, so a run is
  // not made of one repeated byte. Between quotes it counts as blank-only text, which comes back
  // as just the pair of quotes.
  const std::string spaces20 = std::string(12, ' ') + "\t\t\n\r" + std::string(4, ' ');
  // Behind an opening quote this makes 31 bytes, so the unterminated row fails at position 32. Its
  // error text is 31 x's: 30 moved one place to the left, plus the last byte, which nothing has
  // overwritten.
  const std::string plain30(30, 'x');
  // The rows put the end of a run at different places: names of 16 and 17 letters, a two-byte
  // letter straight after a run, and a quote, doubled quote or backslash after 30 plain
  // characters. The last row checks the byte count after a long run: 40 + 1 + 2 + 1 + 1 = 45.
  const std::vector<TokCase> cases = {
      {name40, {{kID, name40}, {kEOF, ""}}},
      {name40 + "\xc3\xa9z " + name40, {{kID, name40 + "\xc3\xa9z"}, {kID, name40}, {kEOF, ""}}},
      {"abcdefghijklmnop", {{kID, "abcdefghijklmnop"}, {kEOF, ""}}},
      {"abcdefghijklmnopq,", {{kID, "abcdefghijklmnopq"}, {',', ","}, {kEOF, ""}}},
      {"SAVEPOINTx savepoinT", {{kID, "SAVEPOINTx"}, {kSavepoint, "savepoinT"}, {kEOF, ""}}},
      {"a" + spaces20 + "b" + spaces20, {{kID, "a"}, {kID, "b"}, {kEOF, ""}}},
      {"a" + spaces20 + "\xe2\x80\x83" + spaces20 + "b", {{kID, "a"}, {kID, "b"}, {kEOF, ""}}},
      {"'" + plain30 + "'", {{kString, plain30}, {kEOF, ""}}},
      {"'" + plain30 + "''y' z", {{kString, plain30 + "'y"}, {kID, "z"}, {kEOF, ""}}},
      {"'" + plain30 + "\\'y' z", {{kString, plain30 + "'y"}, {kID, "z"}, {kEOF, ""}}},
      {"'" + plain30 + "\"y' z", {{kString, plain30 + "\"y"}, {kID, "z"}, {kEOF, ""}}},
      {"'" + plain30 + "\xc3\xa9'", {{kString, plain30 + "\xc3\xa9"}, {kEOF, ""}}},
      {"'abc'\xc3\xa9", {{kString, "abc"}, {kID, "\xc3\xa9"}, {kEOF, ""}}},
      {"'" + spaces20 + "' \"" + spaces20 + "\" `" + spaces20 + "`",
       {{kString, "''"}, {kDoubleQuotedString, "\"\""}, {kID, "``"}, {kEOF, ""}}},
      // The unquoted part is written over the opening quote as it is read.
      {"'" + plain30, {{kLexError, plain30 + "x"}}, "at position 32: unexpected EOF in string"},
      {"12\xc3\xa9 345,6",
       {{kNumber, "12"}, {kID, "\xc3\xa9"}, {kNumber, "345"}, {',', ","}, {kNumber, "6"}, {kEOF, ""}}},
      {",\xc3\xa9", {{',', ","}, {kID, "\xc3\xa9"}, {kEOF, ""}}},
      {"$1.5 $2e3 $3x $45\xc3\xa9 0, 0)0x1 0.5 0\xc3\xa9",
       {{kPreparedStatement, "$1.5"},
        {kPreparedStatement, "$2e3"},
        {kPreparedStatement, "$3"},
        {kID, "x"},
        {kPreparedStatement, "$45"},
        {kID, "\xc3\xa9"},
        {kNumber, "0"},
        {',', ","},
        {kNumber, "0"},
        {')', ")"},
        {kNumber, "0x1"},
        {kNumber, "0.5"},
        {kNumber, "0"},
        {kID, "\xc3\xa9"},
        {kEOF, ""}}},
      {"(\xff", {{kLexError, ""}}, "at position 1: invalid UTF-8 encoding beginning with 0xff"},
      {"SELECT a, 'b' FROM t WHERE c = 12 \\",
       {{kID, "SELECT"},
        {kID, "a"},
        {',', ","},
        {kString, "b"},
        {kFrom, "FROM"},
        {kID, "t"},
        {kID, "WHERE"},
        {kID, "c"},
        {'=', "="},
        {kNumber, "12"},
        {kLexError, "\\"}},
       "at position 35: unexpected byte 92"},
      {name40 + " \xc3\xa9 }",
       {{kID, name40}, {kID, "\xc3\xa9"}, {kLexError, "}"}},
       "at position 45: unexpected byte 125"},
  };
  for (const auto& c : cases) {
    const Scanned got = ScanAll(c.sql, c.literalEscapes);
    EXPECT_EQ(got.toks, c.want) << "sql: " << c.sql;
    EXPECT_EQ(got.err, c.err) << "sql: " << c.sql;
  }
}

// A text longer than the tokenizer's own buffer is copied to the heap and
// read the same way.
TEST(SQLTokenizerTest, LongText) {
  // These 28 bytes hold no digits, so each kNumber counted below comes from the list.
  std::string sql = "SELECT a FROM t WHERE x IN (";
  // Appends 1 to 600: 1692 digits and 599 separators of two bytes. With the start and the three
  // closing bytes the text is 2921 bytes long.
  for (int i = 0; i < 600; i++) sql += (i > 0 ? ", " : "") + std::to_string(i + 1);
  // A closing brace with no opening one is an error, and here it is the very last byte. The
  // expected position is therefore the size of the text, which a lost or repeated byte would
  // change.
  sql += ") }";
  SQLTokenizer tok(sql, false);
  int numbers = 0;
  // Declared outside the loop because the checks below look at the token that ended it.
  Token t{};
  for (;;) {
    t = tok.Scan();
    if (t.kind == kEndOfInput || t.kind == kLexError) break;
    if (t.kind == kNumber) numbers++;
  }
  EXPECT_EQ(numbers, 600);
  EXPECT_EQ(t.kind, kLexError);
  // ASSERT stops the test here when there is no error, since the next line dereferences it.
  ASSERT_TRUE(tok.Err());
  EXPECT_EQ(*tok.Err(), "at position " + std::to_string(sql.size()) + ": unexpected byte 125");
}

// A backslash in a quoted text is remembered in both modes, though the tokens differ. Normally the
// text is the single string a'b. With literal escapes it is the string a\, the name b and an
// unterminated quote, so the loop has to accept kLexError as an end too.
TEST(SQLTokenizerTest, SeenEscapeInBothModes) {
  for (bool literal : {false, true}) {
    SQLTokenizer tok(R"('a\'b')", literal);
    while (true) {
      auto t = tok.Scan();
      if (t.kind == kEndOfInput || t.kind == kLexError) break;
    }
    EXPECT_TRUE(tok.SeenEscape()) << literal;
  }
  // One Scan reads the whole string, and a text without a backslash must leave the flag unset.
  SQLTokenizer plain("'ab'", false);
  (void)plain.Scan();
  EXPECT_FALSE(plain.SeenEscape());
}

// Hostile texts end with a clear result, never a crash (run under ASan).
TEST(SQLTokenizerTest, HostileInputsEnd) {
  // Mostly openings without an end, cut-off UTF-8 sequences and long runs of one character. The
  // entry of zero bytes passes its length, because a string built from a plain literal would stop
  // at the first of them.
  const std::vector<std::string> inputs = {
      "'unterminated",
      "\"unterminated",
      "`unterminated",
      "/* never closed",
      "$tag$ never closed",
      "$$",
      "$",
      "{ never closed",
      "'\\",
      std::string(1000, '\\'),
      std::string("\0\0\0", 3),
      "\xc3",
      "\xe2\x82",
      "'\xff'",
      std::string(5000, '{'),
      std::string(5000, '}'),
      "%(",
      ":",
      "!",
      std::string(10000, '('),
      "--",
      "#",
  };
  for (const auto& in : inputs) {
    // Both modes are tried because a backslash before the end or before a quote takes a different
    // path in each.
    for (bool literal : {false, true}) {
      SQLTokenizer tok(in, literal);
      int n = 0;
      for (;; n++) {
        // The bound lies well above the longest token list, about 10000 for the run of
        // parentheses, which is also why ScanAll with its limit of 1000 is not used. A scan that
        // stops advancing fails here instead of looping for ever.
        ASSERT_LT(n, 20000) << in;
        auto t = tok.Scan();
        if (t.kind == kEndOfInput || t.kind == kLexError) break;
      }
    }
  }
}

}  // namespace
}  // namespace kelvane::obfuscate
