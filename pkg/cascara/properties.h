// Java-properties documents: "key = value" lines, "#" and "!" comments,
// "\" line continuations and escapes, "${name}" references to other
// properties. Comments stay attached to the key that follows them, so a
// document read and written back keeps them.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::cascara {

class Properties {
 public:
  // Parses UTF-8 text; a reference to itself (directly or through others)
  // is an error.
  [[nodiscard]] static std::expected<Properties, util::Error> Load(std::string_view text);

  // Keys in document order.
  const std::vector<std::string>& Keys() const { return keys_; }
  // The value with its references expanded; unknown references stay as
  // written.
  [[nodiscard]] std::expected<std::string, util::Error> Get(const std::string& key) const;
  // Sets a raw value, keeping the key's comments and position.
  void Set(const std::string& key, std::string value);
  // The document as UTF-8, each comment line introduced by "# ".
  std::string Write() const;

 private:
  [[nodiscard]] std::expected<std::string, util::Error> Expand(const std::string& value,
                                                               std::vector<std::string>& stack) const;

  std::vector<std::string> keys_;
  std::map<std::string, std::string> values_;
  std::map<std::string, std::vector<std::string>> comments_;
};

}  // namespace kelvane::cascara
