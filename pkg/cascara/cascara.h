// Cascara: the in-memory layered configuration store.
//
// A read walks the layers in a fixed order and takes the value whole from
// the first one that has it: explicit `Set` values, changed command-line
// flags, environment variables, the configuration file, the remote
// key/value layer, defaults, then the defaults of bound flags. Keys are
// case-insensitive paths of segments joined by ".".
//
// The store takes no lock: its owner (the Config facade) serialises every
// access. Values handed out are copies (lists and maps are shared,
// immutable trees), never references into the store.
//
//   Cascara v;
//   v.SetDefault("log_level", "info");
//   v.SetEnvPrefix("KEL");
//   v.SetEnvKeyReplacer(Replacer{{".", "_"}});
//   v.BindEnv({"log_level"});
//   std::string level = v.GetString("log_level");
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/cascara/cast.h"
#include "pkg/cascara/decode.h"
#include "pkg/cascara/errors.h"
#include "pkg/cascara/fs.h"
#include "pkg/cascara/value.h"
#include "pkg/util/error.h"

namespace kelvane::cascara {

// A command-line flag as the store sees it.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual bool HasChanged() const = 0;
  virtual std::string Name() const = 0;
  // The value as text; the flag's default when it was not set.
  virtual std::string ValueString() const = 0;
  // "int", "bool", "stringSlice", ...
  virtual std::string ValueType() const = 0;
};

class FlagValueSet {
 public:
  virtual ~FlagValueSet() = default;
  virtual void VisitAll(const std::function<void(const std::shared_ptr<FlagValue>&)>& fn) const = 0;
};

// Ordered pairs of old and new texts; at each position of the input the
// first pair whose old text matches is replaced, without overlaps.
class Replacer {
 public:
  Replacer() = default;
  explicit Replacer(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}
  Replacer(std::initializer_list<std::pair<std::string, std::string>> pairs) : pairs_(pairs) {}
  std::string Replace(std::string_view s) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Turns the text of a bound environment variable into the key's value.
// Runs inside a lookup (under the owner's lock): it must not call back into
// the store's owner.
using EnvTransformer = std::function<Value(const std::string& text)>;

// Reads one environment variable; nullopt when it does not exist.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

class RemoteProvider {
 public:
  virtual ~RemoteProvider() = default;
  virtual std::string Endpoint() const = 0;
  virtual std::string Path() const = 0;
  virtual std::string Provider() const = 0;
  virtual std::string SecretKeyring() const = 0;
};

// Sent to the OnConfigChange callback after the watched file was re-read.
struct ConfigChangeEvent {
  enum Op : unsigned { kCreate = 1, kWrite = 2, kRemove = 4, kRename = 8, kChmod = 16 };
  std::string name;
  unsigned op = 0;
};

// The supported document formats, in search order.
extern const std::vector<std::string> kSupportedExts;
// The remote providers the store knows.
extern const std::vector<std::string> kSupportedRemoteProviders;

class Properties;

// A value read with its key's type: when the conversion failed, `value`
// is the zero value of that type and `err` says why (callers use both).
struct [[nodiscard]] TypedValue {
  Value value;
  util::Error err;
};

class Cascara {
 public:
  Cascara();
  ~Cascara();
  Cascara(const Cascara&) = delete;
  Cascara& operator=(const Cascara&) = delete;

  // ---- Values and keys ------------------------------------------------
  void Set(std::string_view key, Value value);
  void SetDefault(std::string_view key, Value value);
  void SetKnown(std::string_view key);
  std::unordered_set<std::string> GetKnownKeys() const;
  bool IsSet(std::string_view key) const;
  // A value comes from a layer above the defaults: an override, a flag
  // given, the environment, the file or the remote store.
  bool IsSetExplicitly(std::string_view key) const;
  // The top level of the file layer has an entry for the alias-resolved
  // key, taken literally.
  bool InConfig(std::string_view key) const;
  void RegisterAlias(std::string_view alias, std::string_view key);
  // The layered value, unconverted; none when no layer has one.
  Value GetRaw(std::string_view key) const;
  // The layered value, converted to the type of the key's default when
  // SetTypeByDefaultValue(true) was called. A failed conversion gives the
  // zero value of that type together with the conversion's error.
  TypedValue GetE(std::string_view key) const;
  Value Get(std::string_view key) const;
  std::vector<std::string> AllKeys() const;
  Map AllSettings() const;
  // A new store whose file layer is the map value of the key.
  std::unique_ptr<Cascara> Sub(std::string_view key) const;
  // Writes every layer to standard output.
  void Debug() const;
  void SetTypeByDefaultValue(bool enable) { typeByDefValue_ = enable; }
  void SetFs(std::shared_ptr<Fs> fs) { fs_ = std::move(fs); }

  // ---- Environment ----------------------------------------------------
  void SetEnvPrefix(std::string_view prefix);
  void SetEnvKeyReplacer(Replacer replacer) { envKeyReplacer_ = std::move(replacer); }
  void SetEnvKeyTransformer(std::string_view key, EnvTransformer fn);
  void AutomaticEnv() { automaticEnvApplied_ = true; }
  void AllowEmptyEnv(bool allow) { allowEmptyEnv_ = allow; }
  // The first text is the key; further texts are variable names. With the
  // key alone the name is derived from the prefix and the key.
  util::Error BindEnv(const std::vector<std::string>& input);
  // Replaces the process environment as the source of variables (tests).
  void SetEnvLookup(EnvLookup lookup) { envLookup_ = std::move(lookup); }

  // ---- Flags ----------------------------------------------------------
  util::Error BindFlagValue(std::string_view key, std::shared_ptr<FlagValue> flag);
  util::Error BindFlagValues(const FlagValueSet& flags);

  // ---- Files (configuration documents) --------------------------------
  void AddConfigPath(std::string_view folder);
  void SetConfigName(std::string_view name);
  void SetConfigFile(std::string_view path);
  void SetConfigType(std::string_view type);
  std::string ConfigFileUsed() const { return configFile_; }
  const std::vector<std::string>& ConfigPaths() const { return configPaths_; }
  // Finds and reads the configuration file; on failure the previous file
  // layer is kept whole.
  util::Error ReadInConfig();
  util::Error MergeInConfig();
  // Replaces the file layer by the document.
  util::Error ReadConfig(std::istream& in);
  util::Error ReadConfig(std::string_view document);
  util::Error MergeConfig(std::istream& in);
  util::Error MergeConfig(std::string_view document);
  util::Error MergeConfigMap(const Map& cfg);
  util::Error MergeConfigOverride(std::istream& in);
  util::Error MergeConfigOverride(std::string_view document);
  util::Error WriteConfig();
  util::Error SafeWriteConfig();
  util::Error WriteConfigAs(std::string_view path);
  util::Error SafeWriteConfigAs(std::string_view path);

  // Watches the folder of the configuration file and reads the file again
  // when it changes, on a task owned by the store (joined by StopWatching
  // or the destructor). `serialize` runs each re-read; give one that holds
  // the owner's lock when other tasks use the store meanwhile. A file-change
  // watcher that cannot be created, or a configuration file that cannot be
  // found, is returned as an error.
  util::Error WatchConfig(std::function<void(const std::function<void()>&)> serialize = nullptr);
  void StopWatching();
  void OnConfigChange(std::function<void(const ConfigChangeEvent&)> fn);

  // ---- Remote key/value source ----------------------------------------
  util::Error AddRemoteProvider(std::string_view provider, std::string_view endpoint, std::string_view path);
  util::Error AddSecureRemoteProvider(std::string_view provider, std::string_view endpoint, std::string_view path,
                                      std::string_view secret_keyring);
  util::Error ReadRemoteConfig();
  util::Error WatchRemoteConfig();
  util::Error WatchRemoteConfigOnChannel();

  // ---- Typed getters --------------------------------------------------
  // Plain members read as Get does and give the zero value when the value
  // does not convert; "E" members read as GetRaw does and report the error.
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  int32_t GetInt32(std::string_view key) const;
  int64_t GetInt64(std::string_view key) const;
  // Reads the raw value, not the one converted to the default's type.
  double GetFloat64(std::string_view key) const;
  util::Time GetTime(std::string_view key) const;
  util::Duration GetDuration(std::string_view key) const;
  StringList GetStringSlice(std::string_view key) const;
  Map GetStringMap(std::string_view key) const;
  StringMapString GetStringMapString(std::string_view key) const;
  StringMapStringSlice GetStringMapStringSlice(std::string_view key) const;
  uint64_t GetSizeInBytes(std::string_view key) const;

  [[nodiscard]] std::expected<std::string, util::Error> GetStringE(std::string_view key) const;
  [[nodiscard]] std::expected<bool, util::Error> GetBoolE(std::string_view key) const;
  [[nodiscard]] std::expected<int64_t, util::Error> GetIntE(std::string_view key) const;
  [[nodiscard]] std::expected<int32_t, util::Error> GetInt32E(std::string_view key) const;
  [[nodiscard]] std::expected<int64_t, util::Error> GetInt64E(std::string_view key) const;
  [[nodiscard]] std::expected<double, util::Error> GetFloat64E(std::string_view key) const;
  [[nodiscard]] std::expected<util::Time, util::Error> GetTimeE(std::string_view key) const;
  [[nodiscard]] std::expected<util::Duration, util::Error> GetDurationE(std::string_view key) const;
  [[nodiscard]] std::expected<StringList, util::Error> GetStringSliceE(std::string_view key) const;
  [[nodiscard]] std::expected<Map, util::Error> GetStringMapE(std::string_view key) const;
  [[nodiscard]] std::expected<StringMapString, util::Error> GetStringMapStringE(std::string_view key) const;
  [[nodiscard]] std::expected<StringMapStringSlice, util::Error> GetStringMapStringSliceE(std::string_view key) const;
  [[nodiscard]] std::expected<uint64_t, util::Error> GetSizeInBytesE(std::string_view key) const;

  // ---- Decoding into records ------------------------------------------
  template <class T>
  util::Error UnmarshalKey(std::string_view key, T& target, const std::vector<DecoderConfigOption>& opts = {}) const {
    return DecodeValue(Get(key), target, MakeDecoderConfig(opts, false));
  }
  template <class T>
  util::Error Unmarshal(T& target, const std::vector<DecoderConfigOption>& opts = {}) const {
    return DecodeValue(Value(AllSettings()), target, MakeDecoderConfig(opts, false));
  }
  template <class T>
  util::Error UnmarshalExact(T& target) const {
    return DecodeValue(Value(AllSettings()), target, MakeDecoderConfig({}, true));
  }

 private:
  using Path = std::vector<std::string>;

  // `withDefaults` false: a value of the layers above the defaults only.
  Value Find(const std::string& lkey, bool flag_default, bool withDefaults = true) const;
  std::string RealKey(const std::string& key) const;
  std::optional<std::string> GetEnv(const std::string& name) const;
  std::string MergeWithEnvPrefix(std::string_view key) const;
  bool IsPathShadowedInDeepMap(const Path& path, const Map& m) const;
  bool IsPathShadowedInFlatMap(const Path& path, bool flags) const;
  bool IsPathShadowedInAutoEnv(const Path& path) const;
  void SetInLayer(Map& layer, const std::string& key, Value value);
  [[nodiscard]] std::expected<std::string, util::Error> FindConfigFile();
  std::string GetConfigType();
  std::string AbsPathify(std::string_view in) const;
  [[nodiscard]] std::expected<Map, util::Error> UnmarshalReader(std::string_view document);
  util::Error WriteConfigTo(const std::string& path, bool replace);
  [[nodiscard]] std::expected<std::string, util::Error> Serialize(const std::string& ext);

  std::string keyDelim_ = ".";
  std::vector<std::string> configPaths_;
  std::shared_ptr<Fs> fs_;
  std::vector<std::shared_ptr<RemoteProvider>> remoteProviders_;
  std::string configName_ = "config";
  std::string configFile_;
  std::string configType_;
  std::string envPrefix_;
  bool automaticEnvApplied_ = false;
  std::optional<Replacer> envKeyReplacer_;
  bool allowEmptyEnv_ = false;
  Map config_;
  Map override_;
  Map defaults_;
  Map kvstore_;
  std::map<std::string, std::shared_ptr<FlagValue>> pflags_;
  std::map<std::string, std::vector<std::string>> env_;
  std::map<std::string, EnvTransformer> envTransform_;
  std::map<std::string, std::string> aliases_;
  std::unordered_set<std::string> knownKeys_;
  bool typeByDefValue_ = false;
  std::shared_ptr<Properties> properties_;
  std::function<void(const ConfigChangeEvent&)> onConfigChange_;
  EnvLookup envLookup_;

  // The watch task.
  std::thread watcher_;
  int watchStopFd_ = -1;
};

// Lower-cases every key at every depth (copy-and-normalise).
Map NormalizeMap(const Map& m);

}  // namespace kelvane::cascara
