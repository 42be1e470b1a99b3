// ForwardingConfig: a Config that passes every operation on to another
// Config chosen by Target() at the moment of the call. The target is held by
// a shared_ptr for the duration of each call, so replacing it while others
// read never leaves a reader on a destroyed object.
//
// The process-wide object of Global() is one (its target can be swapped by
// NewConfigConverter); LegacyConfigConverter is another (a fixed target).
#pragma once

#include <memory>

#include "pkg/config/config.h"

namespace kelvane::config {

class ForwardingConfig : public Config {
 public:
  // The Config that receives the operations; never null.
  virtual std::shared_ptr<Config> Target() const = 0;

  void AddConfigPath(std::string_view folder) override;
  std::vector<std::string> AllKeys() const override;
  Map AllSettings() override;
  void BindEnv(std::string_view key, const std::vector<std::string>& names = {}) override;
  void BindEnvAndSetDefault(std::string_view key, Value def, const std::vector<std::string>& names = {}) override;
  util::Error BindPFlag(std::string_view key, std::shared_ptr<cascara::FlagValue> flag) override;
  std::string ConfigFileUsed() override;
  Value Get(std::string_view key) const override;
  bool GetBool(std::string_view key) const override;
  util::Duration GetDuration(std::string_view key) const override;
  std::vector<std::string> GetEnvVars() const override;
  double GetFloat64(std::string_view key) const override;
  [[nodiscard]] std::expected<std::vector<double>, util::Error> GetFloat64SliceE(std::string_view key) const override;
  int64_t GetInt(std::string_view key) const override;
  int32_t GetInt32(std::string_view key) const override;
  int64_t GetInt64(std::string_view key) const override;
  std::unordered_set<std::string> GetKnownKeys() override;
  uint64_t GetSizeInBytes(std::string_view key) const override;
  std::string GetString(std::string_view key) const override;
  Map GetStringMap(std::string_view key) const override;
  StringMapString GetStringMapString(std::string_view key) const override;
  StringMapStringSlice GetStringMapStringSlice(std::string_view key) const override;
  StringList GetStringSlice(std::string_view key) const override;
  util::Time GetTime(std::string_view key) const override;
  bool IsSet(std::string_view key) const override;
  bool IsSetExplicitly(std::string_view key) const override;
  util::Error MergeConfig(std::istream& in) override;
  util::Error MergeConfigOverride(std::istream& in) override;
  util::Error ReadConfig(std::istream& in) override;
  util::Error ReadInConfig() override;
  void Set(std::string_view key, Value value) override;
  void SetConfigFile(std::string_view path) override;
  void SetConfigName(std::string_view name) override;
  void SetConfigType(std::string_view type) override;
  void SetDefault(std::string_view key, Value value) override;
  void SetEnvKeyReplacer(cascara::Replacer replacer) override;
  void SetEnvKeyTransformer(std::string_view key, cascara::EnvTransformer fn) override;
  void SetEnvPrefix(std::string_view prefix) override;
  void SetFs(std::shared_ptr<cascara::Fs> fs) override;
  void SetKnown(std::string_view key) override;

 protected:
  Value GetForDecoding(std::string_view key) override;
};

}  // namespace kelvane::config
