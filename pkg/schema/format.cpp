/*
 * Builds protobuf text and JSON by appending straight to one string per writer, so calls must come
 * in output order and the caller must pair each opening call with its closing one. TextOut places
 * blanks by looking at the last character written, while JsonOut keeps a flag for commas. Both
 * share the number helpers but escape strings by their own rules.
 */
#include "pkg/schema/format.h"

#include <charconv>
#include <cmath>

#include "pkg/util/base64.h"

namespace kelvane::schema {

namespace {

void AppendInt(std::string& s, int64_t v) {
  // The longest int64_t takes 20 characters with its sign. to_chars writes no terminator, so r.ptr
  // marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, r.ptr);
}

void AppendUint(std::string& s, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, r.ptr);
}

// The text format's escaping: C escapes, other bytes outside printable
// ASCII as three octal digits.
void AppendTextString(std::string& s, std::string_view v) {
  s += '"';
  for (unsigned char c : v) {
    switch (c) {
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      case '"': s += "\\\""; break;
      case '\'': s += "\\'"; break;
      case '\\': s += "\\\\"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          s += '\\';
          // Three digits are written even for small values, so a digit that follows in the text is
          // not read as part of the escape. Byte 0xe9 becomes \351.
          s += static_cast<char>('0' + (c >> 6));
          s += static_cast<char>('0' + ((c >> 3) & 7));
          s += static_cast<char>('0' + (c & 7));
        } else {
          s += static_cast<char>(c);
        }
    }
  }
  s += '"';
}

void AppendJsonString(std::string& s, std::string_view v) {
  static const char kHex[] = "0123456789abcdef";
  s += '"';
  for (size_t i = 0; i < v.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    switch (c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      case '\b': s += "\\b"; break;
      case '\f': s += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          s += "\\u00";
          s += kHex[c >> 4];
          s += kHex[c & 15];
        } else if (c < 0x80) {
          s += static_cast<char>(c);
        } else {
          // Keep valid UTF-8 sequences; replace a byte that starts none.
          size_t n = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
          bool ok = n > 0 && i + n <= v.size();
          for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(v[i + k]) & 0xc0) == 0x80;
          if (ok) {
            s.append(v.substr(i, n));
            // The loop's own ++i steps over the last byte.
            i += n - 1;
          } else {
            s += "\\ufffd";
          }
        }
    }
  }
  s += '"';
}

}  // namespace

void AppendFloat(std::string& s, float v) {
  if (std::isnan(v)) { s += "nan"; return; }
  if (std::isinf(v)) { s += v < 0 ? "-inf" : "inf"; return; }
  char buf[32];
  // The value stays a float: 0.1f gives 0.1, but widened to double it would give
  // 0.10000000149011612.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, r.ptr);
}

void AppendDouble(std::string& s, double v) {
  if (std::isnan(v)) { s += "nan"; return; }
  if (std::isinf(v)) { s += v < 0 ? "-inf" : "inf"; return; }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, r.ptr);
}

void TextOut::Name(std::string_view name) {
  // No blank at the start or straight after an opening '<'. A '<' that ends a string value cannot
  // mislead this test, since the closing quote follows it.
  if (!s_.empty() && s_.back() != '<') s_ += ' ';
  s_.append(name);
  s_ += ':';
}
void TextOut::Sep() {}
void TextOut::Int(std::string_view name, int64_t v) { Name(name); AppendInt(s_, v); }
void TextOut::Uint(std::string_view name, uint64_t v) { Name(name); AppendUint(s_, v); }
void TextOut::Bool(std::string_view name, bool v) { Name(name); s_ += v ? "true" : "false"; }
void TextOut::Float(std::string_view name, float v) { Name(name); AppendFloat(s_, v); }
void TextOut::Double(std::string_view name, double v) { Name(name); AppendDouble(s_, v); }
void TextOut::Str(std::string_view name, std::string_view v) { Name(name); AppendTextString(s_, v); }
void TextOut::Enum(std::string_view name, std::string_view value_name, int32_t v) {
  Name(name);
  if (value_name.empty()) AppendInt(s_, v);
  else s_.append(value_name);
}
void TextOut::Open(std::string_view name) { Name(name); s_ += '<'; }
void TextOut::Close() {
  // An empty message closes as host:<>, one with a field as processes:<pid:7 >.
  if (s_.back() != '<') s_ += ' ';
  s_ += '>';
}

void JsonOut::Key(std::string_view name) {
  // The comma comes from Elem; the value writers add none, so the caller must call Elem itself
  // before each list element.
  Elem();
  AppendJsonString(s_, name);
  s_ += ':';
}
void JsonOut::Int(int64_t v) { AppendInt(s_, v); }
void JsonOut::Int64(int64_t v) {
  // Quoted because readers that hold JSON numbers as doubles lose exact integers beyond 2^53.
  if (!plain_) s_ += '"';
  AppendInt(s_, v);
  if (!plain_) s_ += '"';
}
void JsonOut::Uint(uint64_t v) { AppendUint(s_, v); }
void JsonOut::Uint64(uint64_t v) {
  if (!plain_) s_ += '"';
  AppendUint(s_, v);
  if (!plain_) s_ += '"';
}
void JsonOut::Bool(bool v) { s_ += v ? "true" : "false"; }
void JsonOut::Float(float v) {
  // JSON has no number for these, so they are handled before AppendFloat, which would write a bare
  // nan or inf.
  if (std::isnan(v)) s_ += "\"NaN\"";
  else if (std::isinf(v)) s_ += v < 0 ? "\"-Infinity\"" : "\"Infinity\"";
  else AppendFloat(s_, v);
}
void JsonOut::Double(double v) {
  if (std::isnan(v)) s_ += "\"NaN\"";
  else if (std::isinf(v)) s_ += v < 0 ? "\"-Infinity\"" : "\"Infinity\"";
  else AppendDouble(s_, v);
}
void JsonOut::Str(std::string_view v) { AppendJsonString(s_, v); }
// The base64 alphabet has no character that JSON must escape, so the text goes in directly.
void JsonOut::Bytes(std::string_view v) { s_ += '"'; s_ += util::Base64StdEncoding().Encode(v); s_ += '"'; }
void JsonOut::Enum(std::string_view value_name, int32_t v) {
  // A value without a name still gets written, as its number.
  if (value_name.empty() || plain_) AppendInt(s_, v);
  else AppendJsonString(s_, value_name);
}

}  // namespace kelvane::schema
