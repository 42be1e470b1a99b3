#include "pkg/util/json_writer.h"

#include <charconv>
#include <cmath>

#include "pkg/util/ascii.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/utf8.h"

namespace kelvane::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// What a byte needs inside a JSON string.
enum ByteClass : uint8_t { kSafe = 0, kEscape = 1, kHtml = 2, kMultiByte = 3 };

struct ByteTable {
  uint8_t cls[256];
  constexpr ByteTable() : cls() {
    for (int b = 0; b < 256; b++) {
      if (b < 0x20 || b == '"' || b == '\\') {
        cls[b] = kEscape;
      } else if (b == '<' || b == '>' || b == '&') {
        cls[b] = kHtml;
      } else if (b >= 0x80) {
        cls[b] = kMultiByte;
      } else {
        cls[b] = kSafe;
      }
    }
  }
};
constexpr ByteTable kBytes;

// Shortest round-trip digits of v (no leading zeros, no trailing zeros)
// and the decimal exponent of the first digit.
template <class F>
void ShortestDigits(F v, std::string_view* digits, int* exp, bool* neg, char (&buf)[64]) {
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  char* p = buf;
  *neg = *p == '-';
  if (*neg) p++;
  // "d.ddde[+-]xx": squeeze the point out so the digits are contiguous.
  char* e = p;
  while (e < res.ptr && *e != 'e') e++;
  char* w = p + 1;
  for (char* r = p + 2; r < e; r++) *w++ = *r;
  if (e == p + 1) w = p + 1;  // a single digit has no point
  while (w > p + 1 && w[-1] == '0') w--;
  *digits = std::string_view(p, static_cast<size_t>(w - p));
  int x = 0;
  const char* xs = e + 1;
  if (*xs == '+') xs++;
  std::from_chars(xs, res.ptr, x);
  *exp = x;
}

template <class F>
Error AppendFloat(std::string& out, F v, int bits) {
  if (!std::isfinite(v)) return Error("json: unsupported value: " + FormatFloatShortest(v, bits));
  char buf[64];
  std::string_view digits;
  int exp = 0;
  bool neg = false;
  ShortestDigits(v, &digits, &exp, &neg, buf);
  if (neg) out += '-';
  const F abs = std::fabs(v);
  const int nd = static_cast<int>(digits.size());
  if (abs != 0 && (abs < static_cast<F>(1e-6) || abs >= static_cast<F>(1e21))) {
    // d.ddde-7 / d.ddde+21: no padding of the exponent.
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits.substr(1));
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    char eb[8];
    auto r = std::to_chars(eb, eb + sizeof(eb), exp < 0 ? -exp : exp);
    out.append(eb, r.ptr);
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
  } else if (nd <= exp + 1) {
    out.append(digits);
    out.append(static_cast<size_t>(exp + 1 - nd), '0');
  } else {
    out.append(digits.substr(0, static_cast<size_t>(exp + 1)));
    out += '.';
    out.append(digits.substr(static_cast<size_t>(exp + 1)));
  }
  return {};
}

// ---- validation -------------------------------------------------------

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Validator {
 public:
  explicit Validator(std::string_view s) : s_(s) {}

  Error Run() {
    enum class Want { Value, ValueOrEnd, KeyOrEnd, Key, Colon, CommaOrEnd };
    Want want = Want::Value;
    SkipSpace();
    while (true) {
      if (i_ >= s_.size()) return Fail("unexpected end");
      const char c = s_[i_];
      bool value_done = false;
      switch (want) {
        case Want::ValueOrEnd:
          if (c == ']') {
            i_++;
            stack_.pop_back();
            value_done = true;
            break;
          }
          [[fallthrough]];
        case Want::Value:
          if (c == '{') {
            i_++;
            stack_.push_back('{');
            want = Want::KeyOrEnd;
          } else if (c == '[') {
            i_++;
            stack_.push_back('[');
            want = Want::ValueOrEnd;
          } else if (c == '"') {
            if (!String()) return Fail("bad string");
            value_done = true;
          } else if (c == '-' || IsDigit(c)) {
            if (!Number()) return Fail("bad number");
            value_done = true;
          } else if (Literal("true") || Literal("false") || Literal("null")) {
            value_done = true;
          } else {
            return Fail("unexpected character");
          }
          break;
        case Want::KeyOrEnd:
          if (c == '}') {
            i_++;
            stack_.pop_back();
            value_done = true;
            break;
          }
          [[fallthrough]];
        case Want::Key:
          if (c != '"') return Fail("object key expected");
          if (!String()) return Fail("bad string");
          want = Want::Colon;
          break;
        case Want::Colon:
          if (c != ':') return Fail("':' expected");
          i_++;
          want = Want::Value;
          break;
        case Want::CommaOrEnd:
          if (c == ',') {
            i_++;
            want = stack_.back() == '{' ? Want::Key : Want::Value;
          } else if ((c == '}' && stack_.back() == '{') || (c == ']' && stack_.back() == '[')) {
            i_++;
            stack_.pop_back();
            value_done = true;
          } else {
            return Fail("',' or end of container expected");
          }
          break;
      }
      if (value_done) {
        if (stack_.empty()) break;
        want = Want::CommaOrEnd;
      }
      SkipSpace();
    }
    SkipSpace();
    if (i_ != s_.size()) return Fail("text after the value");
    return {};
  }

 private:
  Error Fail(const char* what) {
    return Error("json: invalid raw value: " + std::string(what) + " at byte " + std::to_string(i_));
  }

  void SkipSpace() {
    while (i_ < s_.size() && IsJSONSpace(s_[i_])) i_++;
  }

  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool String() {
    i_++;  // opening quote
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        i_++;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= s_.size()) return false;
        const char e = s_[i_];
        if (e == 'u') {
          // UTF-16 surrogates must come in pairs: readers refuse lone halves.
          const int u = Hex4(i_ + 1);
          if (u < 0) return false;
          i_ += 5;
          if (u >= 0xDC00 && u <= 0xDFFF) return false;
          if (u >= 0xD800 && u <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
            const int low = Hex4(i_ + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            i_ += 6;
          }
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          i_++;
        } else {
          return false;
        }
        continue;
      }
      if (c >= 0x80) {
        uint32_t r;
        if (DecodeRune(s_, i_, &r) == 1) return false;  // invalid UTF-8
        i_ += DecodeRune(s_, i_, &r);
        continue;
      }
      i_++;
    }
    return false;
  }

  // The value of four hex digits at s_[at], or -1.
  int Hex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t k = at; k < at + 4; k++) {
      const char c = s_[k];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }

  bool Digits() {
    const size_t start = i_;
    while (i_ < s_.size() && IsDigit(s_[i_])) i_++;
    return i_ > start;
  }

  bool Number() {
    if (s_[i_] == '-') i_++;
    if (i_ >= s_.size()) return false;
    if (s_[i_] == '0') {
      i_++;
    } else if (!Digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      i_++;
      if (!Digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      i_++;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) i_++;
      if (!Digits()) return false;
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string stack_;
};

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  const size_t n = s.size();
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    const uint8_t cls = kBytes.cls[b];
    if (cls == kSafe || (cls == kHtml && !escape_html)) {
      i++;
      continue;
    }
    if (cls == kMultiByte) {
      uint32_t r;
      const size_t len = DecodeRune(s, i, &r);
      if (len == 1) {
        // Not valid UTF-8.
        out.append(s.data() + start, i - start);
        out += "\\ufffd";
        i++;
        start = i;
      } else if (r == 0x2028 || r == 0x2029) {
        // Line and paragraph separators end a line in script sources.
        out.append(s.data() + start, i - start);
        out += r == 0x2028 ? "\\u2028" : "\\u2029";
        i += len;
        start = i;
      } else {
        i += len;
      }
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
        out.append(esc, sizeof(esc));
      }
    }
    i++;
    start = i;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

Error AppendJsonFloat(std::string& out, double v) { return AppendFloat(out, v, 64); }

Error AppendJsonFloat32(std::string& out, float v) { return AppendFloat(out, v, 32); }

Error ValidateJson(std::string_view json) { return Validator(json).Run(); }

// ---- JsonWriter -------------------------------------------------------

JsonWriter::JsonWriter(std::string& out, JsonWriterOptions options) : out_(&out), options_(std::move(options)) {
  stack_.reserve(16);
}

JsonWriter::JsonWriter(JsonSink& sink, JsonWriterOptions options)
    : out_(&buffer_), sink_(&sink), options_(std::move(options)) {
  if (options_.flushBytes == 0) options_.flushBytes = 1;
  buffer_.reserve(options_.flushBytes + 256);
  stack_.reserve(16);
}

void JsonWriter::Fail(Error err) {
  if (!err_) err_ = std::move(err);
}

void JsonWriter::Newline(size_t depth) {
  if (options_.indent.empty()) return;
  *out_ += '\n';
  for (size_t k = 0; k < depth; k++) *out_ += options_.indent;
}

bool JsonWriter::BeforeValue() {
  if (err_) return false;
  if (stack_.empty()) {
    // Several top-level values are written one per line.
    if (topValues_ > 0) *out_ += '\n';
    return true;
  }
  Frame& f = stack_.back();
  if (f.object) {
    if (!f.keyPending) {
      Fail(Error("json: value written in an object without a key"));
      return false;
    }
    f.keyPending = false;
    return true;
  }
  if (f.hasItems) *out_ += ',';
  f.hasItems = true;
  Newline(stack_.size());
  return true;
}

void JsonWriter::AfterValue() {
  if (stack_.empty()) topValues_++;
  if (sink_ && out_->size() >= options_.flushBytes) {
    if (Error e = sink_->Write(*out_)) Fail(std::move(e));
    out_->clear();
  }
}

JsonWriter& JsonWriter::Begin(bool object) {
  if (!BeforeValue()) return *this;
  *out_ += object ? '{' : '[';
  stack_.push_back(Frame{object, false, false});
  return *this;
}

JsonWriter& JsonWriter::End(bool object) {
  if (err_) return *this;
  if (stack_.empty() || stack_.back().object != object) {
    Fail(Error(object ? "json: EndObject without an open object" : "json: EndArray without an open array"));
    return *this;
  }
  const Frame f = stack_.back();
  if (f.keyPending) {
    Fail(Error("json: object closed after a key without its value"));
    return *this;
  }
  stack_.pop_back();
  if (f.hasItems) Newline(stack_.size());
  *out_ += object ? '}' : ']';
  AfterValue();
  return *this;
}

JsonWriter& JsonWriter::BeginObject() { return Begin(true); }
JsonWriter& JsonWriter::EndObject() { return End(true); }
JsonWriter& JsonWriter::BeginArray() { return Begin(false); }
JsonWriter& JsonWriter::EndArray() { return End(false); }

JsonWriter& JsonWriter::Key(std::string_view key) {
  if (err_) return *this;
  if (stack_.empty() || !stack_.back().object) {
    Fail(Error("json: key written outside an object"));
    return *this;
  }
  Frame& f = stack_.back();
  if (f.keyPending) {
    Fail(Error("json: key written after a key without its value"));
    return *this;
  }
  if (f.hasItems) *out_ += ',';
  f.hasItems = true;
  f.keyPending = true;
  Newline(stack_.size());
  AppendJsonString(*out_, key, options_.escapeHTML);
  *out_ += options_.indent.empty() ? ":" : ": ";
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  if (!BeforeValue()) return *this;
  AppendJsonString(*out_, v, options_.escapeHTML);
  AfterValue();
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  if (!BeforeValue()) return *this;
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_->append(buf, r.ptr);
  AfterValue();
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  if (!BeforeValue()) return *this;
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_->append(buf, r.ptr);
  AfterValue();
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  if (!BeforeValue()) return *this;
  *out_ += v ? "true" : "false";
  AfterValue();
  return *this;
}

JsonWriter& JsonWriter::Null() {
  if (!BeforeValue()) return *this;
  *out_ += "null";
  AfterValue();
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  if (err_) return *this;
  if (!std::isfinite(v)) {
    // Refused before anything (even a separator) is written.
    Fail(Error("json: unsupported value: " + FormatFloatShortest(v, 64)));
    return *this;
  }
  if (!BeforeValue()) return *this;
  (void)AppendFloat(*out_, v, 64);  // finite, checked above: the only failure
  AfterValue();
  return *this;
}

JsonWriter& JsonWriter::Float32(float v) {
  if (err_) return *this;
  if (!std::isfinite(v)) {
    Fail(Error("json: unsupported value: " + FormatFloatShortest(v, 32)));
    return *this;
  }
  if (!BeforeValue()) return *this;
  (void)AppendFloat(*out_, v, 32);  // finite, checked above: the only failure
  AfterValue();
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  if (err_) return *this;
  if (Error e = ValidateJson(json)) {
    Fail(std::move(e));
    return *this;
  }
  return RawUnchecked(json);
}

JsonWriter& JsonWriter::RawUnchecked(std::string_view json) {
  if (!BeforeValue()) return *this;
  out_->append(json);
  AfterValue();
  return *this;
}

Error JsonWriter::Finish() {
  if (!err_ && !stack_.empty()) {
    Fail(Error(stack_.back().object ? "json: object left open" : "json: array left open"));
  }
  if (!err_ && sink_ && !out_->empty()) {
    if (Error e = sink_->Write(*out_)) Fail(std::move(e));
    out_->clear();
  }
  return err_;
}

}  // namespace kelvane::util
