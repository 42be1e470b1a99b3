/*
 * Carries the configuration of an older agent over to the new folder layout: the main file becomes
 * kelvane.yaml, each check file and autodiscovery template moves into a folder of its own, and the
 * Spanhub settings get a separate file. One converter gathers the main settings and is also handed
 * to the Docker and Kubernetes imports, so kelvane.yaml is written only after the check files.
 * CheckAndUpgradeConfig runs the same import within one folder, without force. Nothing is rolled
 * back: files written before a failure stay.
 */
#include "cmd/agent/common/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cmd/agent/common/common.h"
#include "pkg/cascara/codecs.h"
#include "pkg/config/converter.h"
#include "pkg/config/keys.h"
#include "pkg/config/legacy/legacy.h"
#include "pkg/config/load.h"
#include "pkg/util/file.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/yaml.h"

namespace kelvane::agent::common {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExists =
    "destination file already exists, run the command again with --force or -f to overwrite it";

// The error number is a parameter, so a caller can save errno before another system call changes
// it.
util::Error SysError(std::string_view op, const std::string& path, int e) {
  return util::Errorf("%s %s: %s", op, path, std::strerror(e));
}

// Whether `path` exists: anything but "does not exist" counts as existing.
bool Exists(const std::string& path) {
  // lstat does not follow links, so a link whose target is gone still counts as existing. So does
  // a path that cannot be examined, for instance for lack of permission; callers then ask for
  // force or make a backup instead of writing over it unnoticed.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::expected<std::string, util::Error> ReadAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError("open", path, errno));
  std::string out;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero bytes mean the end of the file. A read interrupted by a signal has delivered nothing
    // and is simply repeated.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may set errno itself and the message would then name the wrong
      // cause.
      int e = errno;
      ::close(fd);
      return std::unexpected(SysError("read", path, e));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

util::Error MakeFolders(const fs::path& folder) {
  std::error_code ec;
  // create_directories returns true only when it made the folder, so an existing one keeps its
  // permissions. The mode 0750 goes to the last folder of the path; parents made on the way keep
  // the default mode.
  if (fs::create_directories(folder, ec)) fs::permissions(folder, fs::perms(0750), ec);
  if (ec) return util::Errorf("mkdir %s: %s", folder.string(), ec.message());
  return {};
}

// The entries of `folder` that are files named "*.yaml" (the extension
// exactly), in name order; nullopt when the folder does not exist.
std::expected<std::optional<std::vector<std::string>>, util::Error> YamlFiles(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A missing folder is a normal outcome and is returned as an empty optional, apart from real
  // errors and from a folder that has no matching files.
  if (ec == std::errc::no_such_file_or_directory) return std::optional<std::vector<std::string>>{};
  if (ec) return std::unexpected(util::Error(ec.message()));
  std::vector<std::string> names;
  for (const auto& e : it) {
    if (e.is_directory(ec)) continue;
    std::string name = e.path().filename().string();
    // The length test leaves out a file named just ".yaml", which would give an empty check name
    // once the five characters of the extension are cut off.
    if (name.size() > 5 && name.ends_with(".yaml")) names.push_back(name);
  }
  // Directory entries come in no set order; sorting makes the copies and their messages come out
  // the same on each run.
  std::sort(names.begin(), names.end());
  return std::optional<std::vector<std::string>>(std::move(names));
}

// Whether this YAML scalar decodes as an integer.
std::optional<int64_t> IntegerOf(const util::YamlNode& v) {
  if (!v.IsScalar()) return std::nullopt;
  auto s = util::ResolveYamlScalar(v);
  if (s.type != util::YamlScalar::Type::Int) return std::nullopt;
  return s.i;
}

// A fresh configuration with every key registered, apart from the
// process-wide one.
std::shared_ptr<config::Config> SideConfig() {
  auto cfg = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  config::KeyEnvironment env = config::ProcessKeyEnvironment();
  env.processWide = nullptr;
  config::InitConfig(*cfg, env);
  return cfg;
}

// The API key of `folder`/kelvane.yaml with its secrets resolved, or the
// load's error ("" when the file is not found).
std::expected<std::string, util::Error> ResolvedAPIKey(const std::string& folder) {
  // The resolved secrets live only in this separate object, which is dropped on return. They
  // therefore cannot reach the converter whose settings are written back to disk.
  auto cfg = SideConfig();
  cfg->SetConfigName("kelvane");
  cfg->AddConfigPath(folder);
  auto r = config::Load(*cfg, "kelvane.yaml", /*load_secret=*/true);
  if (r.error) return std::unexpected(r.error);
  return cfg->GetString("api_key");
}

std::expected<bool, util::Error> configSpanhub(const std::string& oldFile, const std::string& spanhubFile,
                                               bool overwrite) {
  // Without overwrite the function stops before touching anything. With it, the present file is
  // renamed to ".bak", replacing an earlier backup of that name, and the import then writes a new
  // one. The result tells the caller whether to report a written file.
  if (Exists(spanhubFile)) {
    if (!overwrite) {
      return std::unexpected(util::Errorf(
          "destination file %s already exists, run the command again with --force or -f to overwrite it",
          spanhubFile));
    }
    if (::rename(spanhubFile.c_str(), (spanhubFile + ".bak").c_str()) != 0) {
      return std::unexpected(util::Errorf("unable to create a backup for the existing file: %s", spanhubFile));
    }
  }
  return config::legacy::ImportSpanhubConfig(oldFile, spanhubFile);
}

}  // namespace

// Moves the interval from init_config to the instances: with min_collection_interval 30 there and
// two instances, the entry is removed and both instances get 30. A value that is no integer, or a
// document of another shape, is left as it is. The text is parsed and written out again in either
// case, so its formatting may change even when no value does.
std::expected<std::string, util::Error> relocateMinCollectionInterval(const std::string& yaml) {
  auto doc = util::ParseYaml(yaml);
  if (!doc) return std::unexpected(util::Errorf("error while unmarshalling Yaml : %v", doc.error()));
  if (doc->IsMap()) {
    util::YamlNode* init = doc->Find("init_config");
    if (init != nullptr && init->IsMap()) {
      auto& entries = init->entries();
      // The entries are searched by hand because erase needs an iterator into them.
      auto it = std::find_if(entries.begin(), entries.end(), [](const util::YamlEntry& e) {
        return e.key.IsScalar() && e.key.scalar() == "min_collection_interval";
      });
      // The number is copied out before the erase below, after which `it` may no longer be used.
      std::optional<int64_t> interval = it != entries.end() ? IntegerOf(it->value) : std::nullopt;
      if (interval) {
        entries.erase(it);
        util::YamlNode* instances = doc->Find("instances");
        if (instances != nullptr && instances->IsSequence()) {
          for (auto& instance : instances->items()) {
            // Instances that are not maps cannot hold the key and are passed over.
            if (instance.IsMap()) instance.Set("min_collection_interval", util::YamlNode::Int(*interval));
          }
        }
      }
    }
  }
  auto out = util::EmitYamlDocument(*doc);
  if (!out) return std::unexpected(out.error());
  return *out;
}

// Refuses an existing destination before changing anything, or renames it to ".bak" when
// overwriting is allowed. The source is read whole into memory and the destination is written in a
// single step at the end.
util::Error copyFile(const std::string& src, const std::string& dst, bool overwrite,
                     const std::vector<TransformationFunc>& transformations) {
  if (Exists(dst)) {
    if (!overwrite) return util::Error(std::string(kExists));
    if (::rename(dst.c_str(), (dst + ".bak").c_str()) != 0) {
      return util::Errorf("unable to create a backup copy of the destination file: %v",
                          SysError("rename", dst, errno));
    }
  }
  if (util::Error err = MakeFolders(fs::path(dst).parent_path())) return err;
  auto data = ReadAll(src);
  if (!data) return util::Errorf("unable to read file %s : %s", src, data.error());
  std::string bytes = std::move(*data);
  // Each transformation receives the output of the one before, so their order matters. The first
  // failure returns before the write, and no half-converted file appears at the destination.
  for (const auto& t : transformations) {
    auto next = t(bytes);
    if (!next) return util::Errorf("unable to convert file %s : %s", src, next.error());
    bytes = std::move(*next);
  }
  return util::WriteFileReplacing(dst, bytes, 0640);
}

// An error in the main file or in a check file ends the import before the new kelvane.yaml is
// written. Failures with single autodiscovery templates, which come later, are only printed and
// the remaining ones go ahead.
util::Error ImportConfig(const std::string& oldConfigDir, const std::string& newConfigDir, bool force) {
  config::LegacyConfigConverter converter = config::NewConfigConverter();
  const std::string oldConfigFile = (fs::path(oldConfigDir) / "kelvane.conf").string();
  const std::string configFile = (fs::path(newConfigDir) / "kelvane.yaml").string();
  const std::string spanhubFile = (fs::path(newConfigDir) / "spanhub.conf").string();
  const fs::path oldConfd = fs::path(oldConfigDir) / "conf.d";
  const fs::path newConfd = fs::path(newConfigDir) / "conf.d";

  // Read before anything is created, so an unreadable old file leaves the new folder untouched.
  auto agentConfig = config::legacy::GetAgentConfig(oldConfigFile);
  if (!agentConfig) return util::Errorf("unable to read data from %s: %v", oldConfigFile, agentConfig.error());

  // Remembered now because the next step may create the file. The backup further down is meant for
  // a file that was there before this run, not for the empty one made here.
  const bool existed = Exists(configFile);
  if (!existed) {
    // The empty file gives the loads below something to find. O_EXCL makes the call fail if
    // another process created the file since the check, instead of opening that one.
    int fd = ::open(configFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return util::Errorf("error creating %s: %v", configFile, SysError("open", configFile, errno));
    ::close(fd);
  }

  // The file's secrets are resolved only to tell whether it holds a key.
  auto apiKey = ResolvedAPIKey(newConfigDir);
  if (!apiKey) return util::Errorf("unable to load Kelvane config file: %s", apiKey.error());
  // A file without a key counts as not yet configured and is converted even without force; it
  // still gets a backup.
  if (!apiKey->empty() && !force) {
    return util::Errorf("%s seems to contain a valid configuration, run the command again with --force or -f to "
                        "overwrite it",
                        configFile);
  }
  // What is written back is the file as written: ENC[...] handles stay.
  converter.SetConfigName("kelvane");
  converter.AddConfigPath(newConfigDir);
  if (util::Error err = config::Load(converter, "kelvane.yaml", /*load_secret=*/false).error) {
    return util::Errorf("unable to load Kelvane config file: %s", err);
  }

  // The converter already holds what the present kelvane.yaml says, and the old agent's settings
  // are now applied on top of it.
  if (util::Error err = config::legacy::FromAgentConfig(*agentConfig, converter, std::cout)) {
    return util::Errorf("unable to convert configuration data from %s: %v", oldConfigFile, err);
  }

  auto files = YamlFiles(oldConfd.string());
  if (!files) return util::Errorf("unable to list config files from %s: %v", oldConfigDir, files.error());
  // The result has two layers: the outer one carries an error, the inner one is empty when conf.d
  // does not exist. That is why the loop below dereferences twice.
  if (!files->has_value()) {
    std::cout << util::Sprintf("%s does not exist, no config files to import.\n", Blue(oldConfd.string()));
  } else {
    for (const auto& name : **files) {
      // Cuts the five characters of ".yaml": redis.yaml gives redis, and its destination is
      // conf.d/redis.d/conf.yaml.
      const std::string check = name.substr(0, name.size() - 5);
      const std::string src = (oldConfd / name).string();
      if (name == "docker_daemon.yaml") {
        // This import and the Kubernetes one below are handed the converter, so both must run
        // before its settings are written out.
        if (util::Error err = config::legacy::ImportDockerConf(src, (newConfd / "docker.d" / "conf.yaml").string(),
                                                               force, converter, std::cout)) {
          return err;
        }
        continue;
      }
      if (name == "docker.yaml") {
        std::cout << util::Sprintf("Ignoring %s, old docker check has been deprecated.\n", Yellow(src));
        continue;
      }
      if (name == "kubernetes.yaml") {
        auto imported = config::legacy::importKubernetesConfWithDeprec(
            src, (newConfd / "kubelet.d" / "conf.yaml").string(), force, converter, std::cout);
        if (!imported) return imported.error();
        continue;
      }
      const std::string dst = (newConfd / (check + ".d") / "conf.yaml").string();
      // Without force, one destination that already exists ends the whole import here, and check
      // files copied earlier in the loop remain.
      if (util::Error err = copyFile(src, dst, force, {relocateMinCollectionInterval})) {
        return util::Errorf("unable to copy %s to %s: %v", src, dst, err);
      }
      std::cout << util::Sprintf("Copied %s over the new %s directory\n", Blue("conf.d/" + name), Blue(check + ".d"));
    }
  }

  // The rename waits until the conversion and the check files are done, so a failure in those
  // leaves the present file under its own name.
  if (existed) {
    if (::rename(configFile.c_str(), (configFile + ".bak").c_str()) != 0) {
      return util::Errorf("unable to create a backup for the existing file: %s", configFile);
    }
  }
  auto yaml = cascara::WriteYamlDocument(converter.AllSettings());
  if (!yaml) return util::Errorf("unable to marshal config to YAML: %v", yaml.error());
  if (util::Error err = util::WriteFileReplacing(configFile, *yaml, 0640)) {
    return util::Errorf("unable to write config to %s: %v", configFile, err);
  }
  std::cout << util::Sprintf("%s imported the contents of %s into %s\n", Green("Success:"), oldConfigFile, configFile);

  // This folder lies inside conf.d, but the listing above skipped it because YamlFiles leaves out
  // directories.
  const fs::path oldAutoconf = oldConfd / "auto_conf";
  auto templates = YamlFiles(oldAutoconf.string());
  if (!templates) return util::Errorf("unable to list auto_conf files from %s: %v", oldConfigDir, templates.error());
  if (!templates->has_value()) {
    std::cout << util::Sprintf("%s does not exist, no auto_conf files to import.\n", Blue(oldAutoconf.string()));
  } else {
    for (const auto& name : **templates) {
      const std::string check = name.substr(0, name.size() - 5);
      const std::string src = (oldAutoconf / name).string();
      const std::string dst = (newConfd / (check + ".d") / "auto_conf.yaml").string();
      if (util::Error err = copyFile(src, dst, force, {relocateMinCollectionInterval})) {
        std::cerr << util::Sprintf("unable to copy %s to %s: %v\n", src, dst, err);
        continue;
      }
      // Reads the copy and not the source, since the copy already has the collection interval
      // moved and that change must be kept.
      auto text = ReadAll(dst);
      if (!text) {
        std::cerr << util::Sprintf("unable to open %s", dst);
        continue;
      }
      // Only the key's first occurrence is renamed and the list under it stays: "docker_images:"
      // followed by "- redis" becomes "ad_identifiers:" followed by "- redis". A template without
      // the key is written back unchanged.
      if (size_t at = text->find("docker_images:"); at != std::string::npos) {
        text->replace(at, std::string_view("docker_images:").size(), "ad_identifiers:");
      }
      // The call returns an error, so a true condition means the write failed.
      if (util::WriteFileReplacing(dst, *text, 0640)) {
        std::cerr << util::Sprintf("unable to write %s", dst);
        continue;
      }
      std::cout << util::Sprintf("Copied %s over the new %s directory\n", Blue("auto_conf/" + name),
                                 Blue(check + ".d"));
    }
  }

  // There are three outcomes: an error, true when a file was written, and false when there was
  // nothing to report. An error here makes the whole call fail although kelvane.yaml and the
  // checks are already in place.
  auto written = configSpanhub(oldConfigFile, spanhubFile, force);
  if (!written) return util::Errorf("failed to import Spanhub specific settings: %v", written.error());
  if (*written) std::cout << util::Sprintf("Wrote Spanhub specific settings to %s\n", spanhubFile);
  return {};
}

util::Error CheckAndUpgradeConfig() {
  const std::string& folder = DefaultConfigFolder();
  if (!Exists((fs::path(folder) / "kelvane.conf").string())) {
    log::Debug("Previous config file not found, not upgrading");
    return {};
  }
  auto apiKey = ResolvedAPIKey(folder);
  // A load error is treated like a missing key. ImportConfig then loads the same file again and
  // returns that error itself, so it is not lost here.
  if (apiKey && !apiKey->empty()) {
    log::Debug("Zephrel.yaml found, and API key present.  Not upgrading config");
    return {};
  }
  // Source and destination are the same folder. Once an import has brought a key over, the next
  // call stops at the key check above and does not convert again.
  return ImportConfig(folder, folder, false);
}

}  // namespace kelvane::agent::common
