#include "pkg/config/config.h"

#include <istream>

#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::config {
namespace {

void Warn(std::string_view key, const util::Error& err) {
  (void)log::Warnf("failed to get configuration value for key %q: %s", key, err.message());
}

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

class SafeConfig final : public Config {
 public:
  SafeConfig() { store_.SetTypeByDefaultValue(true); }

  void AddConfigPath(std::string_view folder) override {
    util::WriterLock lock(mu_);
    store_.AddConfigPath(folder);
  }

  std::vector<std::string> AllKeys() const override {
    util::ReaderLock lock(mu_);
    return store_.AllKeys();
  }

  Map AllSettings() override {
    util::WriterLock lock(mu_);
    return store_.AllSettings();
  }

  void BindEnv(std::string_view key, const std::vector<std::string>& names) override {
    util::WriterLock lock(mu_);
    std::vector<std::string> input{std::string(key)};
    if (names.empty()) {
      // The store derives the same name and applies the replacer on read.
      std::string name = envPrefix_.empty() ? UpperAscii(key) : envPrefix_ + "_" + UpperAscii(key);
      configEnvVars_.push_back(replacer_ ? replacer_->Replace(name) : name);
    } else {
      for (const auto& n : names) {
        configEnvVars_.push_back(replacer_ ? replacer_->Replace(n) : n);
        input.push_back(n);
      }
    }
    (void)store_.BindEnv(input);
  }

  void BindEnvAndSetDefault(std::string_view key, Value def, const std::vector<std::string>& names) override {
    SetDefault(key, std::move(def));
    BindEnv(key, names);
  }

  util::Error BindPFlag(std::string_view key, std::shared_ptr<cascara::FlagValue> flag) override {
    util::WriterLock lock(mu_);
    return store_.BindFlagValue(key, std::move(flag));
  }

  std::string ConfigFileUsed() override {
    util::WriterLock lock(mu_);
    return store_.ConfigFileUsed();
  }

  Value Get(std::string_view key) const override {
    cascara::TypedValue r;
    {
      util::ReaderLock lock(mu_);
      r = store_.GetE(key);
    }
    if (r.err) Warn(key, r.err);
    return std::move(r.value);
  }

  // Reads the raw value and converts it; warns and gives the zero value
  // (or what the conversion gave) when that fails.
  template <class Conv>
  auto Typed(std::string_view key, Conv conv) const {
    Value raw;
    {
      util::ReaderLock lock(mu_);
      raw = store_.GetRaw(key);
    }
    auto r = conv(raw);
    using T = typename decltype(r)::value_type;
    if (!r) {
      Warn(key, r.error());
      return T{};
    }
    return std::move(*r);
  }

  bool GetBool(std::string_view key) const override { return Typed(key, cascara::ToBoolE); }
  util::Duration GetDuration(std::string_view key) const override { return Typed(key, cascara::ToDurationE); }
  double GetFloat64(std::string_view key) const override { return Typed(key, cascara::ToFloat64E); }
  int64_t GetInt(std::string_view key) const override { return Typed(key, cascara::ToIntE); }
  int32_t GetInt32(std::string_view key) const override { return Typed(key, cascara::ToInt32E); }
  int64_t GetInt64(std::string_view key) const override { return Typed(key, cascara::ToInt64E); }
  uint64_t GetSizeInBytes(std::string_view key) const override { return Typed(key, cascara::ParseSizeInBytes); }
  std::string GetString(std::string_view key) const override { return Typed(key, cascara::ToStringE); }
  Map GetStringMap(std::string_view key) const override { return Typed(key, cascara::ToStringMapE); }
  StringMapString GetStringMapString(std::string_view key) const override {
    return Typed(key, cascara::ToStringMapStringE);
  }
  StringMapStringSlice GetStringMapStringSlice(std::string_view key) const override {
    return Typed(key, cascara::ToStringMapStringSliceE);
  }
  StringList GetStringSlice(std::string_view key) const override { return Typed(key, cascara::ToStringSliceE); }
  util::Time GetTime(std::string_view key) const override { return Typed(key, cascara::ToTimeE); }

  std::vector<std::string> GetEnvVars() const override {
    util::ReaderLock lock(mu_);
    return configEnvVars_;
  }

  std::expected<std::vector<double>, util::Error> GetFloat64SliceE(std::string_view key) const override {
    std::expected<StringList, util::Error> list;
    {
      util::ReaderLock lock(mu_);
      list = store_.GetStringSliceE(key);
    }
    if (!list) return std::unexpected(util::Errorf("'%v' is not a list", key));
    std::vector<double> out;
    out.reserve(list->size());
    for (const auto& s : *list) {
      auto f = cascara::ParseFloat(s);
      if (!f) return std::unexpected(util::Errorf("value '%v' from '%v' is not a float64", s, key));
      out.push_back(*f);
    }
    return out;
  }

  std::unordered_set<std::string> GetKnownKeys() override {
    util::WriterLock lock(mu_);
    return store_.GetKnownKeys();
  }

  bool IsSet(std::string_view key) const override {
    util::ReaderLock lock(mu_);
    return store_.IsSet(key);
  }

  bool IsSetExplicitly(std::string_view key) const override {
    util::ReaderLock lock(mu_);
    return store_.IsSetExplicitly(key);
  }

  util::Error MergeConfig(std::istream& in) override {
    util::WriterLock lock(mu_);
    return store_.MergeConfig(in);
  }

  util::Error MergeConfigOverride(std::istream& in) override {
    util::WriterLock lock(mu_);
    return store_.MergeConfigOverride(in);
  }

  util::Error ReadConfig(std::istream& in) override {
    util::WriterLock lock(mu_);
    return store_.ReadConfig(in);
  }

  util::Error ReadInConfig() override {
    util::WriterLock lock(mu_);
    return store_.ReadInConfig();
  }

  void Set(std::string_view key, Value value) override {
    util::WriterLock lock(mu_);
    store_.Set(key, std::move(value));
  }

  void SetConfigFile(std::string_view path) override {
    util::WriterLock lock(mu_);
    store_.SetConfigFile(path);
  }

  void SetConfigName(std::string_view name) override {
    util::WriterLock lock(mu_);
    store_.SetConfigName(name);
  }

  void SetConfigType(std::string_view type) override {
    util::WriterLock lock(mu_);
    store_.SetConfigType(type);
  }

  void SetDefault(std::string_view key, Value value) override {
    util::WriterLock lock(mu_);
    store_.SetDefault(key, std::move(value));
  }

  void SetEnvKeyReplacer(cascara::Replacer replacer) override {
    util::WriterLock lock(mu_);
    replacer_ = replacer;
    store_.SetEnvKeyReplacer(std::move(replacer));
  }

  void SetEnvKeyTransformer(std::string_view key, cascara::EnvTransformer fn) override {
    util::WriterLock lock(mu_);
    store_.SetEnvKeyTransformer(key, std::move(fn));
  }

  void SetEnvPrefix(std::string_view prefix) override {
    util::WriterLock lock(mu_);
    envPrefix_ = std::string(prefix);
    store_.SetEnvPrefix(prefix);
  }

  void SetFs(std::shared_ptr<cascara::Fs> fs) override {
    util::WriterLock lock(mu_);
    store_.SetFs(std::move(fs));
  }

  void SetKnown(std::string_view key) override {
    util::WriterLock lock(mu_);
    store_.SetKnown(key);
  }

 protected:
  Value GetForDecoding(std::string_view key) override {
    util::WriterLock lock(mu_);
    return store_.Get(key);
  }

 private:
  mutable util::WriterFirstSharedMutex mu_;
  cascara::Cascara store_ GUARDED_BY(mu_);
  std::string envPrefix_ GUARDED_BY(mu_);
  std::optional<cascara::Replacer> replacer_ GUARDED_BY(mu_);
  std::vector<std::string> configEnvVars_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<Config> NewConfig(std::string_view name, std::string_view env_prefix,
                                  std::optional<cascara::Replacer> replacer) {
  auto cfg = std::make_shared<SafeConfig>();
  cfg->SetConfigName(name);
  cfg->SetEnvPrefix(env_prefix);
  if (replacer) cfg->SetEnvKeyReplacer(std::move(*replacer));
  return cfg;
}

}  // namespace kelvane::config
