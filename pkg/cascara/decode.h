// Decoding configuration values into records, lists and maps, with weak
// typing (texts, numbers and booleans convert into each other, a single
// value is accepted where a list is expected) and decode hooks.
//
// A record opts in with a member template naming its fields:
//
//   struct Endpoint {
//     std::string url;
//     util::Duration timeout{};
//     std::vector<std::string> tags;
//     template <class F> void DecodeFields(F& f) {
//       f("url", url);
//       f("timeout", timeout);
//       f("tags", tags);
//     }
//   };
//   Endpoint ep;
//   util::Error err = DecodeValue(value, ep, MakeDecoderConfig({}, false));
//
// Keys match field names without regard to case. A value that is absent
// leaves the target as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/cascara/value.h"
#include "pkg/util/error.h"

namespace kelvane::cascara {

// What the decoder is filling, as decode hooks see it.
enum class TargetKind { Bool, Int, Uint, Float, String, Duration, Time, List, Map, Record, Value };

// Turns the input value before it is decoded into a target of `to`.
using DecodeHookFunc = std::function<std::expected<Value, util::Error>(const Value& from, TargetKind to)>;

struct DecoderConfig {
  bool weaklyTypedInput = true;
  // Keys of the input that no field takes fail the decoding.
  bool errorUnused = false;
  DecodeHookFunc decodeHook;
};

using DecoderConfigOption = std::function<void(DecoderConfig&)>;

// An option that replaces the decoder's hooks by `hook`.
DecoderConfigOption DecodeHook(DecodeHookFunc hook);
// Runs the hooks in order, each on the previous one's result.
DecodeHookFunc ComposeDecodeHookFunc(std::vector<DecodeHookFunc> hooks);
// A text becomes a duration ("10s") when the target is a duration.
DecodeHookFunc StringToTimeDurationHookFunc();
// A text becomes a list, split at every `sep`, when the target is a list.
DecodeHookFunc StringToSliceHookFunc(std::string sep);
// The store's settings: weak typing, the two hooks above, then `opts`.
DecoderConfig MakeDecoderConfig(const std::vector<DecoderConfigOption>& opts, bool error_unused);

namespace decode_detail {

util::Error Hook(const Value& in, TargetKind to, const DecoderConfig& c, std::string_view name, Value* out);
util::Error DecodeBool(const Value& v, bool& out, const DecoderConfig& c, std::string_view name);
util::Error DecodeInt(const Value& v, int64_t min, int64_t max, int64_t& out, const DecoderConfig& c,
                      std::string_view name);
util::Error DecodeUint(const Value& v, uint64_t max, uint64_t& out, const DecoderConfig& c, std::string_view name);
util::Error DecodeFloat(const Value& v, double& out, const DecoderConfig& c, std::string_view name);
util::Error DecodeString(const Value& v, std::string& out, const DecoderConfig& c, std::string_view name);
util::Error DecodeDuration(const Value& v, util::Duration& out, const DecoderConfig& c, std::string_view name);
util::Error DecodeTime(const Value& v, util::Time& out, const DecoderConfig& c, std::string_view name);
// The elements of a list input (weakly: a single value is one element).
util::Error ListElements(const Value& v, const DecoderConfig& c, std::string_view name, List* out);
// The entries of a map input.
util::Error MapEntries(const Value& v, std::string_view name, const Map** out);
util::Error Join(std::vector<util::Error> errs);
std::string Lower(std::string_view s);

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
constexpr TargetKind KindOf() {
  if constexpr (std::is_same_v<T, bool>) return TargetKind::Bool;
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return TargetKind::Int;
  else if constexpr (std::is_integral_v<T>) return TargetKind::Uint;
  else if constexpr (std::is_floating_point_v<T>) return TargetKind::Float;
  else if constexpr (std::is_same_v<T, std::string>) return TargetKind::String;
  else if constexpr (std::is_same_v<T, util::Duration>) return TargetKind::Duration;
  else if constexpr (std::is_same_v<T, util::Time>) return TargetKind::Time;
  else if constexpr (std::is_same_v<T, Value>) return TargetKind::Value;
  else if constexpr (IsVector<T>::value) return TargetKind::List;
  else if constexpr (IsStringMap<T>::value) return TargetKind::Map;
  else return TargetKind::Record;
}

template <class T>
util::Error Decode(const Value& in, T& out, const DecoderConfig& c, const std::string& name);

// Visits the fields of a record.
class FieldVisitor {
 public:
  FieldVisitor(const Map& input, const DecoderConfig& c, const std::string& name)
      : input_(input), c_(c), name_(name) {}

  template <class F>
  void operator()(std::string_view field, F& member) {
    std::string lfield = Lower(field);
    const Value* found = nullptr;
    for (const auto& [k, v] : input_) {
      if (k == field || Lower(k) == lfield) {
        found = &v;
        used_.push_back(k);
        if (k == field) break;
      }
    }
    if (!found) return;
    std::string sub = name_.empty() ? std::string(field) : name_ + "." + std::string(field);
    if (auto err = Decode(*found, member, c_, sub)) errs_.push_back(std::move(err));
  }

  util::Error Finish() {
    if (c_.errorUnused) {
      std::vector<std::string> unused;
      for (const auto& [k, v] : input_) {
        bool used = false;
        for (const auto& u : used_) used = used || u == k;
        if (!used) unused.push_back(k);
      }
      if (!unused.empty()) {
        std::string text = "'" + name_ + "' has invalid keys: ";
        for (size_t i = 0; i < unused.size(); i++) text += (i ? ", " : "") + unused[i];
        errs_.push_back(util::Error(text));
      }
    }
    return Join(std::move(errs_));
  }

 private:
  const Map& input_;
  const DecoderConfig& c_;
  const std::string& name_;
  std::vector<std::string> used_;
  std::vector<util::Error> errs_;
};

template <class T>
util::Error Decode(const Value& in, T& out, const DecoderConfig& c, const std::string& name) {
  if constexpr (IsOptional<T>::value) {
    if (in.IsNone()) return {};
    typename T::value_type inner{};
    if (out) inner = *out;
    if (auto err = Decode(in, inner, c, name)) return err;
    out = std::move(inner);
    return {};
  } else {
    constexpr TargetKind kind = KindOf<T>();
    Value v;
    if (auto err = Hook(in, kind, c, name, &v)) return err;
    if (v.IsNone()) return {};
    if constexpr (kind == TargetKind::Bool) {
      return DecodeBool(v, out, c, name);
    } else if constexpr (kind == TargetKind::Int) {
      int64_t x = 0;
      if (auto err = DecodeInt(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), x, c, name)) {
        return err;
      }
      out = static_cast<T>(x);
      return {};
    } else if constexpr (kind == TargetKind::Uint) {
      uint64_t x = 0;
      if (auto err = DecodeUint(v, std::numeric_limits<T>::max(), x, c, name)) return err;
      out = static_cast<T>(x);
      return {};
    } else if constexpr (kind == TargetKind::Float) {
      double x = 0;
      if (auto err = DecodeFloat(v, x, c, name)) return err;
      out = static_cast<T>(x);
      return {};
    } else if constexpr (kind == TargetKind::String) {
      return DecodeString(v, out, c, name);
    } else if constexpr (kind == TargetKind::Duration) {
      return DecodeDuration(v, out, c, name);
    } else if constexpr (kind == TargetKind::Time) {
      return DecodeTime(v, out, c, name);
    } else if constexpr (kind == TargetKind::Value) {
      out = v;
      return {};
    } else if constexpr (kind == TargetKind::List) {
      List elems;
      if (auto err = ListElements(v, c, name, &elems)) return err;
      T result;
      result.reserve(elems.size());
      std::vector<util::Error> errs;
      for (size_t i = 0; i < elems.size(); i++) {
        typename T::value_type e{};
        if (auto err = Decode(elems[i], e, c, name + "[" + std::to_string(i) + "]")) errs.push_back(err);
        result.push_back(std::move(e));
      }
      if (auto err = Join(std::move(errs))) return err;
      out = std::move(result);
      return {};
    } else if constexpr (kind == TargetKind::Map) {
      const Map* m = nullptr;
      if (auto err = MapEntries(v, name, &m)) return err;
      std::vector<util::Error> errs;
      for (const auto& [k, e] : *m) {
        typename T::mapped_type x{};
        if (auto it = out.find(k); it != out.end()) x = it->second;
        if (auto err = Decode(e, x, c, name + "[" + k + "]")) {
          errs.push_back(err);
          continue;
        }
        out[k] = std::move(x);
      }
      return Join(std::move(errs));
    } else {
      const Map* m = nullptr;
      if (auto err = MapEntries(v, name, &m)) return err;
      FieldVisitor visitor(*m, c, name);
      out.DecodeFields(visitor);
      return visitor.Finish();
    }
  }
}

}  // namespace decode_detail

// Decodes `v` into `target` with the decoder settings `c`.
template <class T>
util::Error DecodeValue(const Value& v, T& target, const DecoderConfig& c) {
  return decode_detail::Decode(v, target, c, std::string());
}

}  // namespace kelvane::cascara
