#include "cmd/agent/common/common.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>

#include "pkg/cascara/errors.h"
#include "pkg/config/keys.h"
#include "pkg/config/setup_logger.h"
#include "pkg/diagnose/color.h"
#include "pkg/util/executable/executable.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/winutil/winutil.h"
#include "pkg/version/version.h"
#include "platform/registry/registry.h"

namespace kelvane::agent::common {
namespace {

namespace fs = std::filesystem;

struct Folders {
  std::mutex mu;
  std::string config = "/etc/kelvane";
  std::string log_file = "/var/log/kelvane/agent.log";
};
Folders& F() {
  static Folders f;
  return f;
}

struct DistCache {
  std::mutex mu;
  std::string value;
};
DistCache& Dist() {
  static DistCache d;
  return d;
}

std::string Wrap(std::string_view code, std::string_view s) {
  if (!diagnose::ColorEnabled()) return std::string(s);
  std::string out = "\x1b[";
  out += code;
  out += 'm';
  out += s;
  out += "\x1b[0m";
  return out;
}

}  // namespace

const std::string& DefaultConfigFolder() { return F().config; }
const std::string& DefaultLogFile() { return F().log_file; }

void SetupProductFolders() {
  auto dir = winutil::GetProgramDataDirForProduct(kProductName);
  if (!dir) {
    winutil::LogEventViewer(kServiceName, 0x8000000F, DefaultConfigFolder());
    return;
  }
  auto folders = winutil::GetProductFolders(kProductName);
  std::lock_guard lock(F().mu);
  F().config = folders.config;
  F().log_file = (fs::path(folders.logs) / "agent.log").string();
}

config::LoadResult setupConfig(config::Config& cfg, std::string_view conf_file_path, std::string_view config_name,
                               bool without_secrets, bool fail_on_missing_file) {
  if (!config_name.empty()) cfg.SetConfigName(config_name);
  if (!conf_file_path.empty()) {
    cfg.AddConfigPath(conf_file_path);
    if (conf_file_path.ends_with(".yaml")) cfg.SetConfigFile(conf_file_path);
  }
  cfg.AddConfigPath(DefaultConfigFolder());
  config::LoadResult r = config::Load(cfg, "kelvane.yaml", !without_secrets);
  if (r.error) {
    const bool not_found = util::As<cascara::ConfigFileNotFoundError>(r.error) != nullptr;
    if (fail_on_missing_file || !not_found || !conf_file_path.empty()) {
      r.error = util::Errorf("unable to load Kelvane config file: %w", r.error);
    } else {
      r.error = {};
    }
  }
  return r;
}

util::Error SetupConfig(std::string_view conf_file_path) {
  return setupConfig(config::Global(), conf_file_path, "", false, true).error;
}

util::Error SetupCommandLoggerAt(config::Config& cfg, const char* zr_log_level) {
  const std::string level = zr_log_level != nullptr ? zr_log_level : "off";
  util::Error err = config::SetupLogger(cfg, std::string(config::kCoreLoggerName), level, "", "", false, true, false);
  if (err) {
    std::printf("%s", util::Sprintf("Cannot setup logger, exiting: %v\n", err).c_str());
    std::fflush(stdout);
  }
  return err;
}

util::Error SetupCommandLogger(config::Config& cfg) { return SetupCommandLoggerAt(cfg, std::getenv("ZR_LOG_LEVEL")); }

util::Error SetupCLIConfig(std::string_view conf_file_path, bool no_color) {
  if (no_color) DisableColor();
  if (util::Error err = setupConfig(config::Global(), conf_file_path, "", true, true).error) {
    return util::Errorf("unable to set up global agent configuration: %v", err);
  }
  return SetupCommandLogger(config::Global());
}

std::string getInstallPath() {
  std::string def;
  if (auto folder = executable::Folder()) def = fs::path(*folder).parent_path().string();
  platform::registry::Registry reg(platform::registry::DefaultRoot());
  auto key = reg.OpenKey(platform::registry::Root::LocalMachine, "SOFTWARE\\Kelvane\\Kelvane Agent",
                         platform::registry::kKeyRead);
  if (!key) {
    log::Warnf("Failed to open registry key: %s", key.error());
    return def;
  }
  auto value = key->GetStringValue("InstallPath");
  if (!value) {
    log::Warnf("Installpath not found in registry: %s", value.error());
    return def;
  }
  return value->value.empty() ? def : value->value;
}

std::string GetDistPath() {
  std::lock_guard lock(Dist().mu);
  if (!Dist().value.empty()) return Dist().value;
  const std::string install = getInstallPath();
  if (install.empty()) return "";
  Dist().value = (fs::path(install) / "bin/agent/dist").string();
  return Dist().value;
}

void ResetDistPathForTest() {
  std::lock_guard lock(Dist().mu);
  Dist().value.clear();
}

std::expected<std::string, util::Error> askForInput(std::istream& in, std::ostream& out, std::string_view before,
                                                    std::string_view after) {
  if (!before.empty()) out << before << "\n" << std::flush;
  std::string line;
  // Lines up to 64 KiB; a longer one is cut there.
  constexpr size_t kMax = 64 * 1024;
  char c;
  while (line.size() < kMax && in.get(c) && c != '\n') line.push_back(c);
  if (in.bad()) return std::unexpected(util::Error("error reading the answer"));
  if (!after.empty()) out << after << "\n" << std::flush;
  const char* ws = " \t\r\n\v\f";
  const size_t b = line.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  return line.substr(b, line.find_last_not_of(ws) - b + 1);
}

bool AskForConfirmation(std::istream& in, std::ostream& out, std::string_view question) {
  auto answer = askForInput(in, out, question, "");
  return answer && (*answer == "y" || *answer == "Y");
}

bool AskForConfirmation(std::string_view question) { return AskForConfirmation(std::cin, std::cout, question); }

void DisableColor() { diagnose::SetColorEnabled(false); }
std::string Red(std::string_view s) { return Wrap("31", s); }
std::string Green(std::string_view s) { return Wrap("32", s); }
std::string Yellow(std::string_view s) { return Wrap("33", s); }
std::string Blue(std::string_view s) { return Wrap("34", s); }
std::string Cyan(std::string_view s) { return Wrap("36", s); }

std::string VersionLine() {
  auto v = version::New(version::BuildVersion, version::BuildCommit);
  version::Version ver = v.value_or(version::Version{});
  std::string line = "Agent " + Cyan(v ? ver.GetNumberAndPre() : version::BuildVersion) + " ";
  if (!ver.Meta.empty()) line += "- Meta: " + Yellow(ver.Meta) + " ";
  line += "- Commit: " + Green(version::BuildCommit);
  line += " - Serialization version: " + Yellow("v5.0.4");
  line += " - g++: " + Red(__VERSION__);
  return line;
}

util::Chan<bool>& StopQueue() {
  static util::Chan<bool> q(0);
  return q;
}

util::Chan<bool>& ErrorStopQueue() {
  static util::Chan<bool> q(0);
  return q;
}

namespace misconfig {
namespace {
struct Registry {
  std::mutex mu;
  std::map<std::string, std::function<util::Error()>> checks;
};
Registry& R() {
  static Registry r;
  return r;
}
}  // namespace

void Register(std::string name, std::function<util::Error()> check) {
  std::lock_guard lock(R().mu);
  R().checks[std::move(name)] = std::move(check);
}

void ToLog() {
  std::map<std::string, std::function<util::Error()>> checks;
  {
    std::lock_guard lock(R().mu);
    checks = R().checks;
  }
  for (const auto& [name, fn] : checks) {
    if (util::Error err = fn()) log::Warnf("misconfig: %s: %v", name, err);
  }
}
}  // namespace misconfig

}  // namespace kelvane::agent::common
