// A dynamically typed configuration value: no value, boolean, integer,
// unsigned integer, float, text, duration, time point, list of texts,
// list of values, or text-keyed map of values.
//
// Values are cheap to copy: lists and maps are shared, immutable trees, so
// a copy handed to a reader never aliases anything a writer changes later
// (writers build new trees instead of editing shared ones).
//
//   Value v = Map{{"port", Value(8125)}, {"tags", StringList{"a", "b"}}};
//   if (const Map* m = v.map()) { ... }
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "pkg/util/clock.h"
#include "pkg/util/duration.h"

namespace kelvane::cascara {

class Value;
using List = std::vector<Value>;
using StringList = std::vector<std::string>;
using Map = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  // The order matches the alternatives of the storage below.
  enum class Kind : uint8_t { None, Bool, Int, Uint, Float, String, Duration, Time, StringList, List, Map };

  Value() noexcept = default;
  Value(bool v) : v_(v) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Value(T v) : v_(static_cast<int64_t>(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Value(T v) : v_(static_cast<uint64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(float v) : v_(static_cast<double>(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(util::Duration v) : v_(v) {}
  Value(util::Time v) : v_(v) {}
  Value(StringList v) : v_(std::make_shared<const StringList>(std::move(v))) {}
  Value(List v) : v_(std::make_shared<const List>(std::move(v))) {}
  Value(Map v) : v_(std::make_shared<const Map>(std::move(v))) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNone() const { return kind() == Kind::None; }
  bool IsMap() const { return kind() == Kind::Map; }
  explicit operator bool() const = delete;  // ambiguous: use IsNone()

  // Pointers to the held value, or nullptr when the value is of another
  // kind. They stay valid while this Value (or a copy of it) lives.
  const bool* boolean() const { return std::get_if<bool>(&v_); }
  const int64_t* integer() const { return std::get_if<int64_t>(&v_); }
  const uint64_t* unsigned_integer() const { return std::get_if<uint64_t>(&v_); }
  const double* floating() const { return std::get_if<double>(&v_); }
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  const util::Duration* duration() const { return std::get_if<util::Duration>(&v_); }
  const util::Time* time() const { return std::get_if<util::Time>(&v_); }
  const StringList* strings() const { return Shared<StringList>(); }
  const List* list() const { return Shared<List>(); }
  const Map* map() const { return Shared<Map>(); }

  // Deep equality; an integer never equals an unsigned or a float.
  friend bool operator==(const Value& a, const Value& b);

  // The value as %v prints it: texts raw, lists "[a b]", maps "map[k:v]",
  // durations "1m0s", no value "<nil>".
  std::string String() const;
  // A literal notation used in conversion errors: texts quoted,
  // `[]string{"a", "b"}`, `map[string]value{"k":1}`, no value "<nil>".
  std::string Literal() const;
  // The name of the value's type in error texts ("string", "int", ...).
  std::string_view TypeName() const;

 private:
  template <class T>
  const T* Shared() const {
    auto* p = std::get_if<std::shared_ptr<const T>>(&v_);
    return p ? p->get() : nullptr;
  }

  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, util::Duration, util::Time,
               std::shared_ptr<const StringList>, std::shared_ptr<const List>, std::shared_ptr<const Map>>
      v_;
};

std::string_view KindName(Value::Kind kind);

}  // namespace kelvane::cascara
