/*
 * Turns a dynamically typed Value into C++ targets, one function per kind of target, and builds
 * the DecoderConfig that steers them. The Decode template first passes the input through Hook,
 * then picks the matching function by the target's type. Scalars are written straight to the
 * target or to a wider local that Decode narrows, while ListElements and MapEntries only open up
 * containers whose elements Decode then visits. Failures come back as util::Error values carrying
 * the path of the field, and Join merges those of sibling fields or elements. No state is kept
 * between calls.
 */
#include "pkg/cascara/decode.h"

#include <cmath>

#include "pkg/cascara/cast.h"
#include "pkg/util/strfmt.h"

namespace kelvane::cascara {

// The option copies its hook into the config, so one option can be applied to several configs. An
// empty `hook` switches hooks off, since Hook then passes values through unchanged.
DecoderConfigOption DecodeHook(DecodeHookFunc hook) {
  return [hook = std::move(hook)](DecoderConfig& c) { c.decodeHook = hook; };
}

DecodeHookFunc ComposeDecodeHookFunc(std::vector<DecodeHookFunc> hooks) {
  // `to` stays the same along the chain even when an earlier hook has changed the value's kind.
  // The first error ends the chain, and with no hooks the input comes back as it was.
  return [hooks = std::move(hooks)](const Value& from, TargetKind to) -> std::expected<Value, util::Error> {
    Value v = from;
    for (const auto& h : hooks) {
      if (!h) continue;
      auto r = h(v, to);
      if (!r) return r;
      v = std::move(*r);
    }
    return v;
  };
}

DecodeHookFunc StringToTimeDurationHookFunc() {
  return [](const Value& from, TargetKind to) -> std::expected<Value, util::Error> {
    // Input that doesn't concern this hook must be returned unchanged, not refused, because the
    // other hooks and the decoder still need it.
    if (to != TargetKind::Duration || !from.string()) return from;
    auto d = util::ParseDuration(*from.string());
    if (!d) return std::unexpected(d.error());
    return Value(*d);
  };
}

DecodeHookFunc StringToSliceHookFunc(std::string sep) {
  return [sep = std::move(sep)](const Value& from, TargetKind to) -> std::expected<Value, util::Error> {
    if (to != TargetKind::List || !from.string()) return from;
    const std::string& s = *from.string();
    StringList out;
    // An empty text means no elements; the loop below would yield one empty element instead.
    if (s.empty()) return Value(out);
    size_t start = 0;
    while (true) {
      // An empty separator would match at `start` without moving it forward and loop forever, so
      // the whole text is kept as one element. With ",", "a,b,c" is cut at starts 0, 2 and 4, and
      // "a," gives "a" and "". Pieces are not trimmed.
      size_t at = sep.empty() ? std::string::npos : s.find(sep, start);
      if (at == std::string::npos) {
        out.push_back(s.substr(start));
        break;
      }
      out.push_back(s.substr(start, at - start));
      start = at + sep.size();
    }
    return Value(out);
  };
}

DecoderConfig MakeDecoderConfig(const std::vector<DecoderConfigOption>& opts, bool error_unused) {
  DecoderConfig c;
  c.weaklyTypedInput = true;
  c.errorUnused = error_unused;
  c.decodeHook = ComposeDecodeHookFunc({StringToTimeDurationHookFunc(), StringToSliceHookFunc(",")});
  // Options run last and in order, so a later one wins. One that sets decodeHook drops both
  // default hooks; to keep them, a caller has to compose them with its own.
  for (const auto& opt : opts) {
    if (opt) opt(c);
  }
  return c;
}

namespace decode_detail {
namespace {

util::Error Unconvertible(const Value& v, std::string_view want, std::string_view name) {
  return util::Errorf("'%s' expected type '%s', got unconvertible type '%s', value: '%s'", name, want,
                      v.TypeName(), v.String());
}

util::Error Wrap(std::string_view name, const util::Error& err) {
  return util::Errorf("cannot parse '%s' as %s", name, err);
}

}  // namespace

// Folds ASCII letters only, independent of the locale; other bytes, such as those of UTF-8
// sequences, stay as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// An empty list gives the default error, which callers test as success. A single error keeps its
// text unchanged, and two or more become a counted list.
util::Error Join(std::vector<util::Error> errs) {
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs[0];
  std::string text = std::to_string(errs.size()) + " errors occurred:";
  for (const auto& e : errs) text += "\n\t* " + e.message();
  return util::Error(text);
}

util::Error Hook(const Value& in, TargetKind to, const DecoderConfig& c, std::string_view name, Value* out) {
  // Hooks are not run on an absent value. Decode sees None afterwards and returns before touching
  // the target.
  if (!c.decodeHook || in.IsNone()) {
    *out = in;
    return {};
  }
  auto r = c.decodeHook(in, to);
  if (!r) return util::Errorf("error decoding '%s': %s", name, r.error());
  *out = std::move(*r);
  return {};
}

// A real boolean is accepted in either mode, other kinds only under weak typing. Numbers are true
// unless zero, and an empty text is false. `out` is written only on success.
util::Error DecodeBool(const Value& v, bool& out, const DecoderConfig& c, std::string_view name) {
  if (auto b = v.boolean()) {
    out = *b;
    return {};
  }
  if (!c.weaklyTypedInput) return Unconvertible(v, "bool", name);
  switch (v.kind()) {
    case Value::Kind::Int:
      out = *v.integer() != 0;
      return {};
    case Value::Kind::Uint:
      out = *v.unsigned_integer() != 0;
      return {};
    case Value::Kind::Float:
      out = *v.floating() != 0;
      return {};
    case Value::Kind::String: {
      if (v.string()->empty()) {
        out = false;
        return {};
      }
      auto b = ParseBool(*v.string());
      if (!b) return Wrap(name, util::Errorf("bool: %s", b.error()));
      out = *b;
      return {};
    }
    default:
      return Unconvertible(v, "bool", name);
  }
}

// Collects the number in `x` and assigns `out` only after the range check at the end, so a failure
// leaves it alone. `min` and `max` are the limits of the caller's real integer type.
util::Error DecodeInt(const Value& v, int64_t min, int64_t max, int64_t& out, const DecoderConfig& c,
                      std::string_view name) {
  int64_t x = 0;
  switch (v.kind()) {
    case Value::Kind::Int:
      x = *v.integer();
      break;
    case Value::Kind::Uint:
      // Compared as unsigned before the cast: 2^63 would turn into a negative int64_t and could
      // then pass the check at the end.
      if (*v.unsigned_integer() > static_cast<uint64_t>(max)) return util::Errorf("'%s' overflows: %v", name, v);
      x = static_cast<int64_t>(*v.unsigned_integer());
      break;
    case Value::Kind::Float: {
      double f = *v.floating();
      if (!c.weaklyTypedInput && f != std::trunc(f)) return Unconvertible(v, "int", name);
      // The upper bound is exclusive because 2^63 is exact as a double while the largest int64_t
      // is not. Writing the test negated also refuses NaN, and casting a value outside this range
      // would be undefined. Under weak typing a fraction is cut towards zero, so 2.9 gives 2.
      if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) {
        return util::Errorf("'%s' overflows: %v", name, v);
      }
      x = static_cast<int64_t>(f);
      break;
    }
    case Value::Kind::Duration:
      x = v.duration()->count();
      break;
    case Value::Kind::Bool:
      if (!c.weaklyTypedInput) return Unconvertible(v, "int", name);
      x = *v.boolean() ? 1 : 0;
      break;
    case Value::Kind::String: {
      if (!c.weaklyTypedInput) return Unconvertible(v, "int", name);
      // An empty text counts as 0 and still passes through the range check.
      if (v.string()->empty()) break;
      auto r = ParseInt(*v.string());
      if (!r) return Wrap(name, util::Errorf("int: %s", r.error()));
      x = *r;
      break;
    }
    default:
      return Unconvertible(v, "int", name);
  }
  // For an int8_t target the limits are -128 and 127, so 300 fails here instead of being truncated
  // by the caller's cast.
  if (x < min || x > max) return util::Errorf("'%s' overflows: %v", name, v);
  out = x;
  return {};
}

// Works like DecodeInt with a lower bound of zero, but a duration is refused here.
util::Error DecodeUint(const Value& v, uint64_t max, uint64_t& out, const DecoderConfig& c, std::string_view name) {
  uint64_t x = 0;
  switch (v.kind()) {
    case Value::Kind::Uint:
      x = *v.unsigned_integer();
      break;
    case Value::Kind::Int:
      if (*v.integer() < 0) return util::Errorf("cannot parse '%s', %v overflows uint", name, v);
      x = static_cast<uint64_t>(*v.integer());
      break;
    case Value::Kind::Float: {
      double f = *v.floating();
      // Tested before the fraction, so -0.5 is an overflow even though cutting it would give 0.
      // NaN fails here too.
      if (!(f >= 0 && f < 18446744073709551616.0)) return util::Errorf("cannot parse '%s', %v overflows uint", name, v);
      if (!c.weaklyTypedInput && f != std::trunc(f)) return Unconvertible(v, "uint", name);
      x = static_cast<uint64_t>(f);
      break;
    }
    case Value::Kind::Bool:
      if (!c.weaklyTypedInput) return Unconvertible(v, "uint", name);
      x = *v.boolean() ? 1 : 0;
      break;
    case Value::Kind::String: {
      if (!c.weaklyTypedInput) return Unconvertible(v, "uint", name);
      if (v.string()->empty()) break;
      auto r = ParseUint(*v.string());
      if (!r) return Wrap(name, util::Errorf("uint: %s", r.error()));
      x = *r;
      break;
    }
    default:
      return Unconvertible(v, "uint", name);
  }
  if (x > max) return util::Errorf("'%s' overflows: %v", name, v);
  out = x;
  return {};
}

// Integers are accepted even without weak typing; beyond 2^53 they may be rounded.
util::Error DecodeFloat(const Value& v, double& out, const DecoderConfig& c, std::string_view name) {
  switch (v.kind()) {
    case Value::Kind::Float:
      out = *v.floating();
      return {};
    case Value::Kind::Int:
      out = static_cast<double>(*v.integer());
      return {};
    case Value::Kind::Uint:
      out = static_cast<double>(*v.unsigned_integer());
      return {};
    case Value::Kind::Bool:
      if (!c.weaklyTypedInput) return Unconvertible(v, "float", name);
      out = *v.boolean() ? 1 : 0;
      return {};
    case Value::Kind::String: {
      if (!c.weaklyTypedInput) return Unconvertible(v, "float", name);
      if (v.string()->empty()) {
        out = 0;
        return {};
      }
      auto r = ParseFloat(*v.string());
      if (!r) return Wrap(name, util::Errorf("float: %s", r.error()));
      out = *r;
      return {};
    }
    default:
      return Unconvertible(v, "float", name);
  }
}

// Weak typing turns scalars into text, so 1 becomes "1", but lists and maps are refused in both
// modes.
util::Error DecodeString(const Value& v, std::string& out, const DecoderConfig& c, std::string_view name) {
  if (auto s = v.string()) {
    out = *s;
    return {};
  }
  if (!c.weaklyTypedInput) return Unconvertible(v, "string", name);
  switch (v.kind()) {
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::Uint:
    case Value::Kind::Float:
    case Value::Kind::Duration:
    case Value::Kind::Time: {
      auto r = ToStringE(v);
      if (!r) return Unconvertible(v, "string", name);
      out = *r;
      return {};
    }
    default:
      return Unconvertible(v, "string", name);
  }
}

util::Error DecodeDuration(const Value& v, util::Duration& out, const DecoderConfig& c, std::string_view name) {
  if (auto d = v.duration()) {
    out = *d;
    return {};
  }
  int64_t n = 0;
  // Anything but a duration is read as a plain count of ticks, with limits that admit the full
  // int64_t range. A text such as "10s" therefore has to be converted by a hook beforehand.
  if (auto err = DecodeInt(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), n, c, name)) {
    return err;
  }
  out = util::Duration(n);
  return {};
}

// Only a time value is accepted, even under weak typing, which is why the config goes unused.
util::Error DecodeTime(const Value& v, util::Time& out, const DecoderConfig&, std::string_view name) {
  if (auto t = v.time()) {
    out = *t;
    return {};
  }
  return Unconvertible(v, "time", name);
}

util::Error ListElements(const Value& v, const DecoderConfig& c, std::string_view name, List* out) {
  switch (v.kind()) {
    case Value::Kind::List:
      *out = *v.list();
      return {};
    case Value::Kind::StringList:
      out->clear();
      for (const auto& s : *v.strings()) out->emplace_back(s);
      return {};
    case Value::Kind::Map:
      // Only an empty map passes as an empty list. One with entries is refused, not wrapped as a
      // single element like the scalars below.
      if (c.weaklyTypedInput && v.map()->empty()) {
        out->clear();
        return {};
      }
      return Unconvertible(v, "list", name);
    default:
      if (!c.weaklyTypedInput) return Unconvertible(v, "list", name);
      *out = List{v};
      return {};
  }
}

// `*out` borrows the map inside `v`, so `v` must outlive its use. On failure the pointer is left
// unset.
util::Error MapEntries(const Value& v, std::string_view name, const Map** out) {
  if (const Map* m = v.map()) {
    *out = m;
    return {};
  }
  return Unconvertible(v, "map", name);
}

}  // namespace decode_detail
}  // namespace kelvane::cascara
