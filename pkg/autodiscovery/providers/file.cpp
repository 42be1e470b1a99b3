#include "pkg/autodiscovery/providers/file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include "pkg/autodiscovery/configresolver/configresolver.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"
#include "pkg/util/yaml.h"

namespace kelvane::providers {
namespace fs = std::filesystem;

struct FileConfigProvider::Entry {
  std::optional<integration::Config> config;  // absent: the entry failed
  std::string name;
  bool isDefault = false;
  bool isMetric = false;
  bool isLogsOnly = false;
};

struct FileConfigProvider::Folder {
  std::vector<integration::Config> regular;
  std::vector<integration::Config> defaults;
  std::vector<integration::Config> other;
};

namespace {

struct Listed {
  std::string name;
  bool isDir = false;
};

std::expected<std::vector<Listed>, util::Error> ListSorted(const std::string& dir) {
  // An empty path names no folder (not the working directory).
  if (dir.empty()) return std::unexpected(util::Error("open : no such file or directory"));
  std::error_code ec;
  fs::directory_iterator it{fs::path(dir), ec};
  if (ec) return std::unexpected(util::Errorf("open %s: %s", dir, ec.message()));
  std::vector<Listed> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(util::Errorf("readdirent %s: %s", dir, ec.message()));
    std::error_code dirEc;
    out.push_back(Listed{it->path().filename().string(), it->is_directory(dirEc)});
  }
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return out;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string Extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  const size_t sep = name.find_last_of("/\\");
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return std::string(name.substr(dot));
}

std::expected<std::string, util::Error> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(util::Errorf("open %s: %s", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(util::Errorf("read %s: %s", path, std::strerror(errno)));
  return ss.str();
}

bool Ended(const util::Context& ctx) { return ctx.Done().Closed(); }

util::Error TypeError(const util::YamlNode& n, std::string_view into) {
  return util::Errorf("yaml: unmarshal errors:\n  line %d: cannot unmarshal %s into %s", n.line(),
                      n.IsScalar() ? "`" + n.scalar() + "`" : std::string(n.IsSequence() ? "!!seq" : "!!map"), into);
}

bool IsNullish(const util::YamlNode* n) {
  return n == nullptr || n->IsNull() ||
         (n->IsScalar() && util::ResolveYamlScalar(*n).type == util::YamlScalar::Type::Null);
}

util::Error ReadTexts(const util::YamlNode* n, std::vector<std::string>& out) {
  if (IsNullish(n)) return {};
  if (!n->IsSequence()) return TypeError(*n, "[]string");
  for (const auto& item : n->items()) {
    if (!item.IsScalar()) return TypeError(item, "string");
    out.push_back(item.scalar());
  }
  return {};
}

util::Error ReadBool(const util::YamlNode* n, bool& out) {
  if (IsNullish(n)) return {};
  auto s = n->IsScalar() ? util::ResolveYamlScalar(*n) : util::YamlScalar{};
  if (!n->IsScalar() || s.type != util::YamlScalar::Type::Bool) return TypeError(*n, "bool");
  out = s.b;
  return {};
}

const util::YamlKnownKeys& ConfigFormatKeys() {
  static const util::YamlKnownKeys keys{
      "ad_identifiers", "cluster_check", "init_config.*", "jmx_metrics.*",
      "logs.*",         "instances",     "docker_images", "ignore_autodiscovery_tags"};
  return keys;
}

// What one file's text decodes to: the configuration before environment
// variables and its source are filled in, and the complaint of the strict
// reading when only the lenient one succeeded.
struct Decoded {
  std::expected<integration::Config, util::Error> config;
  std::optional<util::Error> strictErr;
};

Decoded Decode(const std::string& name, const std::string& text);
std::expected<integration::Config, util::Error> DecodeDocument(integration::Config config, util::YamlNode doc);

// Decoded files by name and text: parsing is the dearest part of a
// collection, and files rarely change between two. Bounded: emptied when
// full.
class DecodedCache {
 public:
  static constexpr size_t kMaxEntries = 4096;

  Decoded Get(const std::string& name, const std::string& text) {
    std::string key = name + '\0' + text;
    {
      util::MutexLock lock(mu_);
      if (auto it = entries_.find(key); it != entries_.end()) return it->second;
    }
    Decoded d = Decode(name, text);
    util::MutexLock lock(mu_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.emplace(std::move(key), d);
    return d;
  }

 private:
  util::Mutex mu_;
  std::unordered_map<std::string, Decoded> entries_ GUARDED_BY(mu_);
};

DecodedCache& Cache() {
  static DecodedCache* const c = new DecodedCache();
  return *c;
}

Decoded Decode(const std::string& name, const std::string& text) {
  Decoded out{std::unexpected(util::Error()), std::nullopt};
  integration::Config config;
  config.Name = name;
  auto doc = util::ParseYaml(text, {.strict = true, .knownKeys = &ConfigFormatKeys()});
  if (!doc) {
    auto lenient = util::ParseYaml(text);
    if (!lenient) {
      out.config = std::unexpected(lenient.error());
      return out;
    }
    out.strictErr = doc.error();
    doc = std::move(lenient);
  }
  out.config = DecodeDocument(std::move(config), std::move(*doc));
  return out;
}

}  // namespace

std::expected<integration::Config, util::Error> GetIntegrationConfigFromFile(const std::string& name,
                                                                             const std::string& path) {
  auto text = ReadWhole(path);
  if (!text) return std::unexpected(text.error());
  Decoded d = Cache().Get(name, *text);
  if (d.strictErr) log::Warnf("reading config file %v: %v\n", path, *d.strictErr);
  if (!d.config) return std::unexpected(d.config.error());
  integration::Config config = std::move(*d.config);
  // An undefined variable stays as written (with a warning).
  (void)configresolver::SubstituteTemplateEnvVars(&config);
  config.Source = "file:" + path;
  return config;
}

namespace {

std::expected<integration::Config, util::Error> DecodeDocument(integration::Config config, util::YamlNode doc) {
  util::YamlNode root = IsNullish(&doc) ? util::YamlNode::Map() : std::move(doc);
  if (!root.IsMap()) return std::unexpected(TypeError(root, "providers.configFormat"));

  const util::YamlNode* instances = root.Find("instances");
  if (!IsNullish(instances) && !instances->IsSequence()) {
    return std::unexpected(TypeError(*instances, "[]integration.RawMap"));
  }
  const util::YamlNode* jmx = root.Find("jmx_metrics");
  const util::YamlNode* logs = root.Find("logs");
  const bool hasInstances = !IsNullish(instances) && instances->size() > 0;
  std::vector<std::string> adIDs, dockerImages;
  if (auto err = ReadTexts(root.Find("ad_identifiers"), adIDs)) return std::unexpected(err);
  if (auto err = ReadTexts(root.Find("docker_images"), dockerImages)) return std::unexpected(err);
  if (auto err = ReadBool(root.Find("cluster_check"), config.ClusterCheck)) return std::unexpected(err);
  if (auto err = ReadBool(root.Find("ignore_autodiscovery_tags"), config.IgnoreAutodiscoveryTags)) {
    return std::unexpected(err);
  }
  if (IsNullish(jmx) && IsNullish(logs) && !hasInstances) {
    return std::unexpected(util::Error("Configuration file contains no valid instances"));
  }
  if (const auto* init = root.Find("init_config"); !IsNullish(init)) {
    config.InitConfig = integration::Data(util::EmitSortedYaml(*init));
  }
  if (hasInstances) {
    for (const auto& item : instances->items()) {
      if (IsNullish(&item)) {
        config.Instances.emplace_back(util::EmitSortedYaml(util::YamlNode::Map()));
        continue;
      }
      if (!item.IsMap()) return std::unexpected(TypeError(item, "integration.RawMap"));
      config.Instances.emplace_back(util::EmitSortedYaml(item));
    }
  }
  if (!IsNullish(jmx)) config.MetricConfig = integration::Data(util::EmitSortedYaml(*jmx));
  if (!IsNullish(logs)) {
    util::YamlNode wrapped = util::YamlNode::Map();
    wrapped.Set("logs", *logs);
    config.LogsConfig = integration::Data(util::EmitSortedYaml(wrapped));
  }
  config.ADIdentifiers = std::move(adIDs);
  if (!dockerImages.empty() && config.ADIdentifiers.empty()) {
    return std::unexpected(
        util::Error("the 'docker_images' section is deprecated, please use 'ad_identifiers' instead"));
  }
  return config;
}

}  // namespace

FileConfigProvider::FileConfigProvider(std::vector<std::string> paths, std::vector<std::string> ignoreAutoconf)
    : paths_(std::move(paths)), ignoreAutoconf_(std::move(ignoreAutoconf)) {}

std::map<std::string, std::string> FileConfigProvider::Errors() const {
  util::MutexLock lock(mu_);
  return errors_;
}

std::expected<std::vector<integration::Config>, util::Error> FileConfigProvider::Collect(const util::Context& ctx) {
  std::vector<integration::Config> result, defaults;
  std::set<std::string> configured;
  for (const auto& path : paths_) {
    if (path.empty()) continue;  // an unset folder: nothing to search
    log::Infof("%v: searching for configuration files at: %s", String(), path);
    auto entries = ListSorted(path);
    if (!entries) {
      log::Warnf("Skipping, %s", entries.error());
      continue;
    }
    for (const auto& e : *entries) {
      if (Ended(ctx)) return std::unexpected(ctx.Err());
      if (e.isDir) {
        Folder f = ReadFolder(path, e.name);
        for (auto& d : f.defaults) defaults.push_back(std::move(d));
        for (auto& o : f.other) result.push_back(std::move(o));
        if (!f.regular.empty()) configured.insert(f.regular.front().Name);
        for (auto& r : f.regular) result.push_back(std::move(r));
        continue;
      }
      Entry entry = ReadEntry(path, e.name, "");
      if (!entry.config || entry.isMetric) continue;
      if (entry.isDefault) {
        defaults.push_back(std::move(*entry.config));
      } else if (entry.isLogsOnly) {
        result.push_back(std::move(*entry.config));
      } else {
        configured.insert(entry.name);
        result.push_back(std::move(*entry.config));
      }
    }
  }
  if (Ended(ctx)) return std::unexpected(ctx.Err());
  for (auto& d : defaults) {
    if (configured.contains(d.Name)) {
      log::Debugf("Ignoring default config file '%s' because non-default config was found", d.Name);
      continue;
    }
    result.push_back(std::move(d));
  }
  return result;
}

FileConfigProvider::Folder FileConfigProvider::ReadFolder(const std::string& parent, const std::string& name) {
  Folder out;
  const std::string path = Join(parent, name);
  if (name.size() < 2 || !name.ends_with(".d")) {
    log::Debugf("Not a config folder, skipping directory: %s", path);
    return out;
  }
  auto entries = ListSorted(path);
  if (!entries) {
    log::Warnf("Skipping config directory %s: %s", path, entries.error());
    return out;
  }
  const std::string integration = name.substr(0, name.size() - 2);
  for (const auto& e : *entries) {
    if (e.isDir) continue;
    Entry entry = ReadEntry(path, e.name, integration);
    if (!entry.config) continue;
    if (entry.isDefault) {
      out.defaults.push_back(std::move(*entry.config));
    } else if (entry.isMetric || entry.isLogsOnly) {
      out.other.push_back(std::move(*entry.config));
    } else {
      out.regular.push_back(std::move(*entry.config));
    }
  }
  return out;
}

FileConfigProvider::Entry FileConfigProvider::ReadEntry(const std::string& folder, const std::string& fileName,
                                                        const std::string& integration) {
  Entry out;
  std::string ext = Extension(fileName);
  const std::string path = Join(folder, fileName);
  if (fileName == "auto_conf.yaml" &&
      std::find(ignoreAutoconf_.begin(), ignoreAutoconf_.end(), integration) != ignoreAutoconf_.end()) {
    log::Infof("Skipping 'auto_conf.yaml' for integration '%s'", integration);
    return out;  // "'auto_conf.yaml' for integration '%s' is skipped"
  }
  out.isMetric = fileName == "metrics.yaml" || fileName == "metrics.yml";
  std::string base = fileName;
  if (ext == ".default") {
    out.isDefault = true;
    base = fileName.substr(0, fileName.size() - ext.size());
    ext = Extension(base);
  }
  out.name = integration.empty() ? base.substr(0, base.size() - ext.size()) : integration;
  if (ext != ".yaml" && ext != ".yml") {
    log::Tracef("Skipping file: %s", path);
    return out;  // "Invalid config file extension"
  }
  auto config = GetIntegrationConfigFromFile(out.name, path);
  util::MutexLock lock(mu_);
  if (!config) {
    log::Warnf("%s is not a valid config file: %s", path, config.error());
    errors_[out.name] = config.error().message();
    return out;  // "Invalid config file format"
  }
  out.isLogsOnly =
      config->LogsConfig && !config->MetricConfig && config->Instances.empty() && config->ADIdentifiers.empty();
  errors_.erase(out.name);
  log::Debugf("Found valid configuration in file: %s", path);
  out.config = std::move(*config);
  return out;
}

}  // namespace kelvane::providers
