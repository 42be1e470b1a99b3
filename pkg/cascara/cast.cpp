/*
 * Converts a `Value` to a requested C++ type and returns either the result or an error. The
 * conversions switch on the kind of the value: numbers are cast, and text goes through the parsers
 * here or through helpers for dates, durations and JSON. `ParseInt` and `ParseUint` share one
 * digit loop, and the signed conversions share `ToSigned`. A value of kind None gives the zero
 * value for text, booleans and integers, but is an error for floats, durations, times, lists and
 * maps.
 */
#include "pkg/cascara/cast.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "pkg/cascara/codecs.h"
#include "pkg/util/ascii.h"
#include "pkg/util/strfmt.h"

namespace kelvane::cascara {
namespace {

using util::Error;


Error SyntaxError(std::string_view s) { return util::Errorf("parsing %q: invalid syntax", s); }
Error RangeError(std::string_view s) { return util::Errorf("parsing %q: value out of range", s); }

// The message quotes the value itself and its type. `target` is only the name shown there and does
// not affect a conversion.
Error CastError(const Value& v, std::string_view target) {
  return Error("unable to cast " + v.Literal() + " of type " + std::string(v.TypeName()) + " to " +
               std::string(target));
}

// Underscores may only separate digits (or follow a base prefix).
bool UnderscoreOK(std::string_view s) {
  // Holds the class of the previous character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore and '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (util::AsciiLower(s[1]) == 'b' || util::AsciiLower(s[1]) == 'o' || util::AsciiLower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which lets "0x_1f" pass.
    saw = '0';
    hex = util::AsciiLower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && util::AsciiLower(c) >= 'a' && util::AsciiLower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Refuses a leading underscore and a doubled one, as in "1__2".
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // An underscore at the end has no digit after it.
  return saw != '_';
}

// Unsigned parse with base prefixes; `orig` is the text quoted in errors.
std::expected<uint64_t, Error> ParseUintBase0(std::string_view s, std::string_view orig) {
  if (s.empty()) return std::unexpected(SyntaxError(orig));
  std::string_view digits = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // At least one character must follow the prefix. A bare "0x" therefore falls through to the
    // octal case, where 'x' is refused as a digit.
    if (s.size() >= 3 && util::AsciiLower(s[1]) == 'b') {
      base = 2;
      digits = s.substr(2);
    } else if (s.size() >= 3 && util::AsciiLower(s[1]) == 'o') {
      base = 8;
      digits = s.substr(2);
    } else if (s.size() >= 3 && util::AsciiLower(s[1]) == 'x') {
      base = 16;
      digits = s.substr(2);
    } else {
      // A leading zero alone means octal: "010" is 8 and "08" is a syntax error. For "0" no digits
      // are left and the result is 0.
      base = 8;
      digits = s.substr(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  for (char c : digits) {
    unsigned d;
    if (c == '_') {
      // Underscores are skipped here, and their placement is checked once after the loop, when the
      // digits are known to be valid.
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (util::AsciiLower(c) >= 'a' && util::AsciiLower(c) <= 'z') {
      // Letters map to 10 through 35 whatever the base is; the comparison with `base` below
      // refuses those that do not belong, such as 'a' in a decimal number.
      d = static_cast<unsigned>(util::AsciiLower(c) - 'a' + 10);
    } else {
      return std::unexpected(SyntaxError(orig));
    }
    if (d >= base) return std::unexpected(SyntaxError(orig));
    // Both tests run before the arithmetic, so `n` cannot wrap around. The first covers the
    // multiplication, the second the addition: 18446744073709551615 is accepted, and with a final
    // 6 instead of 5 it is out of range.
    if (n > max / base || n * base > max - d) return std::unexpected(RangeError(orig));
    n = n * base + d;
  }
  if (underscores && !UnderscoreOK(s)) return std::unexpected(SyntaxError(orig));
  return n;
}


// Splits at runs of whitespace and yields no empty items: " a  b " gives "a" and "b", and a blank
// text gives an empty list.
StringList Fields(std::string_view s) {
  StringList out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && util::IsSpace(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !util::IsSpace(s[i])) i++;
    // Trailing whitespace leaves an empty last piece, which is dropped here.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string FloatText(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // Fixed notation never uses an exponent, so very large and very small numbers give long texts.
  // The longest for a double is under 330 characters, which is why the result of `to_chars` is
  // used without an error check.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Float to a signed integer, truncated toward zero; values that do not fit
// (and NaN) are refused rather than left to undefined behaviour.
std::expected<int64_t, Error> FloatToInt(const Value& v, std::string_view target) {
  double f = *v.floating();
  // The upper bound is excluded because 2^63 is exact as a double but one more than the largest
  // int64_t. The condition is written as a negation so that NaN, for which every comparison is
  // false, is refused as well.
  if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) return std::unexpected(CastError(v, target));
  return static_cast<int64_t>(f);
}

}  // namespace

std::expected<bool, Error> ParseBool(std::string_view s) {
  if (auto b = util::ParseBoolText(s)) return *b;
  return std::unexpected(SyntaxError(s));
}

std::expected<uint64_t, Error> ParseUint(std::string_view s) { return ParseUintBase0(s, s); }

// Strips one sign, parses the rest as unsigned and then applies the signed limits. A second sign,
// as in "+-5", fails as an invalid digit.
std::expected<int64_t, Error> ParseInt(std::string_view s) {
  if (s.empty()) return std::unexpected(SyntaxError(s));
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  auto un = ParseUintBase0(body, s);
  if (!un) return std::unexpected(un.error());
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && *un >= kCutoff) return std::unexpected(RangeError(s));
  // The negative side reaches one further than the positive: "-9223372036854775808" is accepted,
  // while the same digits without the sign are out of range.
  if (neg && *un > kCutoff) return std::unexpected(RangeError(s));
  // The negation is done in unsigned arithmetic, because the magnitude 2^63 has no positive
  // int64_t to negate.
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

std::expected<double, Error> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // The sign is already gone, so another one is an error; `from_chars` would accept a minus here
  // by itself. It would also accept the "nan(...)" form, which the test for a parenthesis
  // excludes.
  if (body.empty() || body[0] == '+' || body[0] == '-' || body.find('(') != std::string_view::npos) {
    return std::unexpected(SyntaxError(s));
  }
  auto fmt = std::chars_format::general;
  if (body.size() > 2 && body[0] == '0' && util::AsciiLower(body[1]) == 'x') {
    // In hex format `from_chars` expects the digits without their "0x" prefix.
    body.remove_prefix(2);
    fmt = std::chars_format::hex;
  }
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d, fmt);
  if (r.ec == std::errc::result_out_of_range) return std::unexpected(RangeError(s));
  // `from_chars` stops at the first character it cannot use and still reports success, so "1.5x"
  // is caught only by comparing the end pointer.
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::unexpected(SyntaxError(s));
  return neg ? -d : d;
}

std::expected<std::string, Error> ToStringE(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None:
      return std::string();
    case Value::Kind::String:
      return *v.string();
    case Value::Kind::Bool:
      return std::string(*v.boolean() ? "true" : "false");
    case Value::Kind::Int:
      return std::to_string(*v.integer());
    case Value::Kind::Uint:
      return std::to_string(*v.unsigned_integer());
    case Value::Kind::Float:
      return FloatText(*v.floating());
    case Value::Kind::Duration:
      return util::FormatDuration(*v.duration());
    case Value::Kind::Time:
      return FormatTime(*v.time());
    default:
      return std::unexpected(CastError(v, "string"));
  }
}

// Among the numbers only the signed kind is accepted; unsigned and float values give an error.
std::expected<bool, Error> ToBoolE(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None:
      return false;
    case Value::Kind::Bool:
      return *v.boolean();
    case Value::Kind::Int:
      return *v.integer() != 0;
    case Value::Kind::String:
      return ParseBool(*v.string());
    default:
      return std::unexpected(CastError(v, "bool"));
  }
}

namespace {

// Common part of the signed conversions. Floats lose their fraction, so 2.9 becomes 2, and text
// must be a whole number, so "2.9" is an error.
std::expected<int64_t, Error> ToSigned(const Value& v, std::string_view target) {
  switch (v.kind()) {
    case Value::Kind::None:
      return 0;
    case Value::Kind::Int:
      return *v.integer();
    case Value::Kind::Uint:
      return static_cast<int64_t>(*v.unsigned_integer());
    case Value::Kind::Float:
      return FloatToInt(v, target);
    case Value::Kind::Bool:
      return *v.boolean() ? 1 : 0;
    case Value::Kind::String:
      return ParseInt(*v.string());
    default:
      return std::unexpected(CastError(v, target));
  }
}

}  // namespace

std::expected<int64_t, Error> ToIntE(const Value& v) { return ToSigned(v, "int"); }
std::expected<int64_t, Error> ToInt64E(const Value& v) { return ToSigned(v, "int64"); }

std::expected<int32_t, Error> ToInt32E(const Value& v) {
  auto r = ToSigned(v, "int32");
  if (!r) return std::unexpected(r.error());
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*r)));
}

std::expected<uint64_t, Error> ToUintE(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None:
      return 0;
    case Value::Kind::Uint:
      return *v.unsigned_integer();
    case Value::Kind::Int:
      if (*v.integer() < 0) return std::unexpected(Error("unable to cast negative value"));
      return static_cast<uint64_t>(*v.integer());
    case Value::Kind::Float: {
      double f = *v.floating();
      // Tested before truncation, so -0.5 is refused although it would truncate to 0.
      if (f < 0) return std::unexpected(Error("unable to cast negative value"));
      // 2^64 is the first value that does not fit. NaN passes the test for negatives and is
      // stopped here.
      if (!(f < 18446744073709551616.0)) return std::unexpected(CastError(v, "uint"));
      return static_cast<uint64_t>(f);
    }
    case Value::Kind::Bool:
      return *v.boolean() ? 1u : 0u;
    case Value::Kind::String: {
      auto r = ParseUint(*v.string());
      // The parser's message is wrapped together with the value, whereas the signed conversions
      // return it unchanged.
      if (!r) return std::unexpected(util::Errorf("unable to cast %s to uint: %s", v.Literal(), r.error().message()));
      return *r;
    }
    default:
      return std::unexpected(CastError(v, "uint"));
  }
}

std::expected<double, Error> ToFloat64E(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Float:
      return *v.floating();
    case Value::Kind::Int:
      return static_cast<double>(*v.integer());
    case Value::Kind::Uint:
      return static_cast<double>(*v.unsigned_integer());
    case Value::Kind::Bool:
      return *v.boolean() ? 1.0 : 0.0;
    case Value::Kind::String:
      return ParseFloat(*v.string());
    default:
      return std::unexpected(CastError(v, "float64"));
  }
}

std::expected<util::Duration, Error> ToDurationE(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Duration:
      return *v.duration();
    case Value::Kind::Int:
      // A bare number counts nanoseconds, the same unit that text without a unit gets below.
      return util::Duration(*v.integer());
    case Value::Kind::Uint:
      return util::Duration(static_cast<int64_t>(*v.unsigned_integer()));
    case Value::Kind::Float: {
      auto n = FloatToInt(v, "Duration");
      if (!n) return std::unexpected(n.error());
      return util::Duration(*n);
    }
    case Value::Kind::String: {
      const std::string& s = *v.string();
      // A text without any unit letter is a count of nanoseconds.
      if (s.find_first_of("nsuhm") != std::string::npos || s.find("\xc2\xb5") != std::string::npos) {
        return util::ParseDuration(s);
      }
      // Text that is no number also gets the suffix: "abc" becomes "abcns" and is left for
      // `ParseDuration` to refuse.
      return util::ParseDuration(s + "ns");
    }
    default:
      return std::unexpected(CastError(v, "Duration"));
  }
}

std::expected<util::Time, Error> ToTimeE(const Value& v) {
  // Takes seconds since the epoch. A common floating type lets signed and unsigned inputs share
  // one range test before they are narrowed to int64_t.
  auto from_seconds = [&](long double secs) -> std::expected<util::Time, Error> {
    // sys_time<nanoseconds> spans the years 1677 to 2262.
    if (secs > 9223372036.0L || secs < -9223372036.0L) return std::unexpected(CastError(v, "Time"));
    // The limit above keeps this product inside int64_t: 9223372036 seconds give
    // 9223372036000000000 nanoseconds.
    return util::Time(util::Duration(static_cast<int64_t>(secs) * 1000000000));
  };
  switch (v.kind()) {
    case Value::Kind::Time:
      return *v.time();
    case Value::Kind::Int:
      return from_seconds(static_cast<long double>(*v.integer()));
    case Value::Kind::Uint:
      return from_seconds(static_cast<long double>(*v.unsigned_integer()));
    case Value::Kind::String:
      return StringToDate(*v.string());
    default:
      return std::unexpected(CastError(v, "Time"));
  }
}

std::expected<StringList, Error> ToStringSliceE(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::StringList:
      return *v.strings();
    case Value::Kind::List: {
      StringList out;
      out.reserve(v.list()->size());
      // An element with no text form, such as a nested map, becomes an empty string instead of
      // failing the list, so the length and positions are kept.
      for (const auto& e : *v.list()) out.push_back(ToStringE(e).value_or(std::string()));
      return out;
    }
    case Value::Kind::String: {
      const std::string& s = *v.string();
      size_t first = s.find_first_not_of(" \t\r\n");
      if (first != std::string::npos && s[first] == '[') {
        // If the text starts with a bracket but is not accepted as a JSON array of strings, it is
        // split at whitespace like other text.
        if (auto parsed = ParseJsonStringArray(s)) return *parsed;
      }
      return Fields(s);
    }
    case Value::Kind::None:
    case Value::Kind::Map:
      return std::unexpected(CastError(v, "[]string"));
    default: {
      // A single scalar becomes a list of one item: the number 5 gives "5".
      auto s = ToStringE(v);
      if (!s) return std::unexpected(CastError(v, "[]string"));
      return StringList{*s};
    }
  }
}

// Text is accepted when it is a JSON object. Valid JSON of another shape, such as an array, gives
// the cast error for the original text.
std::expected<Map, Error> ToStringMapE(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Map:
      return *v.map();
    case Value::Kind::String: {
      auto parsed = ParseJsonValue(*v.string());
      if (!parsed) return std::unexpected(parsed.error());
      if (!parsed->IsMap()) return std::unexpected(CastError(v, "map[string]value"));
      return *parsed->map();
    }
    default:
      return std::unexpected(CastError(v, "map[string]value"));
  }
}

std::expected<StringMapString, Error> ToStringMapStringE(const Value& v) {
  StringMapString out;
  switch (v.kind()) {
    case Value::Kind::Map:
      // Elements of a real map convert leniently: a number becomes its text, and a nested list or
      // map becomes an empty string.
      for (const auto& [k, e] : *v.map()) out.emplace(k, ToStringE(e).value_or(std::string()));
      return out;
    case Value::Kind::String: {
      auto parsed = ParseJsonValue(*v.string());
      if (!parsed) return std::unexpected(parsed.error());
      if (!parsed->IsMap()) return std::unexpected(CastError(v, "map[string]string"));
      for (const auto& [k, e] : *parsed->map()) {
        // JSON text is held to a stricter rule than a map value: {"a": 1} is refused here, while a
        // map holding the integer 1 gives "1".
        if (!e.string()) return std::unexpected(util::Errorf("value of %q is not a string", k));
        out.emplace(k, *e.string());
      }
      return out;
    }
    default:
      return std::unexpected(CastError(v, "map[string]string"));
  }
}

std::expected<StringMapStringSlice, Error> ToStringMapStringSliceE(const Value& v) {
  StringMapStringSlice out;
  switch (v.kind()) {
    case Value::Kind::Map:
      for (const auto& [k, e] : *v.map()) {
        if (e.string()) {
          // Text becomes one item and is not split, so "a b" stays whole. `ToStringSliceE` would
          // make two items of it.
          out.emplace(k, StringList{*e.string()});
          continue;
        }
        auto list = ToStringSliceE(e);
        // One element that cannot become a list fails the whole conversion, and the error quotes
        // the whole map.
        if (!list) return std::unexpected(CastError(v, "map[string][]string"));
        out.emplace(k, std::move(*list));
      }
      return out;
    case Value::Kind::String: {
      auto parsed = ParseJsonValue(*v.string());
      if (!parsed) return std::unexpected(parsed.error());
      if (!parsed->IsMap()) return std::unexpected(CastError(v, "map[string][]string"));
      for (const auto& [k, e] : *parsed->map()) {
        const List* list = e.list();
        // As in the string map, JSON text must match exactly: {"k": "a"} is refused, although a
        // map value with the same content gives a list of one.
        if (!list) return std::unexpected(util::Errorf("value of %q is not a list of strings", k));
        StringList strings;
        for (const auto& s : *list) {
          if (!s.string()) return std::unexpected(util::Errorf("value of %q is not a list of strings", k));
          strings.push_back(*s.string());
        }
        out.emplace(k, std::move(strings));
      }
      return out;
    }
    default:
      return std::unexpected(CastError(v, "map[string][]string"));
  }
}

}  // namespace kelvane::cascara
