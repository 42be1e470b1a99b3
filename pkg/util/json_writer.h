// A streaming JSON writer for payloads and files. Values are appended to a
// std::string (or handed in chunks to a sink) as they are written; nothing
// is built in memory first and no value allocates beyond the output buffer.
//
//   std::string out;
//   util::JsonWriter w(out);
//   w.BeginObject();
//   w.Field("metric", "system.load.1");
//   w.Key("points").BeginArray().Double(0.5).EndArray();
//   w.Field("tags", tag_map);          // maps are written with sorted keys
//   w.EndObject();
//   if (auto err = w.Finish()) { ... }
//
// The texts follow the agent's wire forms: "<", ">" and "&" are written as
// \u003c \u003e \u0026 (unless escapeHTML is off), U+2028 and U+2029 as
// \u2028 \u2029, control characters as \n \r \t or \u00XX, and invalid
// UTF-8 as \ufffd. Floats take their shortest form, in 'f' layout unless
// the magnitude is below 1e-6 or at least 1e21 ("1e-7", "1e+21").
//
// NaN and infinities cannot be written: the writer records the error
// `json: unsupported value: NaN` and stops writing. Misuse (a value where a
// key is due, an unbalanced end) is recorded the same way. After the first
// error every call does nothing, so checking error() or Finish() once at the
// end is enough; the output is then incomplete and must not be sent.
//
// Reading JSON is done with nlohmann-json, in the .cpp files that need it.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::util {

// Where a writer with no string of its own sends its output.
class JsonSink {
 public:
  virtual ~JsonSink() = default;
  virtual Error Write(std::string_view data) = 0;
};

struct JsonWriterOptions {
  // "<", ">" and "&" as \u003c \u003e \u0026; off writes them as they are.
  bool escapeHTML = true;
  // Empty for compact output; otherwise one level of indentation ("  "),
  // with a line break before each member and ": " after keys.
  std::string indent;
  // With a sink: the buffered size at which output is handed over.
  size_t flushBytes = 32 * 1024;
};

// Building blocks for code that keeps track of its own structure.
// Appends s as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view s, bool escape_html = true);
// Appends a float in the JSON form; NaN and infinities append nothing and
// return `json: unsupported value: NaN` (or +Inf, -Inf).
Error AppendJsonFloat(std::string& out, double v);
Error AppendJsonFloat32(std::string& out, float v);
// Checks that json holds exactly one JSON value (surrounding white space
// allowed) in valid UTF-8.
Error ValidateJson(std::string_view json);

class JsonWriter;

namespace json_detail {
template <class T>
concept SelfWriting = requires(const T& t, JsonWriter& w) { t.WriteJson(w); };
template <class T>
concept Range = requires(const T& t) {
  t.begin();
  t.end();
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;
// Maps whose own order already is the byte order of their string keys.
template <class T>
struct SortedByBytes : std::false_type {};
template <class V, class A>
struct SortedByBytes<std::map<std::string, V, std::less<std::string>, A>> : std::true_type {};
template <class V, class A>
struct SortedByBytes<std::map<std::string, V, std::less<>, A>> : std::true_type {};
template <class V, class A>
struct SortedByBytes<std::map<std::string_view, V, std::less<std::string_view>, A>> : std::true_type {};
template <class V, class A>
struct SortedByBytes<std::map<std::string_view, V, std::less<>, A>> : std::true_type {};
}  // namespace json_detail

class JsonWriter {
 public:
  // Appends to `out` (which it does not clear).
  explicit JsonWriter(std::string& out, JsonWriterOptions options = {});
  // Buffers and hands the output to `sink` in chunks; Finish() sends the rest.
  explicit JsonWriter(JsonSink& sink, JsonWriterOptions options = {});
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The name of the next member of the current object.
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  JsonWriter& Double(double v);
  // A float32 value, in its own shortest form (0.1f writes 0.1).
  JsonWriter& Float32(float v);
  // A JSON text inserted as one value. It is checked first: text that is
  // not exactly one valid JSON value is refused with an error.
  JsonWriter& Raw(std::string_view json);
  // As Raw, for text the caller has produced itself and knows is valid.
  JsonWriter& RawUnchecked(std::string_view json);

  // Any supported value: bool, integers, floats, strings, nullptr,
  // std::optional (empty is null), maps with string or integer keys (as
  // objects, keys sorted by their bytes), other ranges (as arrays), and
  // types with a `void WriteJson(JsonWriter&) const` member.
  template <class T>
  JsonWriter& Value(const T& v);
  // Key(key) then Value(v).
  template <class T>
  JsonWriter& Field(std::string_view key, const T& v) {
    Key(key);
    return Value(v);
  }
  // A map as an object with sorted keys.
  template <class M>
  JsonWriter& Map(const M& m);

  // The first error, or none.
  const Error& error() const { return err_; }
  bool ok() const { return !err_; }
  // Number of objects and arrays open.
  size_t depth() const { return stack_.size(); }
  // Checks that every object and array is closed, hands any buffered
  // output to the sink, and returns the first error.
  Error Finish();

 private:
  struct Frame {
    bool object = false;
    bool hasItems = false;
    bool keyPending = false;
  };

  bool BeforeValue();
  void AfterValue();
  void Newline(size_t depth);
  void Fail(Error err);
  JsonWriter& Begin(bool object);
  JsonWriter& End(bool object);
  template <class M>
  void WriteMapEntries(const M& m);

  std::string* out_;
  std::string buffer_;
  JsonSink* sink_ = nullptr;
  JsonWriterOptions options_;
  std::vector<Frame> stack_;
  size_t topValues_ = 0;
  Error err_;
};

template <class T>
JsonWriter& JsonWriter::Value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return Bool(v);
  } else if constexpr (std::is_same_v<T, char>) {
    static_assert(sizeof(T) == 0, "write a char as String(std::string_view(&c, 1)) or Int(c)");
    return *this;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Uint(v);
  } else if constexpr (std::is_enum_v<T>) {
    return Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    return Float32(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return Null();
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    return v ? String(v) : Null();
  } else if constexpr (json_detail::StringLike<T>) {
    return String(std::string_view(v));
  } else if constexpr (json_detail::IsOptional<T>::value) {
    return v ? Value(*v) : Null();
  } else if constexpr (json_detail::SelfWriting<T>) {
    v.WriteJson(*this);
    return *this;
  } else if constexpr (json_detail::Range<T>) {
    using Elem = std::remove_cvref_t<decltype(*v.begin())>;
    if constexpr (json_detail::IsPair<Elem>::value) {
      return Map(v);
    } else {
      BeginArray();
      for (const auto& e : v) Value(e);
      return EndArray();
    }
  } else {
    static_assert(sizeof(T) == 0, "type cannot be written as JSON: give it a WriteJson(JsonWriter&) const member");
    return *this;
  }
}

template <class M>
JsonWriter& JsonWriter::Map(const M& m) {
  BeginObject();
  WriteMapEntries(m);
  return EndObject();
}

template <class M>
void JsonWriter::WriteMapEntries(const M& m) {
  using Elem = std::remove_cvref_t<decltype(*m.begin())>;
  using K = std::remove_cvref_t<typename Elem::first_type>;
  if constexpr (json_detail::SortedByBytes<M>::value) {
    for (const auto& [k, v] : m) {
      Key(k);
      Value(v);
    }
  } else if constexpr (json_detail::StringLike<K>) {
    std::vector<const Elem*> entries;
    entries.reserve(m.size());
    for (const auto& e : m) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](const Elem* a, const Elem* b) {
      return std::string_view(a->first) < std::string_view(b->first);
    });
    for (const Elem* e : entries) {
      Key(std::string_view(e->first));
      Value(e->second);
    }
  } else if constexpr (std::is_integral_v<K> && !std::is_same_v<K, bool>) {
    // Integer keys are written as their decimal text and sorted as text.
    std::vector<std::pair<std::string, const Elem*>> entries;
    entries.reserve(m.size());
    for (const auto& e : m) entries.emplace_back(std::to_string(e.first), &e);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, e] : entries) {
      Key(k);
      Value(e->second);
    }
  } else {
    static_assert(sizeof(K) == 0, "JSON object keys must be strings or integers");
  }
}

}  // namespace kelvane::util
