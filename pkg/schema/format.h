// The text and JSON writers the generated String() and Json() use.
//
// Text: the protobuf text format in its compact one-line form
// (`hostName:"h" processes:<pid:7 > host:<>`). JSON: the proto3 JSON mapping with
// every field written (defaults too, absent messages as null), 64-bit
// integers quoted, bytes in base64, "NaN"/"Infinity" for non-numbers, map
// keys sorted, no white space.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::schema {

class TextOut {
 public:
  std::string& out() { return s_; }
  void Name(std::string_view name);
  void Int(std::string_view name, int64_t v);
  void Uint(std::string_view name, uint64_t v);
  void Bool(std::string_view name, bool v);
  void Float(std::string_view name, float v);
  void Double(std::string_view name, double v);
  void Str(std::string_view name, std::string_view v);
  void Enum(std::string_view name, std::string_view value_name, int32_t v);
  void Open(std::string_view name);
  void Close();
  // Values inside a map entry (always written).
  void Sep();

 private:
  std::string s_;
};

class JsonOut {
 public:
  JsonOut() = default;
  // Plain: 64-bit integers unquoted and enumerations as their numbers.
  explicit JsonOut(bool plain) : plain_(plain) {}
  std::string& out() { return s_; }
  void Key(std::string_view name);
  void Int(int64_t v);
  void Int64(int64_t v);  // quoted
  void Uint(uint64_t v);
  void Uint64(uint64_t v);  // quoted
  void Bool(bool v);
  void Float(float v);
  void Double(double v);
  void Str(std::string_view v);
  void Bytes(std::string_view v);
  void Null() { s_ += "null"; }
  void Enum(std::string_view value_name, int32_t v);
  void Begin() {
    s_ += '{';
    first_ = true;
  }
  void End() {
    s_ += '}';
    first_ = false;
  }
  void BeginList() {
    s_ += '[';
    first_ = true;
  }
  void EndList() {
    s_ += ']';
    first_ = false;
  }
  void Elem() {
    if (!first_) s_ += ',';
    first_ = false;
  }

 private:
  std::string s_;
  bool first_ = true;
  bool plain_ = false;
};

// The shortest text that reads back as the same value.
void AppendFloat(std::string& s, float v);
void AppendDouble(std::string& s, double v);

}  // namespace kelvane::schema
