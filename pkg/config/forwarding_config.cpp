#include "pkg/config/forwarding_config.h"

#include <utility>

namespace kelvane::config {

void ForwardingConfig::AddConfigPath(std::string_view folder) { Target()->AddConfigPath(folder); }
std::vector<std::string> ForwardingConfig::AllKeys() const { return Target()->AllKeys(); }
Map ForwardingConfig::AllSettings() { return Target()->AllSettings(); }
void ForwardingConfig::BindEnv(std::string_view key, const std::vector<std::string>& names) {
  Target()->BindEnv(key, names);
}
void ForwardingConfig::BindEnvAndSetDefault(std::string_view key, Value def, const std::vector<std::string>& names) {
  Target()->BindEnvAndSetDefault(key, std::move(def), names);
}
util::Error ForwardingConfig::BindPFlag(std::string_view key, std::shared_ptr<cascara::FlagValue> flag) {
  return Target()->BindPFlag(key, std::move(flag));
}
std::string ForwardingConfig::ConfigFileUsed() { return Target()->ConfigFileUsed(); }
Value ForwardingConfig::Get(std::string_view key) const { return Target()->Get(key); }
bool ForwardingConfig::GetBool(std::string_view key) const { return Target()->GetBool(key); }
util::Duration ForwardingConfig::GetDuration(std::string_view key) const { return Target()->GetDuration(key); }
std::vector<std::string> ForwardingConfig::GetEnvVars() const { return Target()->GetEnvVars(); }
double ForwardingConfig::GetFloat64(std::string_view key) const { return Target()->GetFloat64(key); }
std::expected<std::vector<double>, util::Error> ForwardingConfig::GetFloat64SliceE(std::string_view key) const {
  return Target()->GetFloat64SliceE(key);
}
int64_t ForwardingConfig::GetInt(std::string_view key) const { return Target()->GetInt(key); }
int32_t ForwardingConfig::GetInt32(std::string_view key) const { return Target()->GetInt32(key); }
int64_t ForwardingConfig::GetInt64(std::string_view key) const { return Target()->GetInt64(key); }
std::unordered_set<std::string> ForwardingConfig::GetKnownKeys() { return Target()->GetKnownKeys(); }
uint64_t ForwardingConfig::GetSizeInBytes(std::string_view key) const { return Target()->GetSizeInBytes(key); }
std::string ForwardingConfig::GetString(std::string_view key) const { return Target()->GetString(key); }
Map ForwardingConfig::GetStringMap(std::string_view key) const { return Target()->GetStringMap(key); }
StringMapString ForwardingConfig::GetStringMapString(std::string_view key) const {
  return Target()->GetStringMapString(key);
}
StringMapStringSlice ForwardingConfig::GetStringMapStringSlice(std::string_view key) const {
  return Target()->GetStringMapStringSlice(key);
}
StringList ForwardingConfig::GetStringSlice(std::string_view key) const { return Target()->GetStringSlice(key); }
util::Time ForwardingConfig::GetTime(std::string_view key) const { return Target()->GetTime(key); }
bool ForwardingConfig::IsSet(std::string_view key) const { return Target()->IsSet(key); }
bool ForwardingConfig::IsSetExplicitly(std::string_view key) const { return Target()->IsSetExplicitly(key); }
util::Error ForwardingConfig::MergeConfig(std::istream& in) { return Target()->MergeConfig(in); }
util::Error ForwardingConfig::MergeConfigOverride(std::istream& in) { return Target()->MergeConfigOverride(in); }
util::Error ForwardingConfig::ReadConfig(std::istream& in) { return Target()->ReadConfig(in); }
util::Error ForwardingConfig::ReadInConfig() { return Target()->ReadInConfig(); }
void ForwardingConfig::Set(std::string_view key, Value value) { Target()->Set(key, std::move(value)); }
void ForwardingConfig::SetConfigFile(std::string_view path) { Target()->SetConfigFile(path); }
void ForwardingConfig::SetConfigName(std::string_view name) { Target()->SetConfigName(name); }
void ForwardingConfig::SetConfigType(std::string_view type) { Target()->SetConfigType(type); }
void ForwardingConfig::SetDefault(std::string_view key, Value value) { Target()->SetDefault(key, std::move(value)); }
void ForwardingConfig::SetEnvKeyReplacer(cascara::Replacer replacer) {
  Target()->SetEnvKeyReplacer(std::move(replacer));
}
void ForwardingConfig::SetEnvKeyTransformer(std::string_view key, cascara::EnvTransformer fn) {
  Target()->SetEnvKeyTransformer(key, std::move(fn));
}
void ForwardingConfig::SetEnvPrefix(std::string_view prefix) { Target()->SetEnvPrefix(prefix); }
void ForwardingConfig::SetFs(std::shared_ptr<cascara::Fs> fs) { Target()->SetFs(std::move(fs)); }
void ForwardingConfig::SetKnown(std::string_view key) { Target()->SetKnown(key); }

Value ForwardingConfig::GetForDecoding(std::string_view key) {
  // Config grants ForwardingConfig access to its protected decoding read.
  return Target()->GetForDecoding(key);
}

}  // namespace kelvane::config
