#include "pkg/trace/obfuscate/sql_tokenizer.h"

#include <utf8proc.h>

#include <array>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pkg/trace/features/features.h"
#include "pkg/trace/obfuscate/sql_impl.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/utf8.h"

namespace kelvane::obfuscate {
namespace {

constexpr std::array<std::string_view, 34> kKindNames = {
    "LexError",
    "ID",
    "Limit",
    "Null",
    "String",
    "DoubleQuotedString",
    "DollarQuotedString",
    "DollarQuotedFunc",
    "Number",
    "BooleanLiteral",
    "ValueArg",
    "ListArg",
    "Comment",
    "Variable",
    "Savepoint",
    "PreparedStatement",
    "EscapeSequence",
    "NullSafeEqual",
    "LE",
    "GE",
    "NE",
    "NOT",
    "As",
    "From",
    "Update",
    "Insert",
    "Into",
    "Join",
    "TableName",
    "ColonCast",
    "FilteredGroupable",
    "FilteredGroupableParenthesis",
    "Filtered",
    "FilteredBracketedIdentifier",
};

// The classes of the ASCII characters, for the scans that take a run of
// them at a time. Bytes from 0x80 and NUL are in no class: they take the
// character-by-character path.
enum : uint8_t {
  kBlankClass = 1,         // ASCII white space
  kIdentStartClass = 2,    // what begins an identifier
  kIdentClass = 4,         // what continues one
  kDigitClass = 8,         // 0-9
  kQuotedPlainClass = 16,  // copied as is inside quotes: no quote, "$" or backslash
  kSingleClass = 32,       // a token by itself whatever follows
  kQuoteClass = 64         // the quotes of strings and identifiers
};

constexpr std::array<uint8_t, 256> kCharClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 1; c < 0x80; c++) {
    uint8_t k = 0;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (c == ' ' || (c >= '\t' && c <= '\r')) k |= kBlankClass;
    if (letter || c == '_' || c == '@') k |= kIdentStartClass;
    if (letter || digit || c == '_' || c == '@' || c == '#' || c == '.' || c == '*') k |= kIdentClass;
    if (digit) k |= kDigitClass;
    if (c != '\'' && c != '"' && c != '`' && c != '$' && c != '\\') k |= kQuotedPlainClass;
    if (std::string_view("&()*+,;=?[]^|").find(static_cast<char>(c)) != std::string_view::npos) k |= kSingleClass;
    if (c == '\'' || c == '"' || c == '`') k |= kQuoteClass;
    t[c] = k;
  }
  return t;
}();

inline uint8_t ClassOf(uint32_t c) { return c < 0x80 ? kCharClass[c] : 0; }

#if defined(__SSE2__)
// One bit for each of the 16 bytes at p that is of the class.
template <uint8_t kClass>
[[gnu::always_inline]] inline uint32_t ClassBits(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  auto eq = [v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  // Signed comparisons: bytes from 0x80 are negative, below every bound.
  auto in = [](__m128i x, char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(hi + 1))));
  };
  if constexpr (kClass == kBlankClass) {
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(eq(' '), in(v, '\t', '\r'))));
  } else if constexpr (kClass == kDigitClass) {
    return static_cast<uint32_t>(_mm_movemask_epi8(in(v, '0', '9')));
  } else if constexpr (kClass == kIdentClass) {
    const __m128i alpha = in(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
    const __m128i other =
        _mm_or_si128(_mm_or_si128(eq('_'), eq('@')), _mm_or_si128(eq('#'), _mm_or_si128(eq('.'), eq('*'))));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(alpha, in(v, '0', '9')), other)));
  } else {
    static_assert(kClass == kQuotedPlainClass);
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_or_si128(eq('\''), eq('"')), _mm_or_si128(eq('`'), eq('$'))),
                                      _mm_or_si128(eq('\\'), eq('\0')));
    // A byte from 0x80 has its top bit set: movemask takes it too.
    return ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(stop, v))) & 0xFFFF;
  }
}
#endif

// The length of the run of bytes of the class at p. The tokenizer's text
// is followed by NUL padding, in no class, which ends every run.
template <uint8_t kClass>
[[gnu::always_inline]] inline size_t RunLength(const char* p) {
#if defined(__SSE2__)
  for (size_t i = 0;; i += 16) {
    const uint32_t stop = ~ClassBits<kClass>(p + i) & 0xFFFF;
    if (stop != 0) return i + static_cast<size_t>(std::countr_zero(stop));
  }
#else
  size_t i = 0;
  while ((kCharClass[static_cast<unsigned char>(p[i])] & kClass) != 0) i++;
  return i;
#endif
}

bool IsWhitespace(uint32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      break;
  }
  if (c <= 0xFF || c >= kEndOfInput) return false;
  // Above Latin-1, the characters with the White_Space property.
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool IsUnicodeLetter(uint32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c >= kEndOfInput) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

inline bool IsLeadingLetter(uint32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '@';
  return IsUnicodeLetter(c);
}
bool IsLetter(uint32_t c) { return c == '#' || IsLeadingLetter(c); }
bool IsDigit(uint32_t c) { return c >= '0' && c <= '9'; }

int DigitVal(uint32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return 16;
}

bool IsValidCharAfterOperator(uint32_t c) {
  return c == '(' || c == '`' || c == '\'' || c == '"' || c == '+' || c == '-' || IsWhitespace(c) || IsLetter(c) ||
         IsDigit(c);
}

// The keyword kind of an upper-cased identifier, or kID.
TokenKind KeywordKind(std::string_view up) {
  switch (up.size()) {
    case 2:
      if (up == "AS") return kAs;
      break;
    case 4:
      if (up == "NULL") return kNull;
      if (up == "TRUE") return kBooleanLiteral;
      if (up == "FROM") return kFrom;
      if (up == "INTO") return kInto;
      if (up == "JOIN") return kJoin;
      break;
    case 5:
      if (up == "FALSE") return kBooleanLiteral;
      if (up == "LIMIT") return kLimit;
      break;
    case 6:
      if (up == "UPDATE") return kUpdate;
      if (up == "INSERT") return kInsert;
      break;
    case 9:
      if (up == "SAVEPOINT") return kSavepoint;
      break;
    default:
      break;
  }
  return kID;
}

// The longest keyword; a longer identifier is never one, whatever its case.
constexpr size_t kLongestKeyword = 9;

// The n bytes at p as a number, the first byte lowest (as Word builds it).
static_assert(std::endian::native == std::endian::little);
inline uint64_t Load(const char* p, size_t n) {
  uint64_t v = 0;
  std::memcpy(&v, p, n);
  return v;
}
constexpr uint64_t Word(std::string_view lower) {
  uint64_t v = 0;
  for (size_t i = 0; i < lower.size(); i++) v |= static_cast<uint64_t>(static_cast<unsigned char>(lower[i])) << (8 * i);
  return v;
}
constexpr uint64_t kCaseBits = 0x2020202020202020ULL;

// KeywordKind of an ASCII text in any case: the keywords are letters only,
// so setting each byte's 0x20 bit matches both cases of a letter and no
// other byte.
[[gnu::always_inline]] inline TokenKind AsciiKeywordKind(std::string_view text) {
  const char* p = text.data();
  switch (text.size()) {
    case 2:
      if ((Load(p, 2) | 0x2020) == Word("as")) return kAs;
      break;
    case 4: {
      const uint64_t v = Load(p, 4) | 0x20202020;
      if (v == Word("null")) return kNull;
      if (v == Word("true")) return kBooleanLiteral;
      if (v == Word("from")) return kFrom;
      if (v == Word("into")) return kInto;
      if (v == Word("join")) return kJoin;
      break;
    }
    case 5: {
      const uint64_t v = Load(p, 5) | 0x2020202020ULL;
      if (v == Word("false")) return kBooleanLiteral;
      if (v == Word("limit")) return kLimit;
      break;
    }
    case 6: {
      const uint64_t v = Load(p, 6) | 0x202020202020ULL;
      if (v == Word("update")) return kUpdate;
      if (v == Word("insert")) return kInsert;
      break;
    }
    case 9:
      if ((Load(p, 8) | kCaseBits) == Word("savepoin") && (p[8] | 0x20) == 't') return kSavepoint;
      break;
    default:
      break;
  }
  return kID;
}

TokenKind IdentifierKind(std::string_view text, bool ascii) {
  if (ascii) return AsciiKeywordKind(text);
  // Unicode upper-casing may map a non-ASCII letter to an ASCII one (and
  // shorten the text), so the keywords are looked up in its upper case.
  std::string up;
  up.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t r;
    i += util::DecodeRune(text, i, &r);
    util::AppendRune(up, static_cast<uint32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r))));
    if (up.size() > 4 * kLongestKeyword) return kID;
  }
  return KeywordKind(up);
}

// A rune as %c writes it: runes outside Unicode as U+FFFD.
std::string RuneText(uint32_t c) {
  std::string s;
  util::AppendRune(s, c >= kEndOfInput ? util::kRuneError : c);
  return s;
}

}  // namespace

bool IsLetterRune(uint32_t c) { return IsUnicodeLetter(c); }

std::string_view TokenKindString(TokenKind kind) {
  if (kind >= kLexError && kind <= kFilteredBracketedIdentifier) return kKindNames[kind - kLexError];
  return "<unknown>";
}

SQLTokenizer::SQLTokenizer(std::string_view sql, bool literalEscapes)
    : size_(sql.size()), literalEscapes_(literalEscapes) {
  // Most texts fit the tokenizer's own buffer: no allocation.
  if (sql.size() + kPadding <= inline_.size()) {
    data_ = inline_.data();
  } else {
    heap_ = std::make_unique_for_overwrite<char[]>(sql.size() + kPadding);
    data_ = heap_.get();
  }
  if (!sql.empty()) std::memcpy(data_, sql.data(), sql.size());
  std::memset(data_ + sql.size(), 0, kPadding);
}

template <class... A>
void SQLTokenizer::SetErr(const char* format, const A&... args) {
  if (err_) return;
  err_ = util::Sprintf("at position %d: %v", pos_, util::Sprintf(format, args...));
}

std::string_view SQLTokenizer::Own(std::string text) { return owned_.emplace_back(std::move(text)); }

void SQLTokenizer::AdvanceSlow() {
  const size_t at = start_ + off_;
  if (at >= size_) {
    pos_++;
    lastChar_ = kEndOfInput;
    lastWidth_ = 0;
    return;
  }
  const auto first = static_cast<unsigned char>(data_[at]);
  if (first < 0x80) {
    if (lastChar_ != 0 || pos_ > 0) pos_++;
    off_++;
    lastChar_ = first;
    lastWidth_ = 1;
    return;
  }
  uint32_t r;
  const size_t width = util::DecodeRune(std::string_view(data_, size_), at, &r);
  if (r == util::kRuneError && width == 1) {
    pos_++;
    lastChar_ = kEndOfInput;
    lastWidth_ = 0;
    SetErr("invalid UTF-8 encoding beginning with 0x%x", static_cast<unsigned>(static_cast<unsigned char>(data_[at])));
    return;
  }
  if (lastChar_ != 0 || pos_ > 0) pos_ += static_cast<int64_t>(width);
  off_ += width;
  lastChar_ = r;
  lastWidth_ = static_cast<uint32_t>(width);
}

void SQLTokenizer::SkipClass(uint8_t mask) {
  if ((ClassOf(lastChar_) & mask) == 0) return;
  // lastChar_ is a non-NUL ASCII character, so each byte of the run moves
  // the position by one, as Advance does; the byte after it is read by
  // Advance itself.
  const char* base = data_;
  const size_t at = start_ + off_;
  size_t q = at;
  // The padding (NUL) ends the run.
  while ((kCharClass[static_cast<unsigned char>(base[q])] & mask) != 0) q++;
  off_ += q - at;
  pos_ += static_cast<int64_t>(q - at);
  Advance();
}

std::string_view SQLTokenizer::Bytes() {
  const size_t end = off_ - lastWidth_;
  std::string_view text(data_ + start_, end);
  start_ += end;
  off_ = lastWidth_;
  return text;
}

void SQLTokenizer::SkipBlank() {
  SkipClass(kBlankClass);
  while (IsWhitespace(lastChar_)) {
    Advance();
    SkipClass(kBlankClass);
  }
  (void)Bytes();
}

// Two characters read: the second one taken, the token's text fixed.
[[gnu::always_inline]] inline Token SQLTokenizer::Operator(uint32_t kind, std::string_view text) {
  Advance();
  return {kind, text};
}

[[gnu::always_inline]] inline Token SQLTokenizer::ScanBang(uint32_t n) {
  if (n == '=') return Operator(kNE, "!=");
  if (n == '~') {
    Advance();
    if (lastChar_ == '*') return Operator(kNE, "!~*");
    return {kNE, "!~"};
  }
  if (IsValidCharAfterOperator(n)) return {kNOT, "!"};
  SetErr("unexpected char \"%s\" (%d) after \"!\"", RuneText(n), n);
  return {kLexError, Bytes()};
}

// '-', '/' and '.': comments, negative numbers and fractions, or the sign
// alone.
[[gnu::always_inline]] inline Token SQLTokenizer::ScanAfterSign(uint32_t c, uint32_t n) {
  if (c == '.') {
    if (IsDigit(n)) return ScanNumberWithDot();
    return {c, Bytes()};
  }
  if (c == '-' && n == '-') {
    Advance();
    return ScanCommentType1();
  }
  if (c == '-' && IsDigit(n)) {
    Advance();
    return ScanNumberAfterLeadingDigit();
  }
  if (c == '/' && n == '*') {
    Advance();
    return ScanCommentType2();
  }
  if (c == '/' && n == '/') {
    Advance();
    return ScanCommentType1();
  }
  return {c, Bytes()};
}

[[gnu::always_inline]] inline Token SQLTokenizer::ScanComparison(uint32_t c, uint32_t n) {
  if (c == '>') {
    if (n == '=') return Operator(kGE, ">=");
    return {c, Bytes()};
  }
  if (n == '=') {
    Advance();
    if (lastChar_ == '>') return Operator(kNullSafeEqual, "<=>");
    return {kLE, "<="};
  }
  if (n == '>') return Operator(kNE, "<>");
  return {c, Bytes()};
}

// Braces: counted inside an escape sequence or at the start, else '{'
// opens one.
[[gnu::always_inline]] inline Token SQLTokenizer::ScanCurly(uint32_t c) {
  if (c == '{') {
    if (pos_ == 1 || curlys_ > 0) {
      curlys_++;
      return {c, Bytes()};
    }
    return ScanEscapeSequence();
  }
  if (curlys_ == 0) {
    SetErr("unexpected byte %d", c);
    return {kLexError, Bytes()};
  }
  curlys_--;
  return {c, Bytes()};
}

// The token that `c` opens, `n` the character after it.
[[gnu::always_inline]] inline Token SQLTokenizer::ScanPunctuation(uint32_t c, uint32_t n) {
  switch (c) {
    case '&':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '?':
    case '[':
    case ']':
    case '^':
    case '|':
      return {c, Bytes()};
    case '!':
      return ScanBang(n);
    case '"':
      return ScanString('"', kDoubleQuotedString);
    case '\'':
      return ScanString('\'', kString);
    case '`':
      return ScanString('`', kID);
    case '#':
      return ScanCommentType1();
    case '$':
      if (IsDigit(n)) return ScanPreparedStatement();
      return ScanDollarQuotedString();
    case '%':
      if (n == '(') return ScanVariableIdentifier();
      if (IsLetter(n)) return ScanFormatParameter();
      return {c, Bytes()};
    case '-':
    case '/':
    case '.':
      return ScanAfterSign(c, n);
    case ':':
      if (n == ':') return Operator(kColonCast, "::");
      if (IsWhitespace(n) || n == '=') return {c, Bytes()};
      return ScanBindVar();
    case '~':
      if (n == '*') return Operator('~', "~*");
      return {c, Bytes()};
    case '<':
    case '>':
      return ScanComparison(c, n);
    case '{':
    case '}':
      return ScanCurly(c);
    case kEndOfInput:
      return {err_ ? kLexError : kEndOfInput, {}};
    default:
      SetErr("unexpected byte %d", c);
      return {kLexError, Bytes()};
  }
}

Token SQLTokenizer::ScanToken() {
  SkipBlank();
  const uint32_t c = lastChar_;
  const uint8_t cls = ClassOf(c);
  if ((cls & kIdentStartClass) != 0 || (c >= 0x80 && IsLeadingLetter(c))) return ScanIdentifier();
  if ((cls & kDigitClass) != 0) return ScanNumberFromStart();
  Advance();
  const uint32_t n = lastChar_;
  if (n == kEndOfInput && err_) return {kLexError, {}};
  return ScanPunctuation(c, n);
}

// The token [c, j) read by Next: the state the character scan leaves,
// the character at j (ASCII, or the end) read.
[[gnu::always_inline]] inline void SQLTokenizer::FinishAt(size_t c, size_t j) {
  pos_ += static_cast<int64_t>(j - c);
  if (j < size_) {
    start_ = j;
    off_ = 1;
    lastChar_ = static_cast<unsigned char>(data_[j]);
  } else {
    start_ = size_;
    off_ = 0;
    lastChar_ = kEndOfInput;
    lastWidth_ = 0;
  }
}

std::string_view SQLTokenizer::Next(TokenKind& kind) {
  if (lastChar_ == 0) Advance();
  // The usual tokens of ASCII text are read here straight from the bytes,
  // with the state left as the character-by-character scan leaves it; any
  // other case (and the end) goes to ScanToken from where this started.
  // The text's padding (NUL) ends every run and is never taken for a
  // character past ASCII or a quote.
  if (lastWidth_ == 1 && !err_) {
    const char* b = data_;
    auto byte = [b](size_t i) { return static_cast<unsigned char>(b[i]); };
    size_t c = start_ + off_ - 1;  // lastChar_'s offset
    uint8_t cls = kCharClass[lastChar_];
    if ((cls & kBlankClass) != 0) {
      // Mostly one space: a predicted branch, not a scan, finds its end.
      const size_t j = (kCharClass[byte(c + 1)] & kBlankClass) == 0 ? c + 1 : c + 2 + RunLength<kBlankClass>(b + c + 2);
      if (j == size_ || byte(j) >= 0x80) goto general;
      pos_ += static_cast<int64_t>(j - c);
      start_ = j;
      off_ = 1;
      lastChar_ = byte(j);
      c = j;
      cls = kCharClass[lastChar_];
    }
    if ((cls & kIdentStartClass) != 0) {
      const size_t j = c + 1 + RunLength<kIdentClass>(b + c + 1);
      if (byte(j) >= 0x80) goto general;
      const std::string_view text(b + c, j - c);
      kind = AsciiKeywordKind(text);
      FinishAt(c, j);
      return text;
    }
    if ((cls & kSingleClass) != 0) {
      if (byte(c + 1) >= 0x80) goto general;
      kind = lastChar_;
      FinishAt(c, c + 1);
      return {b + c, 1};
    }
    if ((cls & kDigitClass) != 0) {
      // A decimal integer, or a lone 0 (not octal, hexadecimal, a fraction
      // or an exponent).
      const size_t j = lastChar_ == '0' ? c + 1 : c + 1 + RunLength<kDigitClass>(b + c + 1);
      if (byte(j) >= 0x80 || (kCharClass[byte(j)] & kDigitClass) != 0 || b[j] == '.' || b[j] == 'e' || b[j] == 'E' ||
          (lastChar_ == '0' && (b[j] == 'x' || b[j] == 'X'))) {
        goto general;
      }
      kind = kNumber;
      FinishAt(c, j);
      return {b + c, j - c};
    }
    if (lastChar_ == '$' && byte(c + 1) >= '1' && byte(c + 1) <= '9') {
      // A numbered parameter ("$1"), its number a decimal integer.
      const size_t j = c + 2 + RunLength<kDigitClass>(b + c + 2);
      if (byte(j) >= 0x80 || b[j] == '.' || b[j] == 'e' || b[j] == 'E') goto general;
      kind = kPreparedStatement;
      FinishAt(c, j);
      return {b + c, j - c};
    }
    if ((cls & kQuoteClass) != 0) {
      // A quoted text with no escape, doubled quote or byte past ASCII.
      const char q = static_cast<char>(lastChar_);
      const size_t len = RunLength<kQuotedPlainClass>(b + c + 1);
      const size_t j = c + 2 + len;  // past the closing quote
      if (b[j - 1] != q || byte(j) >= 0x80 || b[j] == q) goto general;
      kind = q == '\'' ? kString : q == '"' ? kDoubleQuotedString : kID;
      std::string_view content(b + c + 1, len);
      if (RunLength<kBlankClass>(content.data()) == len) content = q == '\'' ? "''" : q == '"' ? "\"\"" : "``";
      FinishAt(c, j);
      return content;
    }
  }
general:
  const Token t = ScanToken();
  kind = t.kind;
  return t.text;
}

Token SQLTokenizer::ScanIdentifier() {
  // The ASCII part of an identifier a run at a time; a letter past ASCII
  // one at a time.
  bool ascii = lastChar_ < 0x80;
  for (;;) {
    SkipClass(kIdentClass);
    if (lastChar_ < 0x80 || !IsLetter(lastChar_)) break;
    ascii = false;
    Advance();
  }
  const std::string_view text = Bytes();
  return {IdentifierKind(text, ascii), text};
}

void SQLTokenizer::ScanMantissa(int base) {
  if (base == 10) {
    SkipClass(kDigitClass);
    return;
  }
  while (DigitVal(lastChar_) < base) Advance();
}

Token SQLTokenizer::ScanNumberFromStart() { return ScanNumberAfterLeadingDigit(); }

// The number scan from lastChar_: the first digit, or for a negative number
// the character after its first digit (the sign and that digit are consumed,
// so the leading-zero rules look at the second digit).
Token SQLTokenizer::ScanNumberAfterLeadingDigit() {
  if (lastChar_ == '0') {
    Advance();
    if (lastChar_ == 'x' || lastChar_ == 'X') {
      Advance();
      ScanMantissa(16);
      return FinishNumber(2);
    }
    bool nonOctal = false;
    ScanMantissa(8);
    if (lastChar_ == '8' || lastChar_ == '9') {
      ScanMantissa(10);
      nonOctal = true;
    }
    if (lastChar_ == '.' || lastChar_ == 'e' || lastChar_ == 'E') return FinishNumber(0);
    if (nonOctal) return {kLexError, Bytes()};
    return FinishNumber(2);
  }
  ScanMantissa(10);
  return FinishNumber(0);
}

Token SQLTokenizer::ScanNumberWithDot() {
  ScanMantissa(10);
  return FinishNumber(1);
}

// The fraction (from 0), the exponent (from 1) and the token (from 2).
Token SQLTokenizer::FinishNumber(int from) {
  if (from <= 0 && lastChar_ == '.') {
    Advance();
    ScanMantissa(10);
  }
  if (from <= 1 && (lastChar_ == 'e' || lastChar_ == 'E')) {
    Advance();
    if (lastChar_ == '+' || lastChar_ == '-') Advance();
    ScanMantissa(10);
  }
  const std::string_view text = Bytes();
  if (text.empty()) return {kLexError, text};
  return {kNumber, text};
}

Token SQLTokenizer::ScanString(char32_t delim, TokenKind kind) {
  // The content is written over the token's own bytes: it never grows past
  // what was read, so the write position stays behind the read position.
  const size_t tokenStart = start_;
  size_t w = tokenStart;
  for (;;) {
    uint32_t ch = lastChar_;
    if ((ClassOf(ch) & kQuotedPlainClass) != 0) {
      // A run of plain ASCII characters: lastChar_ (the byte before the
      // read offset) and those after it, moved down as a block.
      char* base = data_;
      const size_t at = start_ + off_;
      const size_t q = at + RunLength<kQuotedPlainClass>(base + at);
      const size_t len = q - at + 1;
      if (w != at - 1) std::memmove(base + w, base + at - 1, len);
      w += len;
      off_ += q - at;
      pos_ += static_cast<int64_t>(q - at);
      Advance();
      continue;
    }
    Advance();
    if (ch == delim) {
      if (lastChar_ != delim) break;
      Advance();
    } else if (ch == '\\') {
      seenEscape_ = true;
      if (!literalEscapes_) {
        ch = lastChar_;
        Advance();
      }
    }
    if (ch == kEndOfInput) {
      SetErr("unexpected EOF in string");
      return {kLexError, Bytes()};
    }
    char enc[4];
    size_t len = 0;
    if (ch < 0x80) {
      enc[len++] = static_cast<char>(ch);
    } else {
      std::string tmp;
      util::AppendRune(tmp, ch);
      len = tmp.size();
      std::memcpy(enc, tmp.data(), len);
    }
    std::memcpy(data_ + w, enc, len);
    w += len;
  }
  (void)Bytes();
  const std::string_view content(data_ + tokenStart, w - tokenStart);
  bool blank = true;
  for (size_t i = 0; i < content.size() && blank;) {
    const auto b = static_cast<unsigned char>(content[i]);
    if (b < 0x80) {
      blank = (kCharClass[b] & kBlankClass) != 0;
      i++;
      continue;
    }
    uint32_t r;
    i += util::DecodeRune(content, i, &r);
    blank = IsWhitespace(r);
  }
  if (blank) {
    switch (delim) {
      case '\'':
        return {kind, "''"};
      case '"':
        return {kind, "\"\""};
      case '`':
        return {kind, "``"};
      default:
        return {kind, "$$"};
    }
  }
  return {kind, content};
}

Token SQLTokenizer::ScanDollarQuotedString() {
  const Token tag = ScanString('$', kString);
  if (tag.kind == kLexError) return tag;
  std::string delim = tag.text == "$$" ? std::string("$$") : "$" + std::string(tag.text) + "$";
  std::u32string delimRunes;
  for (size_t i = 0; i < delim.size();) {
    uint32_t r;
    i += util::DecodeRune(delim, i, &r);
    delimRunes += static_cast<char32_t>(r);
  }
  std::string content;
  size_t matched = 0;
  for (;;) {
    const uint32_t ch = lastChar_;
    Advance();
    if (ch == kEndOfInput) {
      SetErr("unexpected EOF in dollar-quoted string");
      return {kLexError, Bytes()};
    }
    if (ch == delimRunes[matched]) {
      if (++matched == delimRunes.size()) break;
      continue;
    }
    if (matched > 0) {
      for (size_t i = 0; i < matched; i++) util::AppendRune(content, delimRunes[i]);
      matched = 0;
    }
    util::AppendRune(content, ch);
  }
  (void)Bytes();
  if (delim == "$func$" && features::Has("dollar_quoted_func")) {
    SQLTokenizer body(content, literalEscapes_);
    auto obfuscated = AttemptObfuscation(body);
    if (obfuscated) return {kDollarQuotedFunc, Own("$func$" + obfuscated->Query + "$func$")};
  }
  return {kDollarQuotedString, Own(std::move(content))};
}

Token SQLTokenizer::ScanPreparedStatement() {
  const Token number = ScanNumberFromStart();
  if (number.kind == kLexError) {
    SetErr("invalid number");
    return {kLexError, number.text};
  }
  return {kPreparedStatement, number.text};
}

Token SQLTokenizer::ScanCommentType1() {
  while (lastChar_ != kEndOfInput) {
    const uint32_t ch = lastChar_;
    Advance();
    if (ch == '\n') break;
  }
  return {kComment, Bytes()};
}

Token SQLTokenizer::ScanCommentType2() {
  for (;;) {
    if (lastChar_ == kEndOfInput) {
      SetErr("unexpected EOF in comment");
      return {kLexError, Bytes()};
    }
    if (lastChar_ == '*') {
      Advance();
      if (lastChar_ == '/') {
        Advance();
        return {kComment, Bytes()};
      }
      continue;
    }
    Advance();
  }
}

Token SQLTokenizer::ScanEscapeSequence() {
  while (lastChar_ != '}' && lastChar_ != kEndOfInput) Advance();
  if (lastChar_ == kEndOfInput) {
    SetErr("unexpected EOF in escape sequence");
    return {kLexError, Bytes()};
  }
  Advance();
  return {kEscapeSequence, Bytes()};
}

Token SQLTokenizer::ScanBindVar() {
  if (!IsLetter(lastChar_)) {
    SetErr("bind variables should start with letters, got \"%s\" (%d)", RuneText(lastChar_), lastChar_);
    return {kLexError, Bytes()};
  }
  while (IsLetter(lastChar_) || IsDigit(lastChar_) || lastChar_ == '.') Advance();
  return {kValueArg, Bytes()};
}

Token SQLTokenizer::ScanVariableIdentifier() {
  while (lastChar_ != ')' && lastChar_ != kEndOfInput) Advance();
  Advance();
  if (!IsLetter(lastChar_)) {
    SetErr("invalid character after variable identifier: \"%s\" (%d)", RuneText(lastChar_), lastChar_);
    return {kLexError, Bytes()};
  }
  Advance();
  return {kVariable, Bytes()};
}

Token SQLTokenizer::ScanFormatParameter() {
  Advance();
  return {kVariable, Bytes()};
}

}  // namespace kelvane::obfuscate
