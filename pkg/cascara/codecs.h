// Document parsers and writers of the store (internal to cascara).
#pragma once

#include <expected>
#include <functional>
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

// HCL: objects, blocks with labels, lists, texts, heredocs, numbers and
// booleans (codec_hcl.cpp says how repeated keys read). Errors name the
// line and column; the document's size, depth and number of values are
// bounded.
[[nodiscard]] std::expected<Map, util::Error> ParseHclDocument(std::string_view text);
// Two blanks per level: one-line values as `key = value` with their "="
// aligned, objects as blocks, lists of objects over several lines.
[[nodiscard]] std::expected<std::string, util::Error> WriteHclDocument(const Map& m);

// What the writers check before writing: every key and text of `m` must be
// valid UTF-8, and `survives` (when given; it is asked only for texts with
// bytes outside printable ASCII) must accept it. The first that fails gives
// "<codec>: cannot write the text %q at %q: <why>", with its key path.
util::Error CheckWritableTexts(const Map& m, std::string_view codec,
                               const std::function<bool(const std::string&)>& survives);

}  // namespace kelvane::cascara
