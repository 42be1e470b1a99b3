// The JSON obfuscator: every scalar value becomes the JSON string "?" while
// the structure and the member names stay; values under `keep_values` keys
// are copied unchanged, string values under `obfuscate_sql_values` keys go
// through SQL obfuscation. It reads with its own byte state machine (no
// recursion, any nesting depth), accepts several top-level values one after
// another, and ends a cut-off or malformed text with "...".
//
//   JSONObfuscator o(cfg.Mongo, &obfuscator);
//   auto r = o.Obfuscate(R"({"a":1,"b":"x"})");   // r.text: {"a":"?","b":"?"}
//   if (r.error) r.error->msg                      // e.g. "unexpected end of JSON input"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "pkg/trace/obfuscate/obfuscate.h"

namespace kelvane::obfuscate {

// A JSON syntax error: its message and the count of bytes fed when it was
// found (the 1-based position of the offending byte, or the input length).
struct SyntaxError {
  std::string msg;
  int64_t Offset = 0;
};

struct JSONObfuscation {
  std::string text;
  std::optional<SyntaxError> error;
};

class JSONObfuscator {
 public:
  // `sql` transforms the `ObfuscateSQLValues` members; may be null when
  // that list is empty.
  JSONObfuscator(const JSONObfuscationConfig& cfg, Obfuscator* sql);

  JSONObfuscation Obfuscate(std::string_view data) const;

 private:
  std::string TransformSQL(std::string_view s) const;

  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;
  NameSet keepKeys_;
  NameSet transformKeys_;
  Obfuscator* transformer_ = nullptr;
};

// The message text of a byte in scanner errors: 'x', '\'', '"', '\n'.
std::string QuoteChar(unsigned char b);

}  // namespace kelvane::obfuscate
