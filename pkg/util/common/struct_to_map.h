// StructToMap: a record turned into a map from texts to values, e.g. to
// serialise it generically.
//
// C++ has no field reflection, so a record opts in by listing its public
// fields, in declaration order, each with its field name and, optionally,
// its "json" tag:
//
//   struct Point {
//     int64_t x = 0;
//     std::string label;
//     std::shared_ptr<Point> next;
//     std::string secret;
//     template <class V>
//     void Fields(V& v) const {
//       v.Field("X", x, "x");
//       v.Field("Label", label);          // no tag: keyed "Label"
//       v.Field("Next", next, "next");
//       v.Field("Secret", secret, "-");   // a tag starting with "-" skips the field
//     }
//   };
//   common::ValueMap m = common::StructToMap(point);
//
// Rules:
// - A value that is not such a record (a number, a pointer, a list...)
//   gives an empty map.
// - The key is the whole tag text (not cut at a comma: "a,omitempty" is
//   the key), or the field name when the tag is empty.
// - A field whose value converts to no value is left out. Conversion:
//   records become nested maps; pointers, smart pointers and optionals give
//   no value when empty, else their target converted; variable-length
//   lists (vector, deque, list) become lists without the elements that
//   convert to no value; maps with text keys become maps whose entries stay
//   even when their value converts to no value (then nil); fixed-length
//   arrays give no value; booleans, numbers, enums (as integers), durations
//   (as integer nanoseconds), texts and common::Value are kept unchanged.
// - Two fields with the same key: the later one wins.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "pkg/util/common/value.h"

namespace kelvane::common {

namespace struct_detail {

template <class T>
std::optional<Value> Convert(const T& v);

// The visitor handed to a record's Fields().
class MapBuilder {
 public:
  explicit MapBuilder(ValueMap& out) : out_(out) {}

  template <class F>
  void Field(std::string_view name, const F& value, std::string_view json_tag = {}) {
    if (!json_tag.empty() && json_tag.front() == '-') return;
    std::optional<Value> v = Convert(value);
    if (!v) return;
    out_.insert_or_assign(std::string(json_tag.empty() ? name : json_tag), std::move(*v));
  }

 private:
  ValueMap& out_;
};

template <class T>
concept Record = requires(const T& t, MapBuilder& b) { t.Fields(b); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
struct IsList : std::false_type {};
template <class T, class A>
struct IsList<std::vector<T, A>> : std::true_type {};
template <class T, class A>
struct IsList<std::deque<T, A>> : std::true_type {};
template <class T, class A>
struct IsList<std::list<T, A>> : std::true_type {};

template <class T>
struct IsFixedArray : std::false_type {};
template <class T, size_t N>
struct IsFixedArray<std::array<T, N>> : std::true_type {};
template <class T, size_t N>
struct IsFixedArray<T[N]> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
ValueMap RecordToMap(const T& record) {
  ValueMap out;
  MapBuilder builder(out);
  record.Fields(builder);
  return out;
}

template <class T>
std::optional<Value> Convert(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return std::optional<Value>(std::in_place, v);
  } else if constexpr (IsFixedArray<T>::value) {
    return std::nullopt;
  } else if constexpr (Record<T>) {
    return std::optional<Value>(std::in_place, RecordToMap(v));
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return std::optional<Value>(std::in_place, v);
  } else if constexpr (std::is_enum_v<T>) {
    return std::optional<Value>(std::in_place, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_pointer_v<T>) {
    return std::optional<Value>(std::in_place, std::string_view(v));
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    if (v == nullptr) return std::nullopt;
    return std::optional<Value>(std::in_place, std::string_view(v));
  } else if constexpr (IsDuration<T>::value) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    return std::optional<Value>(std::in_place, static_cast<int64_t>(ns));
  } else if constexpr (std::is_pointer_v<T> || IsSmartPtr<T>::value || IsOptional<T>::value) {
    if (!v) return std::nullopt;
    return Convert(*v);
  } else if constexpr (IsList<T>::value) {
    ValueList out;
    for (const auto& e : v) {
      if (auto c = Convert(e)) out.push_back(std::move(*c));
    }
    return std::optional<Value>(std::in_place, std::move(out));
  } else if constexpr (IsMap<T>::value) {
    static_assert(std::is_convertible_v<const typename T::key_type&, std::string_view>,
                  "StructToMap converts only maps with text keys");
    ValueMap out;
    for (const auto& [k, e] : v) {
      std::optional<Value> c = Convert(e);
      out.insert_or_assign(std::string(std::string_view(k)), c ? std::move(*c) : Value());
    }
    return std::optional<Value>(std::in_place, std::move(out));
  } else {
    static_assert(sizeof(T) == 0, "StructToMap cannot convert this field type: give it a Fields() member");
  }
}

}  // namespace struct_detail

// The fields of `record` as a map (rules above); an empty map for a value
// that is not a record with a Fields() member.
template <class T>
ValueMap StructToMap(const T& record) {
  if constexpr (struct_detail::Record<T>) {
    return struct_detail::RecordToMap(record);
  } else {
    return {};
  }
}

}  // namespace kelvane::common
