// Our stand-in for the Windows registry: keys are folders under a root
// folder (by default "registry" in the product's data folder), the values
// of a key live in its "values.json". Key paths use "\" between segments
// and, like value names, are case-insensitive.
//
//   registry::Registry reg(registry::DefaultRoot());
//   auto key = reg.OpenKey(registry::Root::kLocalMachine, "SOFTWARE\\Kelvane\\Kelvane Agent",
//                          registry::kKeyAllAccess);
//   if (key) auto [folder, kind] = key->GetStringValue("ConfigRoot").value_or(...);
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::platform::registry {

enum class Root { LocalMachine, CurrentUser };

// Value kinds, numbered as the system numbers them.
enum class ValueKind : uint32_t {
  None = 0,
  String = 1,        // REG_SZ
  ExpandString = 2,  // REG_EXPAND_SZ (returned as stored, never expanded)
  Binary = 3,        // REG_BINARY
  Dword = 4,         // REG_DWORD
  MultiString = 7,   // REG_MULTI_SZ
  Qword = 11,        // REG_QWORD
};

// Access rights asked for when opening a key.
constexpr uint32_t kKeyQueryValue = 0x0001;
constexpr uint32_t kKeySetValue = 0x0002;
constexpr uint32_t kKeyCreateSubKey = 0x0004;
constexpr uint32_t kKeyRead = 0x20019;
constexpr uint32_t kKeyWrite = 0x20006;
constexpr uint32_t kKeyAllAccess = 0xF003F;

// Failures carry the system's error code and text.
class RegistryError : public util::ErrorNode {
 public:
  static constexpr uint32_t kFileNotFound = 2;     // ERROR_FILE_NOT_FOUND
  static constexpr uint32_t kAccessDenied = 5;     // ERROR_ACCESS_DENIED
  static constexpr uint32_t kInvalidData = 13;     // ERROR_INVALID_DATA
  static constexpr uint32_t kBadPathname = 161;    // ERROR_BAD_PATHNAME
  static constexpr uint32_t kUnsupportedType = 1630;  // ERROR_UNSUPPORTED_TYPE

  RegistryError(uint32_t code, std::string text) : code(code), text(std::move(text)) {}
  std::string Message() const override { return text; }
  uint32_t code;
  std::string text;
};

// A value as read, with the kind it was stored as.
struct StringValue {
  std::string value;
  ValueKind kind = ValueKind::None;
  bool operator==(const StringValue&) const = default;
};
struct IntegerValue {
  uint64_t value = 0;
  ValueKind kind = ValueKind::None;
  bool operator==(const IntegerValue&) const = default;
};

class Key {
 public:
  // A string value (REG_SZ or REG_EXPAND_SZ) and its kind; other kinds fail
  // with RegistryError::kUnsupportedType, a missing value with kFileNotFound.
  [[nodiscard]] std::expected<StringValue, util::Error> GetStringValue(std::string_view name) const;
  // A REG_DWORD or REG_QWORD value and its kind.
  [[nodiscard]] std::expected<IntegerValue, util::Error> GetIntegerValue(std::string_view name) const;
  [[nodiscard]] std::expected<std::vector<std::string>, util::Error> GetStringsValue(std::string_view name) const;

  // Writing needs a key opened with kKeySetValue.
  util::Error SetStringValue(std::string_view name, std::string_view value);
  util::Error SetExpandStringValue(std::string_view name, std::string_view value);
  util::Error SetDWordValue(std::string_view name, uint32_t value);
  util::Error SetQWordValue(std::string_view name, uint64_t value);
  util::Error SetStringsValue(std::string_view name, const std::vector<std::string>& value);
  util::Error DeleteValue(std::string_view name);

  const std::string& folder() const { return folder_; }

 private:
  friend class Registry;
  util::Error Store(std::string_view name, ValueKind kind, const std::string& json_data);
  std::string folder_;
  uint32_t access_ = 0;
};

class Registry {
 public:
  explicit Registry(std::string root) : root_(std::move(root)) {}

  // Opens an existing key. Asking for write access to a key this process
  // may not change fails with RegistryError::kAccessDenied.
  [[nodiscard]] std::expected<Key, util::Error> OpenKey(Root root, std::string_view path, uint32_t access) const;
  // Opens the key, creating it and the keys above it as needed.
  [[nodiscard]] std::expected<Key, util::Error> CreateKey(Root root, std::string_view path, uint32_t access) const;

  const std::string& root() const { return root_; }

 private:
  [[nodiscard]] std::expected<std::string, util::Error> FolderOf(Root root, std::string_view path) const;
  std::string root_;
};

// KELVANE_REGISTRY_ROOT, else "/var/lib/kelvane/registry", unless
// SetDefaultRoot changed it.
std::string DefaultRoot();
void SetDefaultRoot(std::string root);

}  // namespace kelvane::platform::registry
