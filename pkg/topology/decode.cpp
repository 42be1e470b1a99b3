/*
 * Turns JSON text into the program's own values and decodes single record fields with type checks.
 * Parse limits the nesting depth first, and ToValue and ToMap then convert by calling each other
 * once per level. The FieldDecoder methods write a field when its JSON type fits and otherwise
 * record a mismatch through Fail, so a caller can go on with the remaining fields and report the
 * error at the end.
 */
#include "pkg/topology/internal/decode.h"

#include <cstdint>
#include <limits>

#include "pkg/util/ascii.h"
#include "pkg/util/json_depth.h"
#include "pkg/util/strfmt.h"

namespace kelvane::topology::internal {

std::expected<nlohmann::json, util::Error> Parse(std::string_view text) {
  // The values are converted by a walk that recurses once per level.
  if (util::Error err = util::CheckJSONDepth(text)) return std::unexpected(util::Errorf("invalid JSON: %v", err));
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
      if (size_t close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    // The text is copied into the error here because `what` only views memory owned by the
    // exception, which ends with this block.
    return std::unexpected(util::Error("invalid JSON: " + std::string(what)));
  }
}

common::Value ToValue(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return common::Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return common::Value(j.get<int64_t>());
    // The parser stores non-negative integers as unsigned, so even 5 arrives here. It becomes an
    // int64 like the negative ones; only values above 9223372036854775807 stay unsigned.
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return common::Value(static_cast<int64_t>(u));
      }
      return common::Value(u);
    }
    case nlohmann::json::value_t::number_float:
      return common::Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return common::Value(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      common::ValueList list;
      list.reserve(j.size());
      for (const auto& e : j) list.push_back(ToValue(e));
      return common::Value(std::move(list));
    }
    case nlohmann::json::value_t::object:
      return common::Value(ToMap(j));
    // A JSON null becomes an empty Value.
    default:
      return common::Value();
  }
}

common::ValueMap ToMap(const nlohmann::json& object) {
  common::ValueMap map;
  for (const auto& [k, e] : object.items()) map.emplace(k, ToValue(e));
  return map;
}

std::string_view KindName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::null:
      return "null";
    // Signed, unsigned and floating numbers share one name in error messages.
    default:
      return "number";
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (util::AsciiLower(a[i]) != util::AsciiLower(b[i])) return false;
  }
  return true;
}

util::Error NotAnObject(const nlohmann::json& j, std::string_view record) {
  return util::Error(util::Sprintf("json: cannot unmarshal %s into %s", KindName(j), record));
}

// A null leaves `out` as it was, and so does a mismatch, so a default set beforehand survives.
void FieldDecoder::String(const nlohmann::json& v, std::string_view field, std::string& out) {
  if (v.is_string()) {
    out = v.get_ref<const std::string&>();
  } else if (!v.is_null()) {
    Mismatch(v, field, "string");
  }
}

void FieldDecoder::Map(const nlohmann::json& v, std::string_view field, Data& out) {
  if (v.is_object()) {
    out = Data(ToMap(v));
  } else if (v.is_null()) {
    // Unlike in String and Bool, null clears the field here and drops what an earlier value put
    // there.
    out = Data();
  } else {
    Mismatch(v, field, "map");
  }
}

void FieldDecoder::Bool(const nlohmann::json& v, std::string_view field, bool& out) {
  if (v.is_boolean()) {
    out = v.get<bool>();
  } else if (!v.is_null()) {
    Mismatch(v, field, "bool");
  }
}

void FieldDecoder::Mismatch(const nlohmann::json& v, std::string_view field, std::string_view type) {
  Fail(
      util::Error(util::Sprintf("json: cannot unmarshal %s into %s.%s of type %s", KindName(v), record_, field, type)));
}

void FieldDecoder::Fail(util::Error err) {
  // The first error wins; later ones are dropped, so the report names the first field that failed.
  if (!err_) err_ = std::move(err);
}

void DecodeType(FieldDecoder& d, const nlohmann::json& v, std::string_view field, Type& out) {
  if (v.is_null()) return;
  if (!v.is_object()) {
    d.Mismatch(v, field, "Type");
    return;
  }
  for (const auto& [key, value] : v.items()) {
    // Other keys are ignored. Keys are visited in sorted order, capitals first, so with both
    // "Name" and "name" present a string under "name" is the one that stays.
    if (EqualFold(key, "name")) d.String(value, "type.name", out.Name);
  }
}

}  // namespace kelvane::topology::internal
