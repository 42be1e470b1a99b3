// Document parsers and writers of the store (internal to cascara).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/cascara/value.h"
#include "pkg/util/error.h"

namespace kelvane::cascara {

// Any JSON value.
[[nodiscard]] std::expected<Value, util::Error> ParseJsonValue(std::string_view text);
// A JSON array whose elements are all strings; nullopt otherwise.
std::optional<StringList> ParseJsonStringArray(std::string_view text);
// A JSON object (an empty text is an empty document).
[[nodiscard]] std::expected<Map, util::Error> ParseJsonDocument(std::string_view text);
// Two blanks per level.
[[nodiscard]] std::expected<std::string, util::Error> WriteJsonDocument(const Map& m);

struct YamlResult {
  Map map;
  // Set when the document is valid only with duplicate keys allowed: the
  // strict reading's error (the map then holds the lenient reading).
  util::Error strictError;
};
[[nodiscard]] std::expected<YamlResult, util::Error> ParseYamlDocument(std::string_view text);
[[nodiscard]] std::expected<std::string, util::Error> WriteYamlDocument(const Map& m);

[[nodiscard]] std::expected<Map, util::Error> ParseTomlDocument(std::string_view text);
[[nodiscard]] std::expected<std::string, util::Error> WriteTomlDocument(const Map& m);

}  // namespace kelvane::cascara
