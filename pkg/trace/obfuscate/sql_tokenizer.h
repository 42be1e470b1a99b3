// The SQL lexer of the obfuscator: splits one SQL text into tokens (kind and
// text) for the SQL obfuscation pass. It knows no grammar; it accepts three
// quote characters, dollar-quoted strings, ":name" bind variables, "$1"
// parameters, "%s" and "%(name)s" parameters, "?" placeholders, brace escape
// blocks, line and block comments and the usual operators.
//
//   SQLTokenizer tok("SELECT * FROM t", /*literalEscapes=*/false);
//   for (;;) {
//     auto [kind, text] = tok.Scan();
//     if (kind == kEndOfInput || kind == kLexError) break;   // tok.Err() says why
//   }
//
// A tokenizer serves one text; token texts are views into its own copy of
// the text (quoted strings are unquoted in place) and stay valid while it
// lives. The copy of a text up to about 1 KB is kept in the object itself
// (which is that large: a local, as the obfuscator has it), a longer one
// on the heap.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvane::obfuscate {

// A token's kind: a single character's code point, one of the named kinds
// below, or kEndOfInput.
using TokenKind = uint32_t;

inline constexpr TokenKind kLexError = 57346;
inline constexpr TokenKind kID = 57347;
inline constexpr TokenKind kLimit = 57348;
inline constexpr TokenKind kNull = 57349;
inline constexpr TokenKind kString = 57350;
inline constexpr TokenKind kDoubleQuotedString = 57351;
inline constexpr TokenKind kDollarQuotedString = 57352;
inline constexpr TokenKind kDollarQuotedFunc = 57353;
inline constexpr TokenKind kNumber = 57354;
inline constexpr TokenKind kBooleanLiteral = 57355;
inline constexpr TokenKind kValueArg = 57356;
inline constexpr TokenKind kListArg = 57357;
inline constexpr TokenKind kComment = 57358;
inline constexpr TokenKind kVariable = 57359;
inline constexpr TokenKind kSavepoint = 57360;
inline constexpr TokenKind kPreparedStatement = 57361;
inline constexpr TokenKind kEscapeSequence = 57362;
inline constexpr TokenKind kNullSafeEqual = 57363;
inline constexpr TokenKind kLE = 57364;
inline constexpr TokenKind kGE = 57365;
inline constexpr TokenKind kNE = 57366;
inline constexpr TokenKind kNOT = 57367;
inline constexpr TokenKind kAs = 57368;
inline constexpr TokenKind kFrom = 57369;
inline constexpr TokenKind kUpdate = 57370;
inline constexpr TokenKind kInsert = 57371;
inline constexpr TokenKind kInto = 57372;
inline constexpr TokenKind kJoin = 57373;
inline constexpr TokenKind kTableName = 57374;
inline constexpr TokenKind kColonCast = 57375;
inline constexpr TokenKind kFilteredGroupable = 57376;
inline constexpr TokenKind kFilteredGroupableParenthesis = 57377;
inline constexpr TokenKind kFiltered = 57378;
inline constexpr TokenKind kFilteredBracketedIdentifier = 57379;
// The text is exhausted (the first value past the Unicode range).
inline constexpr TokenKind kEndOfInput = 0x110000;

// The name of a named kind ("ID", "LexError"); "<unknown>" for single
// characters and kEndOfInput.
std::string_view TokenKindString(TokenKind kind);

struct Token {
  TokenKind kind;
  std::string_view text;
};

class SQLTokenizer {
 public:
  SQLTokenizer(std::string_view sql, bool literalEscapes);
  SQLTokenizer(const SQLTokenizer&) = delete;
  SQLTokenizer& operator=(const SQLTokenizer&) = delete;

  // The next token; call until kEndOfInput or kLexError.
  Token Scan() {
    TokenKind kind;
    const std::string_view text = Next(kind);
    return {kind, text};
  }
  // Scan for a caller on the hot path: the text comes back in registers
  // and the kind through `kind` (a returned Token travels through memory,
  // and reading it back whole right after its fields were written stalls).
  [[nodiscard]] std::string_view Next(TokenKind& kind);

  // The first error met ("at position 8: unexpected byte 92"), if any.
  const std::optional<std::string>& Err() const { return err_; }
  // Whether a backslash was met inside quotes.
  bool SeenEscape() const { return seenEscape_; }
  // The position counter (the index of the current character for ASCII).
  int64_t Pos() const { return pos_; }
  size_t TextSize() const { return size_; }

 private:
  // One character further: the ASCII case inline, the rest (multi-byte
  // characters, invalid UTF-8, the end) out of line.
  void Advance() {
    const size_t at = start_ + off_;
    if (at < size_) {
      const auto first = static_cast<unsigned char>(data_[at]);
      if (first < 0x80) {
        if (lastChar_ != 0 || pos_ > 0) pos_++;
        off_++;
        lastChar_ = first;
        lastWidth_ = 1;
        return;
      }
    }
    AdvanceSlow();
  }
  void AdvanceSlow();
  // Advances while lastChar_ is an ASCII character of the classes `mask`
  // (the tokenizer's character table), a run at a time.
  void SkipClass(uint8_t mask);
  std::string_view Bytes();
  void SkipBlank();
  template <class... A>
  void SetErr(const char* format, const A&... args);

  void FinishAt(size_t c, size_t j);
  Token ScanToken();
  Token ScanPunctuation(uint32_t c, uint32_t n);
  Token Operator(uint32_t kind, std::string_view text);
  Token ScanBang(uint32_t n);
  Token ScanAfterSign(uint32_t c, uint32_t n);
  Token ScanComparison(uint32_t c, uint32_t n);
  Token ScanCurly(uint32_t c);
  Token ScanIdentifier();
  Token ScanNumberFromStart();
  Token ScanNumberAfterLeadingDigit();
  Token ScanNumberWithDot();
  Token FinishNumber(int from);
  void ScanMantissa(int base);
  Token ScanString(char32_t delim, TokenKind kind);
  Token ScanDollarQuotedString();
  Token ScanCommentType1();
  Token ScanCommentType2();
  Token ScanEscapeSequence();
  Token ScanBindVar();
  Token ScanVariableIdentifier();
  Token ScanFormatParameter();
  Token ScanPreparedStatement();
  std::string_view Own(std::string text);

  // The bytes read past a token's end at once (the scans of runs); the
  // copy of the text is followed by as many NUL bytes.
  static constexpr size_t kPadding = 16;

  // The tokenizer's copy of the text, then the padding: in inline_ when
  // it fits, else in heap_.
  char* data_;
  size_t size_;       // the text's size
  size_t start_ = 0;  // where the part not yet handed out begins
  size_t off_ = 0;    // read offset from start_, just past lastChar_
  int64_t pos_ = 0;
  uint32_t lastChar_ = 0;
  uint32_t lastWidth_ = 0;  // byte width of lastChar_ (0 at the end)
  uint32_t curlys_ = 0;
  bool literalEscapes_ = false;
  bool seenEscape_ = false;
  std::optional<std::string> err_;
  // Texts that are not views into data_; a list keeps them in place and,
  // unlike a deque, allocates nothing while empty (most queries need none).
  std::list<std::string> owned_;
  std::unique_ptr<char[]> heap_;
  std::array<char, 1024> inline_;
};

}  // namespace kelvane::obfuscate
