// Configuration documents of the store: the search for the file, reading,
// merging, writing, and the remote key/value source.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <iterator>

#include "pkg/cascara/cascara.h"
#include "pkg/cascara/codecs.h"
#include "pkg/cascara/diag.h"
#include "pkg/cascara/keys.h"
#include "pkg/cascara/properties.h"
#include "pkg/util/strfmt.h"

namespace kelvane::cascara {
namespace {

// The comparison is exact and keeps case: "yaml" matches but "YAML" does not, although
// UnmarshalReader lowercases the type before it picks a parser.
bool Supported(const std::string& ext) {
  return std::find(kSupportedExts.begin(), kSupportedExts.end(), ext) != kSupportedExts.end();
}

std::string ReadAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text after the last "." of the last path element ("" when none).
std::string Ext(std::string_view path) {
  // Scans backwards with `i` one past the character looked at, so at the dot `substr(i)` is the
  // text after it: for "k.yaml" the dot is at index 1, `i` is 2 and the result is "yaml". Meeting
  // a separator first means the dot belongs to a folder, so "conf.d/app" gives "".
  for (size_t i = path.size(); i > 0; i--) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return std::string(path.substr(i));
  }
  return "";
}

bool HasExt(std::string_view path) {
  for (size_t i = path.size(); i > 0; i--) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') return false;
    if (c == '.') return true;
  }
  return false;
}

// Lexical clean-up: repeated separators, "." and ".." resolved.
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // ".." cancels the part before it. With nothing left to cancel, a relative path has to keep
      // it ("../a" stays "../a"), while a rooted path drops it because the root has no parent
      // ("/../a" becomes "/a").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back("..");
      }
    } else {
      parts.emplace_back(part);
    }
    // Steps over the separator; after the last part `i` becomes size + 1, which ends the loop.
    i = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(const std::string& dir, const std::string& name) { return Clean(dir + "/" + name); }

}  // namespace

// Turns a folder as the user wrote it into a cleaned absolute path. Variables are read through
// `envLookup_`, so a substituted lookup applies here too, and one that is unset counts as empty.
// For $HOME the first non-empty value wins: HOMEDRIVE joined with HOMEPATH, then USERPROFILE, then
// HOME.
std::string Cascara::AbsPathify(std::string_view in_view) const {
  std::string in(in_view);
  auto env = [this](const char* name) { return envLookup_(name).value_or(std::string()); };
  if (in.rfind("$HOME", 0) == 0) {
    std::string home = env("HOMEDRIVE") + env("HOMEPATH");
    if (home.empty()) home = env("USERPROFILE");
    if (home.empty()) home = env("HOME");
    in = home + in.substr(5);
  }
  // With CONF set to "/c", "$CONF/x/../y" has its separator at 5, so the name is the 4 characters
  // "CONF", the text becomes "/c/x/../y" and Clean makes it "/c/y".
  if (!in.empty() && in[0] == '$') {
    size_t end = in.find('/');
    // Without a separator the whole rest names the variable.
    std::string name = in.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    in = env(name.c_str()) + (end == std::string::npos ? std::string() : in.substr(end));
  }
  if (!in.empty() && in[0] == '/') return Clean(in);
  // Relative folders are tied to the working directory at the time of this call; a later change of
  // directory does not move a folder already added.
  char buf[4096];
  if (!::getcwd(buf, sizeof(buf))) {
    diag::Error(util::Sprintf("Couldn't discover absolute path %s", std::strerror(errno)));
    return "";
  }
  return Clean(std::string(buf) + "/" + in);
}

void Cascara::AddConfigPath(std::string_view folder) {
  if (folder.empty()) return;
  std::string abs = AbsPathify(folder);
  // Duplicates are compared after expansion, so two spellings of one folder are kept once. The
  // order of adding is the search order, and a repeated folder keeps its first place.
  if (std::find(configPaths_.begin(), configPaths_.end(), abs) == configPaths_.end()) {
    configPaths_.push_back(abs);
  }
}

void Cascara::SetConfigName(std::string_view name) {
  if (name.empty()) return;
  configName_ = std::string(name);
  // Forgets the current path, whether it was set or found by a search. FindConfigFile would
  // otherwise keep returning it and the new name would have no effect.
  configFile_.clear();
}

void Cascara::SetConfigFile(std::string_view path) {
  if (!path.empty()) configFile_ = std::string(path);
}

void Cascara::SetConfigType(std::string_view type) {
  if (!type.empty()) configType_ = std::string(type);
}

// A path that is set or was found earlier is returned at once, without checking that it exists.
// Otherwise folders are the outer loop and kinds the inner one, so a file in an earlier folder
// wins whatever its kind. The hit is remembered in `configFile_`, so folders added afterwards are
// not searched until SetConfigName clears it.
std::expected<std::string, util::Error> Cascara::FindConfigFile() {
  if (!configFile_.empty()) return configFile_;
  for (const auto& folder : configPaths_) {
    for (const auto& ext : kSupportedExts) {
      std::string candidate = Join(folder, configName_ + "." + ext);
      // An error object tests true when it holds an error, so the negation means that the
      // candidate exists.
      if (!fs_->Stat(candidate)) {
        configFile_ = candidate;
        return configFile_;
      }
    }
  }
  return std::unexpected(util::Error::Make<ConfigFileNotFoundError>(configName_, util::Sprintf("%s", configPaths_)));
}

// An explicit type wins over the file's extension. Without one this may search the disk and,
// through FindConfigFile, fix `configFile_` as a side effect. The result keeps the case of the
// file name and is "" when no file is found.
std::string Cascara::GetConfigType() {
  if (!configType_.empty()) return configType_;
  auto file = FindConfigFile();
  if (!file) return "";
  return Ext(*file);
}

// Parses into a fresh map and leaves the config and override layers alone, so each caller decides
// what a failure does to them. A type that matches no branch yields an empty map; ReadInConfig and
// MergeInConfig turn such types away beforehand with Supported.
std::expected<Map, util::Error> Cascara::UnmarshalReader(std::string_view doc) {
  std::string type = ToLower(GetConfigType());
  Map m;
  auto parse_error = [](const util::Error& e) { return std::unexpected(util::Error::Make<ConfigParseError>(e)); };
  if (type == "yaml" || type == "yml") {
    auto r = ParseYamlDocument(doc);
    if (!r) return parse_error(r.error());
    // A strict error, such as a duplicate key, does not fail the read: it is logged to standard
    // error and the map is used all the same.
    if (r->strictError) diag::StdLog(util::Sprintf("warning reading config file: %v\n", r->strictError));
    m = std::move(r->map);
  } else if (type == "json") {
    auto r = ParseJsonDocument(doc);
    if (!r) return parse_error(r.error());
    m = std::move(*r);
  } else if (type == "toml") {
    auto r = ParseTomlDocument(doc);
    if (!r) return parse_error(r.error());
    m = std::move(*r);
  } else if (type == "hcl") {
    auto r = ParseHclDocument(doc);
    if (!r) return parse_error(r.error());
    m = std::move(*r);
  } else if (type == "properties" || type == "props" || type == "prop") {
    auto props = Properties::Load(doc);
    if (!props) return parse_error(props.error());
    // Each flat key becomes a path of nested maps, so "nested.on" ends up as "on" inside "nested".
    // A value that cannot be resolved, for example one with circular references, fails the whole
    // document.
    for (const auto& key : props->Keys()) {
      auto value = props->Get(key);
      if (!value) return parse_error(value.error());
      auto path = SplitKey(key);
      path.back() = ToLower(path.back());
      SetPath(m, path, 0, Value(std::move(*value)));
    }
    // Kept so that Serialize can later write into the same object and retain its comments. The
    // move has to come after the loop, which still reads from `props`, and is reached only when
    // every value resolved.
    properties_ = std::make_shared<Properties>(std::move(*props));
  }
  return NormalizeMap(m);
}

util::Error Cascara::ReadInConfig() {
  auto file = FindConfigFile();
  if (!file) return file.error();
  std::string type = GetConfigType();
  // Tests the type as spelled, before any lowercasing, so a file named "kelvane.YAML" is refused
  // here without being read.
  if (!Supported(type)) return util::Error::Make<UnsupportedConfigError>(type);
  auto data = fs_->ReadFile(*file);
  if (!data) return data.error();
  auto parsed = UnmarshalReader(*data);
  if (!parsed) return parsed.error();
  // The layer is replaced only after finding, reading and parsing have all succeeded; on any
  // earlier return the previous settings stay in force.
  config_ = std::move(*parsed);
  return {};
}

util::Error Cascara::MergeInConfig() {
  auto file = FindConfigFile();
  if (!file) return file.error();
  std::string type = GetConfigType();
  if (!Supported(type)) return util::Error::Make<UnsupportedConfigError>(type);
  auto data = fs_->ReadFile(*file);
  if (!data) return data.error();
  return MergeConfig(std::string_view(*data));
}

util::Error Cascara::ReadConfig(std::string_view document) {
  // Cleared before parsing, so a malformed document leaves the layer empty, whereas a failed
  // ReadInConfig keeps the old one.
  config_.clear();
  auto parsed = UnmarshalReader(document);
  if (!parsed) return parsed.error();
  config_ = std::move(*parsed);
  return {};
}

// The string from ReadAll lives until the end of the full expression, so the view stays valid for
// the whole call.
util::Error Cascara::ReadConfig(std::istream& in) { return ReadConfig(std::string_view(ReadAll(in))); }

util::Error Cascara::MergeConfig(std::string_view document) {
  auto parsed = UnmarshalReader(document);
  if (!parsed) return parsed.error();
  return MergeConfigMap(*parsed);
}

util::Error Cascara::MergeConfig(std::istream& in) { return MergeConfig(std::string_view(ReadAll(in))); }

util::Error Cascara::MergeConfigMap(const Map& cfg) {
  // The source comes first and the target second. A type conflict is logged during the merge and
  // the old value stays, so the caller sees no error. A map handed in directly has not been
  // through UnmarshalReader, hence the normalizing here.
  MergeMaps(NormalizeMap(cfg), config_, "");
  return {};
}

util::Error Cascara::MergeConfigOverride(std::string_view document) {
  auto parsed = UnmarshalReader(document);
  if (!parsed) return parsed.error();
  // Merges into the override layer, which wins over environment variables. UnmarshalReader has
  // normalized the map already.
  MergeMaps(*parsed, override_, "");
  return {};
}

util::Error Cascara::MergeConfigOverride(std::istream& in) {
  return MergeConfigOverride(std::string_view(ReadAll(in)));
}

// ---- Writing ----------------------------------------------------------------

std::expected<std::string, util::Error> Cascara::Serialize(const std::string& ext) {
  auto marshal_error = [](const util::Error& e) {
    return std::unexpected(util::Error::Make<ConfigMarshalError>(e));
  };
  if (ext == "json") {
    auto r = WriteJsonDocument(AllSettings());
    if (!r) return marshal_error(r.error());
    return *r;
  }
  if (ext == "toml") {
    auto r = WriteTomlDocument(AllSettings());
    if (!r) return marshal_error(r.error());
    return *r;
  }
  if (ext == "yaml" || ext == "yml") {
    auto r = WriteYamlDocument(AllSettings());
    if (!r) return marshal_error(r.error());
    return *r;
  }
  if (ext == "hcl") {
    auto r = WriteHclDocument(AllSettings());
    if (!r) return marshal_error(r.error());
    return *r;
  }
  if (ext == "properties" || ext == "props" || ext == "prop") {
    // Starts from the object loaded by the last properties read, if there is one, so its comments
    // carry over; Set then updates or adds each current key in its flat, dotted form.
    if (!properties_) properties_ = std::make_shared<Properties>();
    for (const auto& key : AllKeys()) properties_->Set(key, GetString(key));
    return properties_->Write();
  }
  return std::string();
}

// The path's own extension picks the format; the type given to SetConfigType plays no part.
// `replace` chooses between overwriting and insisting on a new file.
util::Error Cascara::WriteConfigTo(const std::string& path, bool replace) {
  std::string ext = Ext(path);
  if (!HasExt(path) || ext.empty()) return util::Errorf("Filename: %s requires valid extension.", path);
  if (!Supported(ext)) return util::Error::Make<UnsupportedConfigError>(ext);
  // The document is built before the file is touched, so an encoder
  // failure never leaves an emptied file behind.
  auto data = Serialize(ext);
  if (!data) return data.error();
  if (!replace) {
    struct stat st;
    // Only ENOENT counts as absent. Any other failure, such as a folder that may not be entered,
    // is treated like an existing file.
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
      return util::Errorf("File: %s exists. Use WriteConfig to overwrite.", path);
    }
  }
  // Exclusive creation covers the gap after the check above: a file that appears in between yields
  // FileExistsError and the same message instead of being overwritten.
  util::Error err = fs_->WriteFile(path, *data, !replace);
  if (util::AsExact<FileExistsError>(err)) return util::Errorf("File: %s exists. Use WriteConfig to overwrite.", path);
  return err;
}

util::Error Cascara::WriteConfig() {
  auto file = FindConfigFile();
  if (!file) return file.error();
  return WriteConfigTo(*file, true);
}

util::Error Cascara::SafeWriteConfig() {
  auto file = FindConfigFile();
  if (!file) return file.error();
  return WriteConfigTo(*file, false);
}

util::Error Cascara::WriteConfigAs(std::string_view path) { return WriteConfigTo(std::string(path), true); }

util::Error Cascara::SafeWriteConfigAs(std::string_view path) { return WriteConfigTo(std::string(path), false); }

// ---- Remote source ------------------------------------------------------------

namespace {

class DefaultRemoteProvider : public RemoteProvider {
 public:
  DefaultRemoteProvider(std::string provider, std::string endpoint, std::string path, std::string keyring)
      : provider_(std::move(provider)),
        endpoint_(std::move(endpoint)),
        path_(std::move(path)),
        secretKeyring_(std::move(keyring)) {}
  std::string Endpoint() const override { return endpoint_; }
  std::string Path() const override { return path_; }
  std::string Provider() const override { return provider_; }
  std::string SecretKeyring() const override { return secretKeyring_; }

 private:
  std::string provider_, endpoint_, path_, secretKeyring_;
};

const char* kNoRemoteBackend =
    "the remote key/value back-end is not built into this program; link the store's remote back-end to enable "
    "the remote features";

}  // namespace

util::Error Cascara::AddRemoteProvider(std::string_view provider, std::string_view endpoint, std::string_view path) {
  return AddSecureRemoteProvider(provider, endpoint, path, "");
}

util::Error Cascara::AddSecureRemoteProvider(std::string_view provider, std::string_view endpoint,
                                             std::string_view path, std::string_view secret_keyring) {
  std::string p(provider);
  // An unknown provider name is an error, but an empty endpoint or an entry equal in all four
  // fields is ignored and reported as success. Two entries that differ only in the keyring are
  // both kept.
  if (std::find(kSupportedRemoteProviders.begin(), kSupportedRemoteProviders.end(), p) ==
      kSupportedRemoteProviders.end()) {
    return util::Error::Make<UnsupportedRemoteProviderError>(p);
  }
  if (provider.empty() || endpoint.empty()) return {};
  for (const auto& rp : remoteProviders_) {
    if (rp->Provider() == provider && rp->Endpoint() == endpoint && rp->Path() == path &&
        rp->SecretKeyring() == secret_keyring) {
      return {};
    }
  }
  remoteProviders_.push_back(std::make_shared<DefaultRemoteProvider>(p, std::string(endpoint), std::string(path),
                                                                     std::string(secret_keyring)));
  return {};
}

util::Error Cascara::ReadRemoteConfig() { return util::Error::Make<RemoteConfigError>(kNoRemoteBackend); }

util::Error Cascara::WatchRemoteConfig() {
  // Checked first so that a store with no provider registered reports "No Files Found"; with one
  // registered the call ends in the error about the back-end.
  if (remoteProviders_.empty()) return util::Error::Make<RemoteConfigError>("No Files Found");
  return ReadRemoteConfig();
}

util::Error Cascara::WatchRemoteConfigOnChannel() { return WatchRemoteConfig(); }

}  // namespace kelvane::cascara
