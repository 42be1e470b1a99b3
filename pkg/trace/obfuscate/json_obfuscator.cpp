#include "pkg/trace/obfuscate/json_obfuscator.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/utf8.h"

namespace kelvane::obfuscate {
namespace {

// What one byte was to the scanner.
enum class Op : uint8_t {
  Continue,
  BeginLiteral,
  BeginObject,
  // The ":" after a name. The bytes of the name itself come as BeginLiteral and Continue.
  ObjectKey,
  // The "," after a member; the last member is ended by EndObject instead.
  ObjectValue,
  EndObject,
  BeginArray,
  ArrayValue,
  EndArray,
  SkipSpace,
  // White space after a complete top-level value, or the end of the data.
  End,
  Error,
  // Internal to the scanner: the state changed, the same byte goes again.
  Again,
};

enum class State : uint8_t {
  BeginValue,
  BeginValueOrEmpty,
  BeginStringOrEmpty,
  BeginString,
  InString,
  InStringEsc,
  InStringEscU,
  InStringEscU1,
  InStringEscU12,
  InStringEscU123,
  Neg,
  One,
  // Also entered from One: the integer part is over, and a fraction, an exponent or the end of the
  // number may follow.
  Zero,
  Dot,
  Dot0,
  E,
  ESign,
  E0,
  T,
  Tr,
  Tru,
  F,
  Fa,
  Fal,
  Fals,
  N,
  Nu,
  Nul,
  EndValue,
  EndTop,
  Err,
};

// What the innermost open container is reading; the scanner's stack has one such entry per open
// container.
enum : uint8_t { kParseObjectKey = 0, kParseObjectValue = 1, kParseArrayValue = 2 };

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The incremental scanner: Step feeds one byte and says what it was. The
// container stack is a vector, so nesting costs no native stack.
class Scanner {
 public:
  // The loop ends because a state that answers Again has already moved on: the "," after 12 in an
  // array passes One, Zero and EndValue and comes back as ArrayValue.
  [[gnu::always_inline]] Op Step(unsigned char c) {
    for (;;) {
      const Op op = StepState(c);
      if (op != Op::Again) return op;
    }
  }

  // The end of the data: End, or Error with the reason recorded.
  Op Eof() {
    if (err_) return Op::Error;
    // A closing bracket sets endTop_ at once, but a scalar at the top needs one more byte to be
    // over, hence the space fed next. So "12" is valid, while an open container, an open string or
    // empty input leaves endTop_ false.
    if (endTop_) return Op::End;
    (void)Step(' ');
    if (endTop_) return Op::End;
    if (!err_) err_ = SyntaxError{"unexpected end of JSON input", bytes_};
    return Op::Error;
  }

  // Called before Step for the same byte, so an error's position counts from 1 and includes the
  // failing byte.
  void Count() { bytes_++; }
  // Inside a string, where every byte but a quote, a backslash or a
  // control character just continues it.
  bool InString() const { return state_ == State::InString; }
  void CountRun(size_t n) { bytes_ += static_cast<int64_t>(n); }
  const std::optional<SyntaxError>& Err() const { return err_; }

 private:
  // One state's answer to `c`, or Again when it moved to a state that must
  // see the same byte.
  [[gnu::always_inline]] Op StepState(unsigned char c) {
    switch (state_) {
      case State::BeginValue:
        return BeginValue(c);
      case State::BeginValueOrEmpty:
        if (IsSpace(c)) return Op::SkipSpace;
        // Lets "[]" through, while "[1,]" fails: a comma leads to BeginValue, where "]" can't
        // start a value.
        state_ = c == ']' ? State::EndValue : State::BeginValue;
        return Op::Again;
      case State::BeginStringOrEmpty:
        if (IsSpace(c)) return Op::SkipSpace;
        if (c == '}') {
          // EndValue accepts "}" after a member's value but not after a key, so an empty object
          // has to pose as one whose member is complete.
          stack_.back() = kParseObjectValue;
          state_ = State::EndValue;
        } else {
          state_ = State::BeginString;
        }
        return Op::Again;
      case State::BeginString:
        if (IsSpace(c)) return Op::SkipSpace;
        if (c == '"') {
          state_ = State::InString;
          return Op::BeginLiteral;
        }
        return Fail(c, "looking for beginning of object key string");
      case State::InString:
      case State::InStringEsc:
      case State::InStringEscU:
      case State::InStringEscU1:
      case State::InStringEscU12:
      case State::InStringEscU123:
        return String(c);
      case State::Neg:
      case State::One:
      case State::Zero:
      case State::Dot:
      case State::Dot0:
      case State::E:
      case State::ESign:
      case State::E0:
        return Number(c);
      case State::EndValue:
        return EndValue(c);
      case State::EndTop:
        if (IsSpace(c)) return Op::End;
        // Another byte after a finished value starts a new one. Reset leaves bytes_ alone, so
        // positions go on counting over the whole input.
        Reset();
        return Op::Again;
      case State::Err:
        return Op::Error;
      default:
        return Keyword(c);
    }
  }

  [[gnu::always_inline]] Op BeginValue(unsigned char c) {
    if (IsSpace(c)) return Op::SkipSpace;
    switch (c) {
      case '{':
        stack_.push_back(kParseObjectKey);
        state_ = State::BeginStringOrEmpty;
        return Op::BeginObject;
      case '[':
        stack_.push_back(kParseArrayValue);
        state_ = State::BeginValueOrEmpty;
        return Op::BeginArray;
      case '"':
        return Begin(State::InString);
      case '-':
        return Begin(State::Neg);
      case '0':
        return Begin(State::Zero);
      case 't':
        return Begin(State::T);
      case 'f':
        return Begin(State::F);
      case 'n':
        return Begin(State::N);
      default:
        if (c >= '1' && c <= '9') return Begin(State::One);
        return Fail(c, "looking for beginning of value");
    }
  }

  Op Begin(State next) {
    state_ = next;
    return Op::BeginLiteral;
  }

  Op Next(State next) {
    state_ = next;
    return Op::Continue;
  }

  // A string's bytes, its escapes and \u's four hexadecimal digits.
  [[gnu::always_inline]] Op String(unsigned char c) {
    switch (state_) {
      case State::InString:
        if (c == '"') return Next(State::EndValue);
        if (c == '\\') return Next(State::InStringEsc);
        // Bytes from 0x80 up continue the string; whether they form proper UTF-8 is not looked at.
        if (c < 0x20) return Fail(c, "in string literal");
        return Op::Continue;
      case State::InStringEsc:
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            return Next(State::InString);
          case 'u':
            return Next(State::InStringEscU);
          default:
            return Fail(c, "in string escape code");
        }
      default:
        if (!IsHex(c)) return Fail(c, "in \\u hexadecimal character escape");
        // The first three digits each move one state on; the fourth returns to the plain string.
        return Next(state_ == State::InStringEscU123 ? State::InString
                                                      : static_cast<State>(static_cast<uint8_t>(state_) + 1));
    }
  }

  static bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

  // A number: sign, integer part, fraction, exponent. A byte that ends it
  // goes again to the end of the value.
  [[gnu::always_inline]] Op Number(unsigned char c) {
    switch (state_) {
      case State::Neg:
        if (c == '0') return Next(State::Zero);
        if (c >= '1' && c <= '9') return Next(State::One);
        return Fail(c, "in numeric literal");
      case State::One:
        if (IsDigit(c)) return Op::Continue;
        state_ = State::Zero;
        return Op::Again;
      // Takes no further digits, so a leading 0 stands alone: in "[01]" the 1 goes on to EndValue
      // and fails as something "after array element".
      case State::Zero:
        if (c == '.') return Next(State::Dot);
        if (c == 'e' || c == 'E') return Next(State::E);
        state_ = State::EndValue;
        return Op::Again;
      case State::Dot:
        if (IsDigit(c)) return Next(State::Dot0);
        return Fail(c, "after decimal point in numeric literal");
      case State::Dot0:
        if (IsDigit(c)) return Op::Continue;
        if (c == 'e' || c == 'E') return Next(State::E);
        state_ = State::EndValue;
        return Op::Again;
      case State::E:
        if (c == '+' || c == '-') return Next(State::ESign);
        // The sign is optional, the digit is not: ESign sees the same byte and demands one, so
        // "1e5" passes and "1e," fails.
        state_ = State::ESign;
        return Op::Again;
      case State::ESign:
        if (IsDigit(c)) return Next(State::E0);
        return Fail(c, "in exponent of numeric literal");
      default:  // E0
        if (IsDigit(c)) return Op::Continue;
        state_ = State::EndValue;
        return Op::Again;
    }
  }

  // The letters of true, false and null after their first.
  Op Keyword(unsigned char c) {
    switch (state_) {
      case State::T:
        return Literal(c, 'r', State::Tr, "in literal true (expecting 'r')");
      case State::Tr:
        return Literal(c, 'u', State::Tru, "in literal true (expecting 'u')");
      case State::Tru:
        return Literal(c, 'e', State::EndValue, "in literal true (expecting 'e')");
      case State::F:
        return Literal(c, 'a', State::Fa, "in literal false (expecting 'a')");
      case State::Fa:
        return Literal(c, 'l', State::Fal, "in literal false (expecting 'l')");
      case State::Fal:
        return Literal(c, 's', State::Fals, "in literal false (expecting 's')");
      case State::Fals:
        return Literal(c, 'e', State::EndValue, "in literal false (expecting 'e')");
      case State::N:
        return Literal(c, 'u', State::Nu, "in literal null (expecting 'u')");
      case State::Nu:
        return Literal(c, 'l', State::Nul, "in literal null (expecting 'l')");
      default:  // Nul
        return Literal(c, 'l', State::EndValue, "in literal null (expecting 'l')");
    }
  }

  // After a value: the separator or the end of its container.
  [[gnu::always_inline]] Op EndValue(unsigned char c) {
    // No open container means the value stood at the top. Even a space goes again here, so that
    // EndTop answers it with End rather than SkipSpace.
    if (stack_.empty()) {
      endTop_ = true;
      state_ = State::EndTop;
      return Op::Again;
    }
    if (IsSpace(c)) return Op::SkipSpace;
    // A reference, so that the entry switches between key and value in place. Pop removes the
    // entry, so it must not be used after that.
    uint8_t& top = stack_.back();
    switch (top) {
      case kParseObjectKey:
        if (c == ':') {
          top = kParseObjectValue;
          state_ = State::BeginValue;
          return Op::ObjectKey;
        }
        return Fail(c, "after object key");
      case kParseObjectValue:
        if (c == ',') {
          top = kParseObjectKey;
          // BeginString rather than BeginStringOrEmpty: after a comma another name must follow, so
          // {"a":1,} fails.
          state_ = State::BeginString;
          return Op::ObjectValue;
        }
        if (c == '}') {
          Pop();
          return Op::EndObject;
        }
        return Fail(c, "after object key:value pair");
      default:
        if (c == ',') {
          state_ = State::BeginValue;
          return Op::ArrayValue;
        }
        if (c == ']') {
          Pop();
          return Op::EndArray;
        }
        return Fail(c, "after array element");
    }
  }

  Op Literal(unsigned char c, char want, State next, const char* context) {
    if (c == static_cast<unsigned char>(want)) {
      state_ = next;
      return Op::Continue;
    }
    return Fail(c, context);
  }

  Op Fail(unsigned char c, const char* context) {
    state_ = State::Err;
    // The first error stays; the Err state then answers Error to whatever follows.
    if (!err_) err_ = SyntaxError{"invalid character " + QuoteChar(c) + " " + context, bytes_};
    return Op::Error;
  }

  void Pop() {
    stack_.pop_back();
    if (stack_.empty()) {
      state_ = State::EndTop;
      endTop_ = true;
    } else {
      state_ = State::EndValue;
    }
  }

  void Reset() {
    state_ = State::BeginValue;
    stack_.clear();
    err_.reset();
    endTop_ = false;
  }

  State state_ = State::BeginValue;
  bool endTop_ = false;
  std::vector<uint8_t> stack_;
  std::optional<SyntaxError> err_;
  int64_t bytes_ = 0;
};

// Decodes a double-quoted JSON string; nullopt when it is not one.
std::optional<std::string> Unquote(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 1; i + 1 < s.size(); i++) {
    const char ch = s[i];
    if (ch != '\\') {
      out += ch;
      continue;
    }
    // A backslash right before the closing quote has nothing to escape.
    if (++i + 1 >= s.size()) return std::nullopt;
    switch (s[i]) {
      case '"':
      case '\\':
      case '/':
        out += s[i];
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto hex4 = [&](size_t at, uint32_t& v) {
          // All four digits must lie before the closing quote, which is at s.size() - 1.
          if (at + 4 > s.size() - 1) return false;
          v = 0;
          for (size_t k = 0; k < 4; k++) {
            const char h = s[at + k];
            v <<= 4;
            if (h >= '0' && h <= '9')
              v |= static_cast<uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f')
              v |= static_cast<uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
              v |= static_cast<uint32_t>(h - 'A' + 10);
            else
              return false;
          }
          return true;
        };
        uint32_t r;
        if (!hex4(i + 1, r)) return std::nullopt;
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          uint32_t lo;
          if (i + 2 < s.size() - 1 && s[i + 1] == '\\' && s[i + 2] == 'u' && hex4(i + 3, lo) && lo >= 0xDC00 &&
              lo < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            // i stands on the last digit of the first escape; six bytes further is the last digit
            // of the second.
            i += 6;
          } else {
            r = util::kRuneError;
          }
        }
        util::AppendRune(out, r);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// Writes s as the inside of a JSON string.
void AppendJSONEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += ch;
        }
    }
  }
}

}  // namespace

// Writes a byte in single quotes for error messages, by swapping the outer quotes that Quote puts
// around it. The two quote characters are answered beforehand, as the escaping each needs depends
// on the outer quotes. A byte above 0x7F is taken as the code point of that number.
std::string QuoteChar(unsigned char b) {
  if (b == '\'') return R"('\'')";
  if (b == '"') return R"('"')";
  std::string rune;
  util::AppendRune(rune, b);
  std::string q = util::Quote(rune);
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

JSONObfuscator::JSONObfuscator(const JSONObfuscationConfig& cfg, Obfuscator* sql)
    : keepKeys_(cfg.KeepValues.begin(), cfg.KeepValues.end()) {
  if (!cfg.ObfuscateSQLValues.empty() && sql != nullptr) {
    transformKeys_.insert(cfg.ObfuscateSQLValues.begin(), cfg.ObfuscateSQLValues.end());
    transformer_ = sql;
  }
}

std::string JSONObfuscator::TransformSQL(std::string_view s) const {
  auto q = transformer_->ObfuscateSQLString(s);
  if (q) return std::move(q->Query);
  log::Debugf("Failed to obfuscate SQL string '%s': %s", s, q.error().message());
  return "Zephrel-agent failed to obfuscate SQL string. Enable agent debug logs for more info.";
}

namespace {

// The output buffer: sized for the worst case of the input alone (every
// byte a one-byte scalar written as "?"), so plain writes need no checks;
// transformed values make room first, for themselves and for the worst
// case of the input still to come.
class Output {
 public:
  // A scalar of one byte grows to the three bytes of a quoted "?", and the 8 leaves space for a
  // final "...".
  static size_t WorstCase(size_t inputSize) { return 3 * inputSize + 8; }
  explicit Output(size_t inputSize) : buf_(WorstCase(inputSize), '\0') {}
  void Put(char c) { buf_[len_++] = c; }
  void Put(std::string_view s) {
    std::memcpy(buf_.data() + len_, s.data(), s.size());
    len_ += s.size();
  }
  void Room(size_t n) {
    // At least doubling means that many transformed values don't each copy the whole buffer.
    if (len_ + n > buf_.size()) buf_.resize(std::max(2 * buf_.size(), len_ + n));
  }
  std::string Take() {
    // Cuts off the unused tail. The buffer is moved out next, so nothing may be written after
    // Take.
    buf_.resize(len_);
    return std::move(buf_);
  }

 private:
  std::string buf_;
  size_t len_ = 0;
};

}  // namespace

// Each literal goes one of four ways, tested in this order: collected for SQL, copied as a name,
// copied as a kept value, or replaced by "?". White space between tokens is dropped, so {"a": 1,
// "b": [2, 3]} becomes {"a":"?","b":["?","?"]}.
JSONObfuscation JSONObfuscator::Obfuscate(std::string_view data) const {
  Scanner scan;
  std::vector<bool> closures;  // open containers: true for an object
  bool key = false, wiped = false, keeping = false, transformingValue = false;
  size_t keepDepth = 0;
  size_t nameStart = 0, nameEnd = 0;  // the member name being read, as input bytes
  bool inName = false;
  std::string collected;
  Output out(data.size());
  const bool canTransform = transformer_ != nullptr;
  const size_t size = data.size();
  for (size_t i = 0; i < size; i++) {
    const char ch = data[i];
    const auto b = static_cast<unsigned char>(ch);
    scan.Count();
    const Op op = scan.Step(b);
    // Taken before the switch changes closures, so a closing bracket still counts its own
    // container.
    const size_t depth = closures.size();
    switch (op) {
      case Op::BeginObject:
      case Op::BeginArray:
        closures.push_back(op == Op::BeginObject);
        key = op == Op::BeginObject;
        wiped = false;
        // Only a scalar directly under a SQL name is transformed. If the value is a container, the
        // members inside are judged by their own names.
        transformingValue = false;
        out.Put(ch);
        break;
      case Op::EndObject:
      case Op::EndArray:
      case Op::ObjectValue:
      case Op::ArrayValue:
        if (op == Op::EndObject || op == Op::EndArray) closures.pop_back();
        key = !closures.empty() && closures.back();
        wiped = false;
        // The value is over and collected holds its token, quotes included. A token that Unquote
        // refuses, such as 12, is passed on as written.
        if (transformingValue && canTransform) {
          auto text = Unquote(collected);
          std::string value;
          AppendJSONEscaped(value, TransformSQL(text ? *text : collected));
          out.Room(value.size() + 3 + Output::WorstCase(size - i));
          out.Put('"');
          out.Put(value);
          out.Put('"');
          collected.clear();
          transformingValue = false;
        } else if (keeping && depth < keepDepth) {
          // Take {"a":{"b":1},"d":2} with "a" kept: the colon after "a" comes at depth 1 and sets
          // keepDepth to 2. The inner "}" still sees depth 2 and changes nothing; the "," after it
          // sees 1 and ends the keeping, so the 2 is wiped.
          keeping = false;
        }
        out.Put(ch);
        break;
      case Op::BeginLiteral:
      case Op::Continue:
        if (transformingValue) {
          collected += ch;
        } else if (key) {
          if (!inName) {
            inName = true;
            nameStart = i;
          }
          nameEnd = i + 1;
          out.Put(ch);
        } else if (keeping) {
          out.Put(ch);
        } else if (!wiped) {
          // Written at the first byte of a value; wiped then mutes the rest, so 123, true and
          // "text" each give a single "?".
          out.Put(R"("?")");
          wiped = true;
        }
        break;
      case Op::ObjectKey: {
        // The name exactly as the input spells it. Its quotes are cut off below but escapes are
        // not decoded, so the sets are searched for the raw spelling.
        std::string_view n = inName ? data.substr(nameStart, nameEnd - nameStart) : std::string_view();
        while (!n.empty() && n.front() == '"') n.remove_prefix(1);
        while (!n.empty() && n.back() == '"') n.remove_suffix(1);
        // Keeping covers everything nested in the value. A SQL name inside a kept value is still
        // transformed, through the second branch.
        if (!keeping && keepKeys_.find(n) != keepKeys_.end()) {
          keeping = true;
          keepDepth = depth + 1;
        } else if (!transformingValue && canTransform && transformKeys_.find(n) != transformKeys_.end()) {
          transformingValue = true;
        }
        inName = false;
        // From the colon on, literals belong to the value, until a comma or a bracket sets key
        // anew.
        key = false;
        out.Put(ch);
        break;
      }
      case Op::SkipSpace:
        break;
      case Op::End:
        // Unlike space inside a value, the space after a top-level one is copied, which keeps
        // consecutive values apart.
        out.Put(ch);
        break;
      case Op::Error:
        // The failing byte and a half-collected SQL value are left out: {"a":1x gives {"a":"?"...
        // with an error at byte 7.
        out.Put("...");
        return {out.Take(), scan.Err()};
      case Op::Again:  // Step never returns it
        break;
    }
    if (scan.InString()) {
      // The plain bytes of a string are taken in one run: each would only
      // continue the literal.
      size_t end = i + 1;
      while (end < size) {
        const auto c = static_cast<unsigned char>(data[end]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        end++;
      }
      const size_t n = end - i - 1;
      if (n > 0) {
        const std::string_view run = data.substr(i + 1, n);
        // Step doesn't see these bytes, so they are counted here; otherwise later error positions
        // would come out too small.
        scan.CountRun(n);
        if (transformingValue) {
          collected += run;
        } else if (key) {
          nameEnd = end;
          out.Put(run);
        } else if (keeping) {
          out.Put(run);
        }
        // The loop's i++ then lands on the byte that ended the run, and Step sees that one as
        // usual.
        i = end - 1;
      }
    }
  }
  // Catches input that stops inside a value as well as input that holds none, such as empty data.
  if (scan.Eof() == Op::Error) {
    out.Put("...");
    return {out.Take(), scan.Err()};
  }
  return {out.Take(), std::nullopt};
}

}  // namespace kelvane::obfuscate
