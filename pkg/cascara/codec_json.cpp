/*
 * Converts between JSON text and the store's Value and Map. Reading goes through the library's
 * Json tree: Parse turns its exceptions into errors, FromJson walks the tree into a Value, and
 * ParseJsonDocument narrows that to a Map. Writing runs the other way, from ToJson to an indented
 * dump, once CheckWritableTexts has accepted the texts. No state is kept between calls.
 */
#include "pkg/util/nlohmann/json.h"

#include "pkg/cascara/cast.h"
#include "pkg/cascara/codecs.h"
#include "pkg/util/strfmt.h"

namespace kelvane::cascara {
namespace {

using Json = nlohmann::json;

// Deeper documents are refused rather than walked recursively.
constexpr int kMaxJSONDepth = 512;

// The root has depth 0 and each array or object adds one, so a value inside 512 nested containers
// is still read and one inside 513 is refused. The first failing element ends the walk, and its
// error goes up unchanged.
std::expected<Value, util::Error> FromJson(const Json& j, int depth) {
  if (depth > kMaxJSONDepth) return std::unexpected(util::Error("json: document nested too deeply"));
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return Value();
    case Json::value_t::boolean:
      return Value(j.get<bool>());
    case Json::value_t::number_integer:
      return Value(j.get<int64_t>());
    // The parser stores a non-negative whole number as unsigned. Folding it to signed when it fits
    // gives 5 and -5 the same kind; 9223372036854775808 is one past INT64_MAX and stays unsigned.
    case Json::value_t::number_unsigned: {
      auto u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
      return Value(u);
    }
    case Json::value_t::number_float:
      return Value(j.get<double>());
    case Json::value_t::string:
      return Value(j.get_ref<const std::string&>());
    case Json::value_t::binary:
      return Value(std::string(j.get_binary().begin(), j.get_binary().end()));
    case Json::value_t::array: {
      List list;
      list.reserve(j.size());
      for (const auto& e : j) {
        auto v = FromJson(e, depth + 1);
        if (!v) return v;
        list.push_back(std::move(*v));
      }
      return Value(std::move(list));
    }
    case Json::value_t::object: {
      Map m;
      for (auto it = j.begin(); it != j.end(); ++it) {
        auto v = FromJson(it.value(), depth + 1);
        if (!v) return v;
        m.insert_or_assign(it.key(), std::move(*v));
      }
      return Value(std::move(m));
    }
  }
  return Value();
}

Json ToJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None:
      return nullptr;
    case Value::Kind::Bool:
      return *v.boolean();
    case Value::Kind::Int:
      return *v.integer();
    case Value::Kind::Uint:
      return *v.unsigned_integer();
    case Value::Kind::Float:
      return *v.floating();
    case Value::Kind::String:
      return *v.string();
    case Value::Kind::Duration:
      // The bare tick count goes out as a number, so a duration reads back as an integer; the TOML
      // and YAML writers use a text form instead.
      return v.duration()->count();
    case Value::Kind::Time:
      return FormatRFC3339Nano(*v.time());
    case Value::Kind::StringList:
      return *v.strings();
    case Value::Kind::List: {
      Json a = Json::array();
      for (const auto& e : *v.list()) a.push_back(ToJson(e));
      return a;
    }
    case Value::Kind::Map: {
      Json o = Json::object();
      for (const auto& [k, e] : *v.map()) o[k] = ToJson(e);
      return o;
    }
  }
  return nullptr;
}

std::expected<Json, util::Error> Parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return std::unexpected(util::Error(e.what()));
  }
}

}  // namespace

std::expected<Value, util::Error> ParseJsonValue(std::string_view text) {
  auto j = Parse(text);
  if (!j) return std::unexpected(j.error());
  return FromJson(*j, 0);
}

std::optional<StringList> ParseJsonStringArray(std::string_view text) {
  auto j = Parse(text);
  if (!j || !j->is_array()) return std::nullopt;
  // An empty array gives an empty list, not nullopt; a single element of another type discards the
  // whole result.
  StringList out;
  for (const auto& e : *j) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::expected<Map, util::Error> ParseJsonDocument(std::string_view text) {
  // The parser rejects blank text, so it is answered before parsing. A document that is just null
  // ends up as an empty map too.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Map{};
  auto v = ParseJsonValue(text);
  if (!v) return std::unexpected(v.error());
  if (v->IsNone()) return Map{};
  if (!v->IsMap()) return std::unexpected(util::Errorf("json: cannot read a %s document as a map", v->TypeName()));
  return *v->map();
}

std::expected<std::string, util::Error> WriteJsonDocument(const Map& m) {
  // JSON has a form for every character; bytes that are not UTF-8 it has not.
  if (util::Error err = CheckWritableTexts(m, "json", nullptr)) return std::unexpected(err);
  try {
    return ToJson(Value(m)).dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception& e) {
    return std::unexpected(util::Error(e.what()));
  }
}

}  // namespace kelvane::cascara
