// Config: the interface through which every component reads and writes
// settings. It wraps one layered store (cascara) with a read/write lock:
// getters hold it shared, everything else exclusively, each operation from
// start to end. Reads return copies.
//
// A key bound without explicit names reads the variable made of the
// environment prefix, "_" and the key upper-cased with every "." replaced
// by "_" (with the prefix "KEL": "log_level" from KEL_LOG_LEVEL); a key
// bound with names reads only those. A variable set to the empty text
// counts as unset.
//
//   auto cfg = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
//   cfg->BindEnvAndSetDefault("log_level", "info");
//   std::string level = cfg->GetString("log_level");
//
// Typed getters never fail: a value that does not convert is read as the
// zero value of the type, with the warning
// "failed to get configuration value for key %q: %s" through the logger
// facade.
#pragma once

#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pkg/cascara/cascara.h"
#include "pkg/util/error.h"

namespace kelvane::config {

using cascara::Map;
using cascara::StringList;
using cascara::StringMapString;
using cascara::StringMapStringSlice;
using cascara::Value;

class Config {
 public:
  virtual ~Config() = default;

  virtual void AddConfigPath(std::string_view folder) = 0;
  virtual std::vector<std::string> AllKeys() const = 0;
  // Every value, converted to the types of the defaults, as one nested map.
  virtual Map AllSettings() = 0;
  // Binds the key to its derived variable, or to `names` when given.
  virtual void BindEnv(std::string_view key, const std::vector<std::string>& names = {}) = 0;
  // SetDefault, then BindEnv (two separate holds of the lock).
  virtual void BindEnvAndSetDefault(std::string_view key, Value def, const std::vector<std::string>& names = {}) = 0;
  virtual util::Error BindPFlag(std::string_view key, std::shared_ptr<cascara::FlagValue> flag) = 0;
  virtual std::string ConfigFileUsed() = 0;
  // The value converted to the type of the key's default.
  virtual Value Get(std::string_view key) const = 0;
  virtual bool GetBool(std::string_view key) const = 0;
  virtual util::Duration GetDuration(std::string_view key) const = 0;
  // Every variable name bound through this Config, in binding order.
  virtual std::vector<std::string> GetEnvVars() const = 0;
  virtual double GetFloat64(std::string_view key) const = 0;
  // Errors: "'%v' is not a list", "value '%v' from '%v' is not a float64".
  [[nodiscard]] virtual std::expected<std::vector<double>, util::Error> GetFloat64SliceE(
      std::string_view key) const = 0;
  virtual int64_t GetInt(std::string_view key) const = 0;
  virtual int32_t GetInt32(std::string_view key) const = 0;
  virtual int64_t GetInt64(std::string_view key) const = 0;
  virtual std::unordered_set<std::string> GetKnownKeys() = 0;
  virtual uint64_t GetSizeInBytes(std::string_view key) const = 0;
  virtual std::string GetString(std::string_view key) const = 0;
  virtual Map GetStringMap(std::string_view key) const = 0;
  virtual StringMapString GetStringMapString(std::string_view key) const = 0;
  virtual StringMapStringSlice GetStringMapStringSlice(std::string_view key) const = 0;
  virtual StringList GetStringSlice(std::string_view key) const = 0;
  virtual util::Time GetTime(std::string_view key) const = 0;
  virtual bool IsSet(std::string_view key) const = 0;
  // Set above the defaults: by an override, a flag, the environment, the
  // file or the remote store.
  virtual bool IsSetExplicitly(std::string_view key) const = 0;
  virtual util::Error MergeConfig(std::istream& in) = 0;
  virtual util::Error MergeConfigOverride(std::istream& in) = 0;
  virtual util::Error ReadConfig(std::istream& in) = 0;
  virtual util::Error ReadInConfig() = 0;
  virtual void Set(std::string_view key, Value value) = 0;
  virtual void SetConfigFile(std::string_view path) = 0;
  virtual void SetConfigName(std::string_view name) = 0;
  virtual void SetConfigType(std::string_view type) = 0;
  virtual void SetDefault(std::string_view key, Value value) = 0;
  virtual void SetEnvKeyReplacer(cascara::Replacer replacer) = 0;
  // The transformer runs under the lock: it must not call this Config.
  virtual void SetEnvKeyTransformer(std::string_view key, cascara::EnvTransformer fn) = 0;
  virtual void SetEnvPrefix(std::string_view prefix) = 0;
  virtual void SetFs(std::shared_ptr<cascara::Fs> fs) = 0;
  virtual void SetKnown(std::string_view key) = 0;

  // Decoding into records (see cascara/decode.h). The value is copied
  // under the lock and decoded after it is released.
  template <class T>
  util::Error UnmarshalKey(std::string_view key, T& target, const std::vector<cascara::DecoderConfigOption>& opts = {}) {
    return cascara::DecodeValue(GetForDecoding(key), target, cascara::MakeDecoderConfig(opts, false));
  }
  template <class T>
  util::Error Unmarshal(T& target) {
    return cascara::DecodeValue(Value(AllSettings()), target, cascara::MakeDecoderConfig({}, false));
  }
  template <class T>
  util::Error UnmarshalExact(T& target) {
    return cascara::DecodeValue(Value(AllSettings()), target, cascara::MakeDecoderConfig({}, true));
  }

 protected:
  // Forwarders (forwarding_config.h) pass decoding reads on to their target.
  friend class ForwardingConfig;

  // The value `Get` gives, read under the exclusive lock.
  virtual Value GetForDecoding(std::string_view key) = 0;
};

// A Config over a new store named `name`, with the environment prefix and
// replacer given; reads convert values to the types of their defaults.
std::shared_ptr<Config> NewConfig(std::string_view name, std::string_view env_prefix,
                                  std::optional<cascara::Replacer> replacer);

}  // namespace kelvane::config
