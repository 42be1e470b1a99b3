#include "pkg/util/kubernetes/kubelet/json_reader.h"

#include <charconv>

#include "pkg/util/strfmt.h"

namespace kelvane::kubelet {

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

bool JsonReader::RawString(std::string_view& out, std::string& scratch) {
  const char* start = p_;
  // The common case: no escape before the closing quote.
  while (p_ < end_) {
    const char c = *p_;
    if (c == '"') {
      out = std::string_view(start, static_cast<size_t>(p_ - start));
      ++p_;
      return true;
    }
    if (c == '\\') break;
    if (static_cast<unsigned char>(c) < 0x20) return Fail("invalid control character in string");
    ++p_;
  }
  scratch.assign(start, static_cast<size_t>(p_ - start));
  while (p_ < end_) {
    const char c = *p_++;
    if (c == '"') {
      out = scratch;
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x20) return Fail("invalid control character in string");
    if (c != '\\') {
      scratch.push_back(c);
      continue;
    }
    if (p_ >= end_) break;
    const char e = *p_++;
    switch (e) {
      case '"':
        scratch.push_back('"');
        break;
      case '\\':
        scratch.push_back('\\');
        break;
      case '/':
        scratch.push_back('/');
        break;
      case 'b':
        scratch.push_back('\b');
        break;
      case 'f':
        scratch.push_back('\f');
        break;
      case 'n':
        scratch.push_back('\n');
        break;
      case 'r':
        scratch.push_back('\r');
        break;
      case 't':
        scratch.push_back('\t');
        break;
      case 'u': {
        auto read4 = [&](uint32_t& v) {
          if (end_ - p_ < 4) return false;
          v = 0;
          for (int i = 0; i < 4; ++i) {
            int h = Hex(p_[i]);
            if (h < 0) return false;
            v = (v << 4) | static_cast<uint32_t>(h);
          }
          p_ += 4;
          return true;
        };
        uint32_t cp = 0;
        if (!read4(cp)) return Fail("invalid \\u escape in string");
        if (cp >= 0xD800 && cp < 0xDC00) {
          uint32_t lo = 0;
          if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* save = p_;
            p_ += 2;
            if (read4(lo) && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              p_ = save;
              cp = 0xFFFD;
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        AppendUTF8(scratch, cp);
        break;
      }
      default:
        return Fail("invalid escape in string");
    }
  }
  return Fail("unexpected end of string");
}

bool JsonReader::Key(std::string_view& key) {
  Ws();
  if (p_ >= end_ || *p_ != '"') return Fail("expected a string key");
  ++p_;
  if (!RawString(key, keyScratch_)) return false;
  Ws();
  if (p_ >= end_ || *p_ != ':') return Fail("expected ':' after key");
  ++p_;
  return true;
}

bool JsonReader::String(std::string& out) {
  if (Null()) return true;
  if (p_ >= end_ || *p_ != '"') return Fail("cannot read a string from a value of another type");
  ++p_;
  std::string_view v;
  if (!RawString(v, valScratch_)) return false;
  out.assign(v);
  return true;
}

bool JsonReader::Bool(bool& out) {
  if (Null()) return true;
  if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
    p_ += 4;
    out = true;
    return true;
  }
  if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
    p_ += 5;
    out = false;
    return true;
  }
  return Fail("cannot read a boolean from a value of another type");
}

bool JsonReader::Int(int64_t& out) {
  if (Null()) return true;
  bool neg = false;
  if (p_ < end_ && *p_ == '-') {
    neg = true;
    ++p_;
  }
  if (p_ >= end_ || *p_ < '0' || *p_ > '9') return Fail("cannot read an integer from a value of another type");
  uint64_t v = 0;
  while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
    const uint64_t d = static_cast<uint64_t>(*p_ - '0');
    if (v > (UINT64_MAX - d) / 10) return Fail("integer out of range");
    v = v * 10 + d;
    ++p_;
  }
  if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E'))
    return Fail("cannot read an integer from a number with a fraction");
  if (v > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return Fail("integer out of range");
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool JsonReader::Double(double& out) {
  if (Null()) return true;
  const char* start = p_;
  while (p_ < end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '-' || *p_ == '+' || *p_ == '.' || *p_ == 'e' ||
                       *p_ == 'E')) {
    ++p_;
  }
  if (p_ == start) return Fail("cannot read a number from a value of another type");
  auto [end, ec] = std::from_chars(start, p_, out);
  if (ec != std::errc() || end != p_) return Fail("invalid number");
  return true;
}

bool JsonReader::Skip() {
  Ws();
  if (p_ >= end_) return Fail("unexpected end of input");
  const char c = *p_;
  if (c == '"') {
    ++p_;
    std::string_view ignored;
    return RawString(ignored, valScratch_);
  }
  if (c == '{' || c == '[') {
    // Skips the nested value by counting brackets, strings stepped over.
    int depth = 0;
    while (p_ < end_) {
      const char d = *p_++;
      if (d == '"') {
        while (p_ < end_ && *p_ != '"') {
          if (*p_ == '\\') ++p_;
          ++p_;
        }
        if (p_ >= end_) return Fail("unexpected end of string");
        ++p_;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return true;
      }
    }
    return Fail("unexpected end of input");
  }
  if (c == 't' || c == 'f') {
    bool b;
    return Bool(b);
  }
  if (Null()) return true;
  if (c == '-' || (c >= '0' && c <= '9')) {
    ++p_;
    while (p_ < end_ &&
           ((*p_ >= '0' && *p_ <= '9') || *p_ == '.' || *p_ == 'e' || *p_ == 'E' || *p_ == '+' || *p_ == '-')) {
      ++p_;
    }
    return true;
  }
  return Fail("invalid character looking for beginning of value");
}

util::Error JsonReader::error() const {
  if (!err_) return {};
  return util::Errorf("%s at offset %d", err_, errAt_);
}

}  // namespace kelvane::kubelet
