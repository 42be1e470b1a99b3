// printf-style formatting with the verbs the agent's messages use:
//   %v %s %q %d %x %X %o %O %b %c %U %t %e %E %f %F %g %G %p %T %w %%
// with flags (+ - # 0 space), width and precision, e.g. "%5.2f", "%-10s",
// "*" for a width or precision taken from the arguments, and explicit
// argument indexes ("%[2]d %[1]d").
//
//   util::Sprintf("listening on %s:%d", host, port);
//   util::Errorf("unable to load Kelvane config file: %w", err);
//
// Values print the way the agent's texts expect them: floats in shortest
// form ("1e+06", "0.5"), durations as "1m0s", errors as their message,
// absent errors as "<nil>", lists as "[a b c]", booleans as true/false.
// A type with a `std::string String() const` member prints through it.
//
// Mistakes show in the output instead of failing: "%!d(MISSING)",
// "%!d(string=x)", "%!(EXTRA int=1)", "%!(NOVERB)", "%!d(BADINDEX)",
// "%!(BADWIDTH)", "%!(BADPREC)". Widths count runes, not bytes.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::util {

// How one value is printed: the verb with its flags, width and precision.
struct FmtSpec {
  bool plus = false, minus = false, sharp = false, zero = false, space = false;
  // %+v and %#v: the flags as given to %v, which the plain flags do not carry.
  bool plusV = false, sharpV = false;
  int width = -1;  // -1: none
  int prec = -1;   // -1: none
  char verb = 'v';
};

// One formatting argument, type-erased. Cheap to build; refers to the
// caller's values, which outlive the call.
class FmtArg {
 public:
  enum class Kind { Int, Uint, Float, Bool, String, Error, Duration, Char, Pointer, Nil, Custom };

  // Writes the value as `spec` asks (lists and maps pass it to each element).
  using CustomFn = void (*)(const void* value, const FmtSpec& spec, std::string& out);

  FmtArg(bool v) : kind_(Kind::Bool) { u_.b = v; }
  FmtArg(char v) : kind_(Kind::Char) { u_.i = static_cast<unsigned char>(v); }
  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>)
  FmtArg(T v) : kind_(Kind::Int) { u_.i = v; }
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  FmtArg(T v) : kind_(Kind::Uint) { u_.u = v; }
  template <class T>
    requires std::is_enum_v<T>
  FmtArg(T v) : kind_(Kind::Int) { u_.i = static_cast<int64_t>(v); }
  FmtArg(float v) : kind_(Kind::Float), float32_(true) { u_.f = v; }
  FmtArg(double v) : kind_(Kind::Float) { u_.f = v; }
  FmtArg(const char* v) : kind_(v ? Kind::String : Kind::Nil) { s_ = v ? std::string_view(v) : std::string_view(); }
  FmtArg(std::string_view v) : kind_(Kind::String) { s_ = v; }
  FmtArg(const std::string& v) : kind_(Kind::String) { s_ = v; }
  // Other types that read as a text.
  template <class T>
    requires(std::is_class_v<T> && std::is_convertible_v<const T&, std::string_view> &&
             !std::is_same_v<T, std::string> && !std::is_same_v<T, std::string_view>)
  FmtArg(const T& v) : kind_(Kind::String) {
    s_ = std::string_view(v);
  }
  FmtArg(const Error& e) : kind_(Kind::Error) { p_ = &e; }
  FmtArg(std::nullptr_t) : kind_(Kind::Nil) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d) : kind_(Kind::Duration) {
    u_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  FmtArg(const void* p) : kind_(Kind::Pointer) { p_ = p; }
  // Anything else: lists, maps, optionals and Stringers.
  template <class T>
    requires(!std::is_arithmetic_v<T> && !std::is_enum_v<T> && !std::is_pointer_v<T> &&
             !std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, Error>)
  FmtArg(const T& v) : kind_(Kind::Custom), custom_(&FormatCustom<T>) {
    p_ = &v;
  }

  Kind kind() const { return kind_; }
  int64_t i() const { return u_.i; }
  uint64_t u() const { return u_.u; }
  double f() const { return u_.f; }
  bool b() const { return u_.b; }
  bool float32() const { return float32_; }
  std::string_view s() const { return s_; }
  const Error& error() const { return *static_cast<const Error*>(p_); }
  const void* pointer() const { return p_; }
  void custom(const FmtSpec& spec, std::string& out) const { custom_(p_, spec, out); }
  void custom(char verb, std::string& out) const {
    FmtSpec spec;
    spec.verb = verb;
    custom_(p_, spec, out);
  }

 private:
  template <class T>
  static void FormatCustom(const void* value, const FmtSpec& spec, std::string& out);

  Kind kind_;
  bool float32_ = false;
  union {
    int64_t i;
    uint64_t u;
    double f;
    bool b;
  } u_{};
  std::string_view s_;
  const void* p_ = nullptr;
  CustomFn custom_ = nullptr;
};

// The engine behind Sprintf and Errorf.
std::string VSprintf(std::string_view format, std::span<const FmtArg> args);
// Appends one value as %v (or the given verb, without flags) prints it.
void AppendValue(std::string& out, const FmtArg& arg, char verb = 'v');
// Appends one value with a full spec.
void AppendValue(std::string& out, const FmtArg& arg, const FmtSpec& spec);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return VSprintf(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return VSprintf(format, std::span<const FmtArg>(list, sizeof...(Args)));
  }
}

// Values printed one after another, as %v, separated by spaces where
// neither side is a string (Sprint rules).
std::string VSprint(std::span<const FmtArg> args);
template <class... Args>
std::string Sprint(const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return {};
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return VSprint(std::span<const FmtArg>(list, sizeof...(Args)));
  }
}

// An Error with the formatted message. The Error argument matched by %w
// becomes the wrapped cause (%w prints like %v); with several %w, the first
// argument among them is the cause. Sprintf also prints an Error under %w
// as %v. %w of anything but a set Error prints as a bad verb.
Error VErrorf(std::string_view format, std::span<const FmtArg> args);
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return VErrorf(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return VErrorf(format, std::span<const FmtArg>(list, sizeof...(Args)));
  }
}

// Go's strconv.Quote: double-quoted, with escapes for control characters
// and invalid UTF-8, printable Unicode kept.
std::string Quote(std::string_view s);
// As Quote, with every non-ASCII rune escaped (\u00e9, \U0001f600).
std::string QuoteToASCII(std::string_view s);

// Shortest text that reads back to the same float ('g' with the smallest
// precision): 1e+06, 123456, 1e-07, 0.5, +Inf, -Inf, NaN.
std::string FormatFloatShortest(double v, int bits = 64);

namespace fmt_detail {
// Prints the text of a String() member: as a string for %v %s %q %x %X,
// as a bad verb otherwise.
void AppendStringer(std::string& out, std::string_view text, const FmtSpec& spec);

template <class T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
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
}  // namespace fmt_detail

template <class T>
void FmtArg::FormatCustom(const void* value, const FmtSpec& spec, std::string& out) {
  const T& v = *static_cast<const T*>(value);
  if constexpr (fmt_detail::Stringer<T>) {
    const std::string text = v.String();
    fmt_detail::AppendStringer(out, text, spec);
  } else if constexpr (fmt_detail::IsOptional<T>::value) {
    if (v) {
      AppendValue(out, FmtArg(*v), spec);
    } else {
      out += "<nil>";
    }
  } else if constexpr (fmt_detail::Range<T>) {
    using Elem = std::remove_cvref_t<decltype(*v.begin())>;
    if constexpr (fmt_detail::IsPair<Elem>::value) {
      // Maps print as map[k:v k:v], sorted by key whatever the container.
      using Key = std::remove_cvref_t<typename Elem::first_type>;
      std::vector<const Elem*> entries;
      for (const auto& e : v) entries.push_back(&e);
      if constexpr (std::totally_ordered<Key>) {
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Elem* a, const Elem* b) { return a->first < b->first; });
      }
      out += "map[";
      bool first = true;
      for (const Elem* e : entries) {
        if (!first) out += ' ';
        first = false;
        AppendValue(out, FmtArg(e->first), spec);
        out += ':';
        AppendValue(out, FmtArg(e->second), spec);
      }
      out += ']';
    } else {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        AppendValue(out, FmtArg(e), spec);
      }
      out += ']';
    }
  } else {
    static_assert(sizeof(T) == 0, "type cannot be formatted: give it a String() member");
  }
}

}  // namespace kelvane::util
