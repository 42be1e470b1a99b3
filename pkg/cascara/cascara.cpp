/*
 * Resolves dotted configuration keys against stacked layers: explicit values, flags, environment,
 * configuration file, remote store and defaults. Setters lower-case their keys, follow aliases
 * where a layer is written, and store into one layer; Find walks the layers in order of precedence
 * and backs the raw, typed and existence queries. A plain value at a parent key in a stronger
 * layer hides its children in weaker ones, and AllKeys repeats that rule when it lists keys.
 * AllSettings and Sub build on those lookups to produce nested maps or a separate store.
 */
#include "pkg/cascara/cascara.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "pkg/cascara/diag.h"
#include "pkg/cascara/keys.h"
#include "pkg/cascara/properties.h"
#include "pkg/util/strfmt.h"

namespace kelvane::cascara {
namespace {

// Keeps an unset variable (nullopt) apart from one set to the empty string; GetEnv needs the
// difference to honour allowEmptyEnv_.
std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// One record of comma-separated fields; a field may be enclosed in double
// quotes ("" inside stands for one quote). Malformed text gives nullopt.
std::optional<StringList> ReadCsvRecord(std::string_view s) {
  // Each pass reads one field and then its comma. Since a comma starts another pass, a trailing
  // one yields a last empty field: a,"b,c", gives three fields, a then b,c then an empty one.
  // Empty input likewise yields one empty field, not an empty list.
  StringList out;
  size_t i = 0;
  while (true) {
    std::string field;
    if (i < s.size() && s[i] == '"') {
      i++;
      while (true) {
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '"') {
          if (i + 1 < s.size() && s[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          i++;
          break;
        }
        field += s[i++];
      }
      // After a closing quote only a comma or the end may follow, so "a"b is malformed.
      if (i < s.size() && s[i] != ',') return std::nullopt;
    } else {
      size_t end = s.find(',', i);
      if (end == std::string_view::npos) end = s.size();
      field = std::string(s.substr(i, end - i));
      if (field.find('"') != std::string::npos) return std::nullopt;
      i = end;
    }
    out.push_back(std::move(field));
    if (i >= s.size()) return out;
    i++;  // the comma
  }
}

// Conversion can't report failure: text that doesn't parse becomes 0, false or an empty list
// according to the flag's type. Types not handled here are passed on as plain text.
Value FlagToValue(const FlagValue& flag) {
  std::string type = flag.ValueType();
  std::string text = flag.ValueString();
  if (type == "int" || type == "int8" || type == "int16" || type == "int32" || type == "int64") {
    return Value(ToIntE(Value(text)).value_or(0));
  }
  if (type == "bool") return Value(ParseBool(text).value_or(false));
  if (type == "stringSlice") {
    std::string_view s = text;
    if (!s.empty() && s.front() == '[') s.remove_prefix(1);
    if (!s.empty() && s.back() == ']') s.remove_suffix(1);
    // Must come before the record reader, which would turn empty text into a list holding one
    // empty string.
    if (s.empty()) return Value(StringList{});
    return Value(ReadCsvRecord(s).value_or(StringList{}));
  }
  return Value(text);
}

// Copy-and-normalise of values given to Set and SetDefault.
Value NormalizeValue(const Value& v) {
  // Recurses through NormalizeMap so that keys at each nested map level are lower-cased; a value
  // that is not itself a map is returned unchanged.
  if (const Map* m = v.map()) return Value(NormalizeMap(*m));
  return v;
}

void Flatten(std::map<std::string, bool>& shadow, const Map& m, const std::string& prefix) {
  // A stronger layer already holds a plain value at this prefix, so the whole subtree is
  // unreachable. With a=1 as an override and a.b=2 in the configuration, a.b is not listed.
  if (!prefix.empty() && shadow.count(prefix)) return;
  std::string p = prefix.empty() ? prefix : prefix + ".";
  for (const auto& [k, v] : m) {
    std::string full = p + k;
    if (const Map* sub = v.map()) {
      Flatten(shadow, *sub, full);
    } else {
      shadow[ToLower(full)] = true;
    }
  }
}

template <class M>
void MergeFlat(std::map<std::string, bool>& shadow, const M& m) {
  // The keys here are already dotted, so the parents are tested by joining leading segments: for
  // a.b.c these are a and a.b. A parent recorded earlier keeps the key out.
  for (const auto& [k, unused] : m) {
    (void)unused;
    auto path = SplitKey(k);
    bool shadowed = false;
    for (size_t i = 1; i < path.size() && !shadowed; i++) shadowed = shadow.count(JoinKey(path, 0, i)) > 0;
    if (!shadowed) shadow[ToLower(k)] = true;
  }
}

}  // namespace

// Makes one pass from left to right; at each position the first matching pair wins and its output
// is not scanned again. With pairs a to b and b to c, "ab" becomes "bc", not "cc".
std::string Replacer::Replace(std::string_view s) const {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    bool matched = false;
    for (const auto& [from, to] : pairs_) {
      // An empty search text would match everywhere without advancing i, and the loop would not
      // end.
      if (!from.empty() && s.substr(i, from.size()) == from) {
        out += to;
        i += from.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += s[i++];
  }
  return out;
}

const std::vector<std::string> kSupportedExts = {"json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl"};
const std::vector<std::string> kSupportedRemoteProviders = {"etcd", "consul"};

Map NormalizeMap(const Map& m) {
  Map out;
  // Keys that differ only in case fall together here, and the one iterated last wins.
  for (const auto& [k, v] : m) out.insert_or_assign(ToLower(k), NormalizeValue(v));
  return out;
}

Cascara::Cascara() : fs_(OsFs()), envLookup_(ProcessEnv) {}

Cascara::~Cascara() { StopWatching(); }

// ---- Keys -------------------------------------------------------------

std::string Cascara::RealKey(const std::string& key) const {
  // Only the complete key is looked up, not its parents. With a to b and b to c registered, a
  // takes three lookups, the third finding no alias for c, which is why the bound is the alias
  // count plus one.
  std::string k = key;
  // A chain is followed to its end; the bound guards against a cycle.
  for (size_t n = 0; n <= aliases_.size(); n++) {
    auto it = aliases_.find(k);
    if (it == aliases_.end()) return k;
    k = it->second;
  }
  return k;
}

void Cascara::SetInLayer(Map& layer, const std::string& key, Value value) {
  SetPath(layer, SplitKey(key), 0, std::move(value));
}

void Cascara::Set(std::string_view key, Value value) {
  // Lower-casing comes first because aliases_ is keyed in lower case. Writing through an alias
  // therefore stores under the key it stands for, where Find will look.
  std::string k = RealKey(ToLower(key));
  SetInLayer(override_, k, NormalizeValue(value));
}

void Cascara::SetDefault(std::string_view key, Value value) {
  std::string k = RealKey(ToLower(key));
  SetInLayer(defaults_, k, NormalizeValue(value));
  SetKnown(key);
}

void Cascara::SetKnown(std::string_view key) {
  std::string k = ToLower(key);
  auto path = SplitKey(k);
  // Records the key together with its parents: a.b.c adds a, a.b and a.b.c.
  for (size_t i = 1; i <= path.size(); i++) knownKeys_.insert(JoinKey(path, 0, i));
}

std::unordered_set<std::string> Cascara::GetKnownKeys() const { return knownKeys_; }

// Counts defaults too, including the default of a bound flag that was not changed.
bool Cascara::IsSet(std::string_view key) const { return !Find(ToLower(key), true).IsNone(); }

// Leaves out the defaults layer and unchanged flags, so it is true only when a source above the
// defaults supplies a value.
bool Cascara::IsSetExplicitly(std::string_view key) const { return !Find(ToLower(key), false, false).IsNone(); }

bool Cascara::InConfig(std::string_view key) const { return config_.count(RealKey(std::string(key))) > 0; }

void Cascara::RegisterAlias(std::string_view alias_in, std::string_view key_in) {
  std::string alias = ToLower(alias_in);
  std::string key = ToLower(key_in);
  // The second test catches loops: with a already standing for b, registering b for a finds
  // RealKey(a) equal to b and changes no alias.
  if (alias != key && alias != RealKey(key)) {
    // An existing alias keeps its first target; registering it again with another key does not
    // redirect it.
    if (!aliases_.count(alias)) {
      // Values already stored under the alias move to the key.
      for (Map* layer : {&config_, &kvstore_, &defaults_, &override_}) {
        auto it = layer->find(alias);
        if (it == layer->end()) continue;
        // The value is taken out before the erase, which invalidates the iterator. The move itself
        // is needed because, once the alias exists, Find looks under the target key and would no
        // longer see a value left under the alias.
        Value v = it->second;
        layer->erase(it);
        SetInLayer(*layer, key, std::move(v));
      }
      aliases_[alias] = key;
    }
  }
  // A circular alias is refused; the store's warn line is discarded.
  SetKnown(alias);
}

std::optional<std::string> Cascara::GetEnv(const std::string& name) const {
  // The replacer sees the finished name, prefix included, and applies to explicitly bound names as
  // well as derived ones.
  auto v = envLookup_(envKeyReplacer_ ? envKeyReplacer_->Replace(name) : name);
  if (!v) return std::nullopt;
  // By default an empty variable counts as unset, so the search goes on to the next name or layer.
  if (!allowEmptyEnv_ && v->empty()) return std::nullopt;
  return v;
}

std::string Cascara::MergeWithEnvPrefix(std::string_view key) const {
  // Dots in the key survive: prefix "app" and key "db.port" give APP_DB.PORT, and only the key
  // replacer can turn the dot into something else.
  if (!envPrefix_.empty()) return ToUpper(envPrefix_ + "_" + std::string(key));
  return ToUpper(key);
}

bool Cascara::IsPathShadowedInDeepMap(const Path& path, const Map& m) const {
  // Walks the proper prefixes from the shortest: the first one without a
  // value ends the walk, the first one holding a non-map value shadows.
  const Map* cur = &m;
  // The last segment is left out because only parents can shadow. For a.b.c in a layer where a.b
  // is 5, a leads to a map, then b has no map, and the answer is true.
  for (size_t i = 0; i + 1 < path.size(); i++) {
    auto it = cur->find(path[i]);
    if (it == cur->end() || it->second.IsNone()) return false;
    cur = it->second.map();
    if (!cur) return true;
  }
  return false;
}

// Being registered is enough to shadow: a parent flag counts even if it was not changed on the
// command line.
bool Cascara::IsPathShadowedInFlatMap(const Path& path, bool flags) const {
  for (size_t i = 1; i < path.size(); i++) {
    std::string parent = JoinKey(path, 0, i);
    if (flags ? pflags_.count(parent) > 0 : env_.count(parent) > 0) return true;
  }
  return false;
}

bool Cascara::IsPathShadowedInAutoEnv(const Path& path) const {
  for (size_t i = 1; i < path.size(); i++) {
    // Parents go through the same naming and empty-value rules as the key itself, so an empty
    // parent variable shadows only when allowEmptyEnv_ is on.
    if (GetEnv(MergeWithEnvPrefix(JoinKey(path, 0, i)))) return true;
  }
  return false;
}

// Expects a lower-case key. Each layer is asked for the value first and, for most layers, then for
// a plain value at a parent key, which ends the search with none. The order of the blocks is the
// precedence, so moving one changes which source wins.
Value Cascara::Find(const std::string& lkey_in, bool flag_default, bool withDefaults) const {
  Path path = SplitKey(lkey_in);
  bool nested = path.size() > 1;
  // Aliases are not applied to the first segment of a longer key: with x standing for y, x.z finds
  // nothing rather than y.z.
  if (nested && aliases_.count(path[0])) return Value();

  std::string lkey = aliases_.empty() ? lkey_in : RealKey(lkey_in);
  if (!aliases_.empty()) {
    // The target may have a different depth from the alias, so the path and the nested mark must
    // be computed again.
    path = SplitKey(lkey);
    nested = path.size() > 1;
  }

  // Explicit values.
  Value v = SearchMap(override_, path);
  if (!v.IsNone()) return v;
  if (nested && IsPathShadowedInDeepMap(path, override_)) return Value();

  // Flags set on the command line.
  auto flag = pflags_.find(lkey);
  // An unchanged flag is passed over here; its default is consulted only after the defaults layer.
  if (flag != pflags_.end() && flag->second->HasChanged()) return FlagToValue(*flag->second);
  if (nested && !pflags_.empty() && IsPathShadowedInFlatMap(path, true)) return Value();

  // Variables derived from the key.
  if (automaticEnvApplied_) {
    if (auto text = GetEnv(MergeWithEnvPrefix(lkey))) return Value(std::move(*text));
    if (nested && IsPathShadowedInAutoEnv(path)) return Value();
  }

  // Bound variables, in binding order; they never shadow.
  if (auto names = env_.find(lkey); names != env_.end()) {
    for (const auto& name : names->second) {
      auto text = GetEnv(name);
      if (!text) continue;
      // The transformer runs only for bound names; a value found through the automatic lookup
      // above is returned as plain text.
      if (auto fn = envTransform_.find(lkey); fn != envTransform_.end() && fn->second) return fn->second(*text);
      return Value(std::move(*text));
    }
  }

  // The configuration file.
  v = SearchWithPathPrefixes(config_, path);
  if (!v.IsNone()) return v;
  if (nested && IsPathShadowedInDeepMap(path, config_)) return Value();

  // The remote key/value layer.
  v = SearchMap(kvstore_, path);
  if (!v.IsNone()) return v;
  if (nested && IsPathShadowedInDeepMap(path, kvstore_)) return Value();

  // Stops before both the defaults layer and the flag's own default, whatever flag_default says.
  if (!withDefaults) return Value();

  // Defaults.
  v = SearchMap(defaults_, path);
  if (!v.IsNone()) return v;
  if (nested && IsPathShadowedInDeepMap(path, defaults_)) return Value();

  // Weakest source of all: with a flag default of 8080 and SetDefault giving 9090, the result is
  // 9090 until the flag is changed.
  if (flag_default && flag != pflags_.end()) return FlagToValue(*flag->second);
  return Value();
}

Value Cascara::GetRaw(std::string_view key) const { return Find(ToLower(key), true); }

TypedValue Cascara::GetE(std::string_view key) const {
  std::string lkey = ToLower(key);
  Value val = Find(lkey, true);
  if (val.IsNone() || !typeByDefValue_) return {val, {}};

  Value def = SearchMap(defaults_, SplitKey(lkey));
  // The kind of the default decides the result's type; without a default the value keeps its own
  // kind. With an integer default, the environment text "9090" comes back as the number 9090.
  Value::Kind deciding = def.IsNone() ? val.kind() : def.kind();
  auto convert = [](auto r, auto zero) -> TypedValue {
    // A failed conversion gives the zero of the target type along with the error, not the original
    // value.
    if (!r) return {Value(zero), r.error()};
    return {Value(std::move(*r)), {}};
  };
  switch (deciding) {
    case Value::Kind::Bool:
      return convert(ToBoolE(val), false);
    case Value::Kind::String:
      return convert(ToStringE(val), std::string());
    case Value::Kind::Int:
      return convert(ToIntE(val), int64_t{0});
    case Value::Kind::Float:
      return convert(ToFloat64E(val), 0.0);
    case Value::Kind::Time:
      return convert(ToTimeE(val), util::Time{});
    case Value::Kind::Duration:
      return convert(ToDurationE(val), util::Duration{});
    case Value::Kind::StringList:
      return convert(ToStringSliceE(val), StringList{});
    default:
      return {val, {}};
  }
}

// Drops the conversion error, so under typeByDefValue_ a value that doesn't convert appears as a
// zero.
Value Cascara::Get(std::string_view key) const { return GetE(key).value; }

std::vector<std::string> Cascara::AllKeys() const {
  std::map<std::string, bool> shadow;
  // Layers must be merged from strongest to weakest, since each merge hides keys below those
  // already recorded. Variables found only by automatic lookup are not listed, as there is no
  // stored key to enumerate.
  MergeFlat(shadow, aliases_);
  Flatten(shadow, override_, "");
  MergeFlat(shadow, pflags_);
  MergeFlat(shadow, env_);
  Flatten(shadow, config_, "");
  Flatten(shadow, kvstore_, "");
  Flatten(shadow, defaults_, "");
  std::vector<std::string> out;
  out.reserve(shadow.size());
  for (const auto& [k, unused] : shadow) out.push_back(k);
  return out;
}

Map Cascara::AllSettings() const {
  Map m;
  for (const auto& k : AllKeys()) {
    Value value = Get(k);
    // A key can be listed without having a value, for example when it is bound to a variable that
    // is not set.
    if (value.IsNone()) continue;
    Path split = SplitKey(k);
    Path groups;
    size_t start = 0;
    for (size_t j = 0; j < split.size(); j++) {
      // Rebuilds the nesting while keeping segments that contain dots together. If a.b is set but
      // a is not, a.b.c becomes the groups a.b and c. The last segment closes a group in any case,
      // so no part of the key is lost.
      if (j + 1 == split.size() || IsSet(JoinKey(split, 0, j + 1))) {
        groups.push_back(JoinKey(split, start, j + 1));
        start = j + 1;
      }
    }
    groups.back() = ToLower(groups.back());
    SetPath(m, groups, 0, std::move(value));
  }
  return m;
}

std::unique_ptr<Cascara> Cascara::Sub(std::string_view key) const {
  Value v = Get(key);
  const Map* m = v.map();
  // A missing key and a key holding something other than a map both give null, so callers must
  // check.
  if (!m) return nullptr;
  auto sub = std::make_unique<Cascara>();
  // Only the configuration layer is filled. The parent's aliases, environment prefix, bindings and
  // flags do not carry over, and keys in the new store are relative to the given key.
  sub->config_ = *m;
  return sub;
}

void Cascara::Debug() const {
  auto flat = [](const auto& m) {
    Map out;
    for (const auto& [k, v] : m) {
      // The choice must be made at compile time, because each branch uses operations that the
      // other element types don't have.
      if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::shared_ptr<FlagValue>>) {
        out.insert_or_assign(k, Value(v ? v->ValueString() : std::string()));
      } else if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::vector<std::string>>) {
        out.insert_or_assign(k, Value(StringList(v)));
      } else {
        out.insert_or_assign(k, Value(v));
      }
    }
    return Value(std::move(out));
  };
  std::string text;
  text += "Aliases:\n" + flat(aliases_).Literal() + "\n";
  text += "Override:\n" + Value(override_).Literal() + "\n";
  text += "PFlags:\n" + flat(pflags_).Literal() + "\n";
  text += "Env:\n" + flat(env_).Literal() + "\n";
  text += "Key/Value Store:\n" + Value(kvstore_).Literal() + "\n";
  text += "Config:\n" + Value(config_).Literal() + "\n";
  text += "Defaults:\n" + Value(defaults_).Literal() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// ---- Environment -------------------------------------------------------

void Cascara::SetEnvPrefix(std::string_view prefix) {
  // An empty prefix is ignored and leaves the current one in place.
  if (!prefix.empty()) envPrefix_ = std::string(prefix);
}

void Cascara::SetEnvKeyTransformer(std::string_view key, EnvTransformer fn) {
  envTransform_[ToLower(key)] = std::move(fn);
}

util::Error Cascara::BindEnv(const std::vector<std::string>& input) {
  if (input.empty()) return util::Error("BindEnv missing key to bind to");
  std::string key = ToLower(input[0]);
  auto& names = env_[key];
  if (input.size() == 1) {
    // The name is fixed at binding time, so SetEnvPrefix has to be called first; the automatic
    // lookup, in contrast, builds its names on each search. With prefix "app", binding "port"
    // alone stores APP_PORT.
    names.push_back(MergeWithEnvPrefix(key));
  } else {
    // Explicit names are stored without the prefix. Repeated calls append, and Find takes the
    // first name that has a value, so earlier bindings win.
    names.insert(names.end(), input.begin() + 1, input.end());
  }
  SetKnown(key);
  return {};
}

// ---- Flags ---------------------------------------------------------------

util::Error Cascara::BindFlagValue(std::string_view key, std::shared_ptr<FlagValue> flag) {
  if (!flag) return util::Errorf("flag for %q is nil", key);
  // Binding the same key again replaces the flag. The flag object is shared and read at lookup
  // time, so a flag changed after binding is still seen.
  pflags_[ToLower(key)] = std::move(flag);
  return {};
}

util::Error Cascara::BindFlagValues(const FlagValueSet& flags) {
  flags.VisitAll([this](const std::shared_ptr<FlagValue>& flag) {
    // Null entries are skipped, which rules out the one error BindFlagValue can return; that is
    // why its result is discarded.
    if (flag) (void)BindFlagValue(flag->Name(), flag);
  });
  return {};
}

// ---- Typed getters ---------------------------------------------------------

#define KELVANE_CASCARA_GETTER(Name, Type, Conv)                                                  \
  std::expected<Type, util::Error> Cascara::Name##E(std::string_view key) const {                 \
    return Conv(GetRaw(key));                                                                      \
  }                                                                                                \
  Type Cascara::Name(std::string_view key) const { return Conv(Get(key)).value_or(Type{}); }

// In each generated pair, the E form converts the raw value and returns any error, while the plain
// form goes through Get, and so through typeByDefValue_, and turns a failure into an empty or zero
// value.
KELVANE_CASCARA_GETTER(GetString, std::string, ToStringE)
KELVANE_CASCARA_GETTER(GetBool, bool, ToBoolE)
KELVANE_CASCARA_GETTER(GetInt, int64_t, ToIntE)
KELVANE_CASCARA_GETTER(GetInt32, int32_t, ToInt32E)
KELVANE_CASCARA_GETTER(GetInt64, int64_t, ToInt64E)
KELVANE_CASCARA_GETTER(GetTime, util::Time, ToTimeE)
KELVANE_CASCARA_GETTER(GetDuration, util::Duration, ToDurationE)
KELVANE_CASCARA_GETTER(GetStringSlice, StringList, ToStringSliceE)
KELVANE_CASCARA_GETTER(GetStringMap, Map, ToStringMapE)
KELVANE_CASCARA_GETTER(GetStringMapString, StringMapString, ToStringMapStringE)
KELVANE_CASCARA_GETTER(GetStringMapStringSlice, StringMapStringSlice, ToStringMapStringSliceE)
KELVANE_CASCARA_GETTER(GetSizeInBytes, uint64_t, ParseSizeInBytes)

#undef KELVANE_CASCARA_GETTER

std::expected<double, util::Error> Cascara::GetFloat64E(std::string_view key) const {
  return ToFloat64E(GetRaw(key));
}

// Reads the raw value, unlike the generated plain getters, so typeByDefValue_ has no influence on
// it.
double Cascara::GetFloat64(std::string_view key) const { return ToFloat64E(GetRaw(key)).value_or(0.0); }

std::expected<uint64_t, util::Error> ParseSizeInBytes(const Value& v) {
  std::string original = ToStringE(v).value_or(std::string());
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                          s.front() == '\v' || s.front() == '\f')) {
      s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                          s.back() == '\v' || s.back() == '\f')) {
      s.remove_suffix(1);
    }
    return s;
  };
  std::string_view s = trim(original);
  uint64_t multiplier = 1;
  // Units are powers of 1024 and need the final b: "10 KB" loses two characters, is trimmed to
  // "10" and gives 10240. A number with no suffix is taken as bytes.
  if (s.size() > 2 && (s.back() == 'b' || s.back() == 'B')) {
    char unit = s[s.size() - 2];
    if (unit >= 'A' && unit <= 'Z') unit = static_cast<char>(unit - 'A' + 'a');
    switch (unit) {
      case 'k':
        multiplier = 1024;
        break;
      case 'm':
        multiplier = 1024 * 1024;
        break;
      case 'g':
        // The product is computed as int before it is widened; 2^30 still fits in 32 bits, but
        // another factor of 1024 would not.
        multiplier = 1024 * 1024 * 1024;
        break;
      default:
        break;
    }
    // A multiplier still at 1 means no known unit letter came before the b, so only the b is
    // removed: "12b" becomes "12".
    s.remove_suffix(multiplier == 1 ? 1 : 2);
    s = trim(s);
  }
  auto n = ToUintE(Value(std::string(s)));
  if (!n) return std::unexpected(n.error());
  // Dividing the limit avoids doing the multiplication that might wrap. For gb the largest
  // accepted count is 17179869183; one more would reach 2^64.
  if (*n != 0 && *n > UINT64_MAX / multiplier) {
    return std::unexpected(util::Errorf("unable to cast %q to uint: %s", original,
                                        util::Sprintf("multiplication overflows uint: %d*%d", *n, multiplier)));
  }
  return *n * multiplier;
}

}  // namespace kelvane::cascara
