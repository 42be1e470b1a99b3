// Reading topology and health records from the JSON texts scripting checks
// send, with the decoder's rules: members match their field without regard
// to ASCII case, unknown members are ignored, a member of the wrong kind is
// skipped and reported once (the first such error) while the rest is read.
// For the .cpp files of pkg/topology and pkg/health only: it brings in
// nlohmann-json.
//
//   auto doc = internal::Parse(text);
//   if (!doc) return doc.error();
//   internal::FieldDecoder d("Component");
//   for (const auto& [key, value] : doc->items()) {
//     if (internal::EqualFold(key, "externalId")) d.String(value, "externalId", out.ExternalID);
//   }
//   return d.TakeError();
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pkg/util/nlohmann/json.h"

#include "pkg/topology/topology.h"
#include "pkg/util/common/value.h"
#include "pkg/util/error.h"

namespace kelvane::topology::internal {

// The document, or why the text is not one JSON value.
[[nodiscard]] std::expected<nlohmann::json, util::Error> Parse(std::string_view text);

// A JSON value as a free-form value. Integers stay integers (signed when
// they fit), other numbers become doubles.
common::Value ToValue(const nlohmann::json& j);
// The members of a JSON object as a free-form map.
common::ValueMap ToMap(const nlohmann::json& object);

// "object", "array", "string", "number", "bool" or "null".
std::string_view KindName(const nlohmann::json& j);

// Equal ignoring the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// "json: cannot unmarshal <kind> into <record>".
util::Error NotAnObject(const nlohmann::json& j, std::string_view record);

// Decodes the fields of one record and keeps the first error.
class FieldDecoder {
 public:
  explicit FieldDecoder(std::string_view record) : record_(record) {}

  // A text field: a string sets it, null leaves it, anything else fails.
  void String(const nlohmann::json& v, std::string_view field, std::string& out);
  // A free-form map: an object sets it, null makes it absent, anything
  // else fails.
  void Map(const nlohmann::json& v, std::string_view field, Data& out);
  // A boolean field: true/false set it, null leaves it.
  void Bool(const nlohmann::json& v, std::string_view field, bool& out);
  // Records "json: cannot unmarshal <kind> into <record>.<field> of type <type>".
  void Mismatch(const nlohmann::json& v, std::string_view field, std::string_view type);
  // Records `err` unless an error is already held.
  void Fail(util::Error err);

  // The first error, or none.
  util::Error TakeError() { return std::move(err_); }

 private:
  std::string_view record_;
  util::Error err_;
};

// Decodes a Type object (null leaves it).
void DecodeType(FieldDecoder& d, const nlohmann::json& v, std::string_view field, Type& out);

}  // namespace kelvane::topology::internal
