// A small pull reader of JSON text for the kubelet's records: values are
// read straight into the fields that want them, anything else is skipped
// without being built. Object keys come back as views (unescaped into a
// scratch buffer only when they hold escapes).
//
//   JsonReader r(body);
//   bool ok = r.Object([&](std::string_view key) {
//     if (KeyIs(key, "name")) return r.String(out.Name);
//     return r.Skip();
//   }) && r.End();
//   if (!ok) return r.error();
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::kubelet {

// ASCII comparison without regard to case; `lit` is the record's key.
inline bool KeyIs(std::string_view key, std::string_view lit) {
  if (key.size() != lit.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = lit[i];
    if (a == b) continue;
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}

  // The next value is null: it is read and true is returned.
  bool Null() {
    Ws();
    if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
      p_ += 4;
      return true;
    }
    return false;
  }
  // An object, calling `onKey(key)` with the reader placed on each member's
  // value; `onKey` must read or skip that value. Null reads as empty.
  template <class F>
  bool Object(F&& onKey) {
    if (Null()) return true;
    if (!Expect('{')) return false;
    Ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    while (true) {
      std::string_view key;
      if (!Key(key)) return false;
      if (!onKey(key)) return false;
      Ws();
      if (p_ >= end_) return Fail("unexpected end of object");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return Fail("expected ',' or '}' in object");
    }
  }
  // An array, calling `onElem()` with the reader placed on each element.
  // Null reads as empty.
  template <class F>
  bool Array(F&& onElem) {
    if (Null()) return true;
    if (!Expect('[')) return false;
    Ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    while (true) {
      if (!onElem()) return false;
      Ws();
      if (p_ >= end_) return Fail("unexpected end of array");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return Fail("expected ',' or ']' in array");
    }
  }
  // A string (null leaves `out` as it was).
  bool String(std::string& out);
  bool Bool(bool& out);
  bool Int(int64_t& out);
  // Any JSON number.
  bool Double(double& out);
  bool Skip();
  // Only white space is left.
  bool End() {
    Ws();
    return p_ == end_ || Fail("invalid character after top-level value");
  }
  util::Error error() const;
  // Marks the value just read as unusable (false, for chaining).
  bool Invalid(const char* what) { return Fail(what); }

 private:
  void Ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Expect(char c) {
    Ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return Fail(c == '{' ? "expected an object" : c == '[' ? "expected an array" : "unexpected character");
  }
  bool Key(std::string_view& key);
  // Reads the string at p_ (after its opening quote) into a view of the
  // text or, when it holds escapes, into `scratch`.
  bool RawString(std::string_view& out, std::string& scratch);
  bool Fail(const char* what) {
    if (!err_) {
      err_ = what;
      errAt_ = static_cast<size_t>(p_ - begin_);
    }
    return false;
  }

  const char* p_;
  const char* begin_;
  const char* end_;
  const char* err_ = nullptr;
  size_t errAt_ = 0;
  std::string keyScratch_;
  std::string valScratch_;
};

}  // namespace kelvane::kubelet
