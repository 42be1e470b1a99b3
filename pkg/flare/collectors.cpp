/*
 * Gathers the agent's diagnostic state, such as configuration, logs, counters, environment and
 * health, and writes it as entries below a temporary folder and host name. The collecting methods
 * do not call one another: each renders its data for WriteText or gives a source path to CopyFile,
 * and both write through ScrubbedFile with the scrubber their caller picked. Data that cannot be
 * fetched is an error in some methods and the text of the entry in others, so check which before
 * changing one. The set of log entries already taken is kept between calls, so that log folders
 * that overlap add a file once.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>
#include "pkg/util/nlohmann/json.h"

#include "pkg/cascara/codecs.h"
#include "pkg/diagnose/diagnose.h"
#include "pkg/expvar/expvar.h"
#include "pkg/flare/flare_impl.h"
#include "pkg/metadata/inventories/inventories.h"
#include "pkg/metadata/v5/v5.h"
#include "pkg/process/net/net.h"
#include "pkg/secrets/secrets.h"
#include "pkg/status/health/health.h"
#include "pkg/util/context.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/http/http.h"
#include "pkg/util/json_depth.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

// POSIX leaves it to the program to declare this array; it ends with a null pointer.
extern char** environ;

namespace kelvane::flare {
namespace fs = std::filesystem;

namespace {

// The counters of the trace program are read within this time: a program
// that accepts and never answers must not hold the flare.
constexpr auto kSpanhubVarsTimeout = std::chrono::seconds(10);
// Bounds the requests of ZipHTTPCallContent.
constexpr auto kDebugPageTimeout = std::chrono::seconds(4);

// Recurses once per nesting level, so a deep document costs as much stack. {"a":[1,null]} becomes
// a map whose key a holds a sequence of 1 and a YAML null.
void EmitJSON(YAML::Emitter& out, const nlohmann::json& j) {
  if (j.is_object()) {
    out << YAML::BeginMap;
    for (auto it = j.begin(); it != j.end(); ++it) {
      out << YAML::Key << it.key() << YAML::Value;
      EmitJSON(out, it.value());
    }
    out << YAML::EndMap;
  } else if (j.is_array()) {
    out << YAML::BeginSeq;
    for (const auto& v : j) EmitJSON(out, v);
    out << YAML::EndSeq;
  } else if (j.is_string()) {
    out << j.get<std::string>();
  } else if (j.is_null()) {
    out << YAML::Null;
  } else {
    // In parsed JSON only numbers and booleans are left here, and their JSON spelling, such as 1.5
    // or true, serves as the YAML scalar.
    out << j.dump();
  }
}

// A value that is not an object is rendered as an empty map, so a caller that must tell the two
// apart has to test before calling. The result ends in a newline, which the emitter does not add.
std::string JSONObjectToYAML(const nlohmann::json& j) {
  YAML::Emitter out;
  EmitJSON(out, j.is_object() ? j : nlohmann::json::object());
  std::string s = out.c_str();
  if (!s.empty() && s.back() != '\n') s += '\n';
  return s;
}

// Names that may be listed whatever the configuration binds. They must be written in upper case,
// because GetAllowedEnvvars compares them with upper-cased names.
const std::vector<std::string>& AllowedEnvironmentNames() {
  static const std::vector<std::string> names{
      "DOCKER_API_VERSION", "DOCKER_CONFIG", "DOCKER_CERT_PATH", "DOCKER_HOST", "DOCKER_TLS_VERIFY", "HTTP_PROXY",
      "HTTPS_PROXY", "NO_PROXY", "ZR_PROXY_HTTP", "ZR_PROXY_HTTPS", "ZR_PROXY_NO_PROXY",
      // The tuning variables of the programs' runtime.
      "MALLOC_ARENA_MAX", "MALLOC_TRIM_THRESHOLD_", "OMP_NUM_THREADS", "LD_BIND_NOW", "ZR_APM_ENABLED",
      "ZR_APM_NON_LOCAL_TRAFFIC", "ZR_RECEIVER_PORT", "ZR_IGNORE_RESOURCE", "ZR_APM_ZR_URL", "ZR_APM_ANALYZED_SPANS",
      "ZR_CONNECTION_LIMIT", "ZR_APM_CONNECTION_LIMIT", "ZR_APM_ENV", "ZR_APM_RECEIVER_PORT", "ZR_APM_IGNORE_RESOURCES",
      "ZR_MAX_EPS", "ZR_APM_MAX_EPS", "ZR_APM_TPS", "ZR_APM_MAX_TPS", "ZR_APM_ERROR_TPS", "ZR_APM_DISABLE_RARE_SAMPLER",
      "ZR_APM_MAX_MEMORY", "ZR_APM_MAX_CPU_PERCENT", "ZR_APM_FEATURES", "ZR_APM_RECEIVER_SOCKET", "ZR_APM_REPLACE_TAGS",
      "ZR_APM_ADDITIONAL_ENDPOINTS", "ZR_APM_PROFILING_ZR_URL", "ZR_APM_PROFILING_ADDITIONAL_ENDPOINTS",
      "ZR_TASKWATCH_ENABLED", "ZR_TASKWATCH_URL", "ZR_SCRUB_ARGS", "ZR_CUSTOM_SENSITIVE_WORDS", "ZR_STRIP_PROCESS_ARGS",
      "ZR_LOGS_STDOUT", "ZR_AGENT_PY", "ZR_AGENT_PY_ENV", "LOG_LEVEL", "LOG_TO_CONSOLE", "ZR_COLLECT_DOCKER_NETWORK",
      "ZR_CONTAINER_BLACKLIST", "ZR_CONTAINER_WHITELIST", "ZR_CONTAINER_CACHE_DURATION",
      "ZR_TASKWATCH_CONTAINER_SOURCE", "ZR_DEEPSENSE_ENABLED", "ZR_DEEPSENSE_NETWORK_ENABLED"};
  return names;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return u;
}

// Matches the words anywhere in the name, so MONKEY_MODE counts too: it contains KEY. The argument
// must already be upper case.
bool LooksSecret(const std::string& upperName) {
  for (const char* w : {"PASSWORD", "SECRET", "TOKEN", "KEY"}) {
    if (upperName.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// One instance for the whole process, so a hook set by one test stays set until it is cleared. An
// empty hook selects the normal behaviour.
Hooks& HooksForTest() {
  static Hooks h;
  return h;
}

Entries::Entries(config::Config& c, std::string tempDir, std::string host)
    : cfg(c),
      flareScrubber(NewArchiveScrubber(c)),
      defaultScrubber(&scrubber::DefaultScrubber()),
      tempDir_(std::move(tempDir)),
      host_(std::move(host)) {}

// Joins without checking: /tmp/x, host h and expvar/spanhub give /tmp/x/h/expvar/spanhub. The
// argument must be relative, since appending an absolute path to an fs::path discards what stood
// before it. Names that come from outside are therefore tested with IsPlainProfileName by the
// callers.
std::string Entries::Path(std::string_view rel) const {
  fs::path p = fs::path(tempDir_) / host_;
  if (!rel.empty()) p /= fs::path(rel);
  return p.string();
}

// Creates the parent folders first, so callers may name entries in folders that do not exist yet.
// The result of Close is returned as well, because closing can fail after a good write.
util::Error Entries::WriteText(std::string_view rel, std::string_view text, const scrubber::Scrubber* s) {
  const std::string path = Path(rel);
  if (util::Error err = EnsureParentDirsExist(path)) return err;
  auto f = ScrubbedFile::Create(path, s);
  if (!f) return f.error();
  if (util::Error err = (*f)->Write(text)) return err;
  return (*f)->Close();
}

// The source is examined before anything is created, so a missing file leaves no empty entry
// behind.
util::Error Entries::CopyFile(const std::string& src, std::string_view rel, const scrubber::Scrubber* s) {
  struct stat st {};
  // lstat does not follow a link, so a link fails the regular-file test below even when it points
  // to a regular file.
  if (::lstat(src.c_str(), &st) != 0) return util::Errorf("stat %s: %s", src, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return util::Errorf("%s is not a regular file", src);
  const std::string path = Path(rel);
  if (util::Error err = EnsureParentDirsExist(path)) return err;
  auto f = ScrubbedFile::Create(path, s);
  if (!f) return f.error();
  if (util::Error err = (*f)->CopyFrom(src)) return err;
  return (*f)->Close();
}

// ---- Configuration -------------------------------------------------------------

util::Error Entries::ZipConfigFiles(const std::map<std::string, std::string>& searchPaths) {
  // The merged settings are written before any file is copied, so they are in the flare even if a
  // later copy fails.
  auto dump = cascara::WriteYamlDocument(cfg.AllSettings());
  if (!dump) return dump.error();
  if (util::Error err = WriteText("runtime_config_dump.yaml", *dump, &flareScrubber)) return err;

  // Not anchored and blind to case: .yaml and .YML match, and so does a longer suffix such as
  // .yaml_old.
  static const re2::RE2 filter(R"((?i)\.ya?ml)");
  for (const auto& [prefix, folder] : searchPaths) {
    if (folder.empty()) continue;
    std::error_code ec;
    // A search path that does not exist is skipped; the error_code overload keeps it from
    // throwing.
    if (!fs::is_directory(folder, ec)) continue;
    // Each increment overwrites ec. A file that cannot be examined is thus passed over, while a
    // failed step of the iterator ends the walk of this folder without an error.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      // is_regular_file follows links, hence the second test. Without it a linked file would reach
      // CopyFile, whose refusal would end the whole method.
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const std::string file = it->path().string();
      const std::string name = it->path().filename().string();
      // Tested before the filter, so an example file is left out whatever its first suffix is.
      if (Extension(name) == ".example") continue;
      if (!RE2::PartialMatch(GetFirstSuffix(name), filter) && !RE2::PartialMatch(Extension(name), filter)) continue;
      // With prefix dist and folder /etc/k, the file /etc/k/a/b.yaml becomes
      // etc/confd/dist/a/b.yaml. The prefix keeps files of the same relative name in different
      // folders apart.
      fs::path dest = fs::path("etc") / "confd";
      if (!prefix.empty()) dest /= prefix;
      dest /= it->path().lexically_relative(folder);
      if (util::Error err = CopyFile(file, dest.string(), &flareScrubber)) return err;
    }
  }

  // Empty when no configuration file was used; then the two neighbouring files are not looked for
  // either.
  const std::string used = cfg.ConfigFileUsed();
  if (!used.empty()) {
    if (util::Error err = CopyFile(used, (fs::path("etc") / fs::path(used).filename()).string(), &flareScrubber)) {
      return err;
    }
    const fs::path dir = fs::path(used).parent_path();
    // Unlike the main file, the two neighbours are optional: a failed copy is logged and the
    // method goes on.
    if (util::Error err = CopyFile((dir / "deepsense.yaml").string(), "etc/deepsense.yaml", &flareScrubber)) {
      (void)log::Warnf(
          "could not zip deepsense.yaml, deepsense might not be configured, or is in a different directory with "
          "zephrel.yaml: %s",
          err);
    }
    if (util::Error err = CopyFile((dir / "guardpost.yaml").string(), "etc/guardpost.yaml", &flareScrubber)) {
      (void)log::Warnf(
          "could not zip guardpost.yaml, guardpost might not be configured, or is in a different directory with "
          "zephrel.yaml: %s",
          err);
    }
  }
  return {};
}

// ---- Logs ----------------------------------------------------------------------------

// Regular files only, and no link inside the folder is followed: a link in
// the log folder to a file elsewhere must not bring that file into the
// archive. The folder itself may be a link (logs kept on another disk).
util::Error Entries::ZipLogFiles(const std::string& logFile) {
  std::error_code ec;
  const fs::path dir = fs::absolute(fs::path(logFile).parent_path(), ec);
  if (ec) {
    return log::Errorf("Error getting absolute path to log directory of %q: %v", logFile, util::Error(ec.message()));
  }
  // fs::status follows a link, which admits a log folder that is itself one. A missing folder is
  // no error and adds nothing.
  if (!fs::is_directory(fs::status(dir, ec))) return {};
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    // symlink_status describes the link and not its target, so a link to a regular file is skipped
    // here.
    const fs::file_status st = it->symlink_status(ec);
    if (ec || !fs::is_regular_file(st)) continue;
    const std::string name = it->path().filename().string();
    if (Extension(name) != ".log" && GetFirstSuffix(name) != ".log") continue;
    const fs::path rel = it->path().lexically_relative(dir);
    // lexically_relative gives an empty path when there is no relation and a leading .. when the
    // file lies outside; either would put the entry outside logs.
    if (rel.empty() || *rel.begin() == "..") {
      (void)log::Errorf("Can't get relative path to %q: %v", it->path().string(), util::Error("outside the folder"));
      continue;
    }
    const std::string entry = (fs::path("logs") / rel).string();
    // Lasts across calls, so two log files in the same folder do not copy its content twice. The
    // name is noted before the copy, so an entry whose copy failed is not tried again.
    if (!logEntries_.insert(entry).second) continue;
    if (util::Error err = CopyFile(it->path().string(), entry, &flareScrubber)) return err;
  }
  return {};
}

// ---- Counters ------------------------------------------------------------------------

util::Error Entries::ZipExpVar() {
  // The variables are copied out first, so that no file is written while Do is still walking them.
  std::vector<std::pair<std::string, std::string>> vars;
  expvar::Default().Do([&](const expvar::KeyValue& kv) { vars.emplace_back(kv.key, kv.value.JSON()); });
  for (const auto& [name, text] : vars) {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    // A variable that is not an object, such as a plain 42, gets an entry holding an empty map.
    if (j.is_discarded() || !j.is_object()) j = nlohmann::json::object();
    if (!IsPlainProfileName(name)) continue;  // a variable name is no path
    if (util::Error err = WriteText("expvar/" + name, JSONObjectToYAML(j), &flareScrubber)) return err;
  }

  const std::string base =
      HooksForTest().spanhubURL
          ? HooksForTest().spanhubURL(cfg)
          : "http://127.0.0.1:" + (cfg.IsSet("apm_config.receiver_port") ? cfg.GetString("apm_config.receiver_port")
                                                                         : std::string("8126"));
  http::Client client(http::CreateHTTPTransport(cfg), kSpanhubVarsTimeout);
  // The body is limited to 64 MiB (64 << 20 bytes).
  auto resp = client.Do(http::Request{.method = "GET", .url = base + "/debug/vars", .maxBodyBytes = 64 << 20});
  std::string content;
  if (!resp) {
    // A program that does not answer is no failure of the flare: the reason becomes the content of
    // the entry.
    content = util::Sprintf("Error retrieving vars: %v", resp.error());
  } else if (resp->status == 200) {
    // The variables are written as YAML by a walk that recurses once per level.
    if (util::Error err = util::CheckJSONDepth(resp->body)) {
      (void)WriteText("expvar/spanhub", "", nullptr);
      // A body that cannot be decoded leaves an empty entry and is also reported, unlike a refused
      // connection or another status.
      return util::Errorf("error decoding spanhub /debug/vars response: %v", err);
    }
    // With exceptions turned off, bad input yields a discarded value, which must be tested before
    // use.
    nlohmann::json j = nlohmann::json::parse(resp->body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      (void)WriteText("expvar/spanhub", "", nullptr);
      return util::Errorf("error decoding spanhub /debug/vars response: %v",
                          util::Error(j.is_discarded() ? "invalid JSON" : "not a JSON object"));
    }
    content = JSONObjectToYAML(j);
  } else {
    content = util::Sprintf("Got response %s from /debug/vars:\n%s", util::Sprintf("%d", resp->status), resp->body);
  }
  return WriteText("expvar/spanhub", content, &flareScrubber);
}

util::Error Entries::ZipDeepsenseStats() {
  const std::string json = process::net::GetDeepsenseStats(cfg.GetString("deepsense_config.deepsense_socket"));
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  // The statistics come as plain text with no separate error, so the message quotes the text that
  // failed to parse.
  if (j.is_discarded()) return util::Errorf("invalid deepsense statistics: %s", json);
  return WriteText("expvar/deepsense", JSONObjectToYAML(j), &flareScrubber);
}

// ---- Diagnoses, secrets, environment, metadata, health ---------------------------

util::Error Entries::ZipDiagnose() {
  // Collected in memory first, so a failed run leaves no partial entry.
  std::ostringstream out;
  if (util::Error err = diagnose::RunAll(out)) return err;
  return WriteText("diagnose.log", out.str(), &flareScrubber);
}

util::Error Entries::ZipSecrets() {
  std::string content;
  if (auto info = secrets::GetDebugInfo()) {
    std::ostringstream out;
    info->Print(out);
    content = out.str();
  } else {
    // The reason for the failure takes the place of the secrets information; only a failed write
    // is returned.
    content = info.error().message();
  }
  return WriteText("secrets.log", content, &flareScrubber);
}

// Filters NAME=value entries by upper-cased name but prints them in their own spelling and order.
// Given http_proxy=a and then HTTP_PROXY=b, only http_proxy=a is listed, since the first of two
// equal names wins.
std::vector<std::string> GetAllowedEnvvars(const std::vector<std::string>& env,
                                           const std::vector<std::string>& boundNames) {
  std::set<std::string> allowed(AllowedEnvironmentNames().begin(), AllowedEnvironmentNames().end());
  for (const auto& n : boundNames) allowed.insert(Upper(n));
  std::vector<std::string> out;
  std::set<std::string> listed;
  for (const std::string& entry : env) {
    const size_t eq = entry.find('=');
    // Without an equals sign eq is npos, and the whole entry is taken as the name.
    const std::string name = Upper(entry.substr(0, eq));
    // These names are dropped entirely, even if bound. A bound DB_PASSWORD passes this test and is
    // listed with its value masked below.
    if (name.find("_KEY") != std::string::npos || name.find("_AUTH_TOKEN") != std::string::npos) continue;
    if (!allowed.contains(name) || !listed.insert(name).second) continue;
    // A name that looks like it holds a secret is listed, its value not.
    if (LooksSecret(name)) {
      out.push_back(entry.substr(0, eq) + "=********");
    } else {
      out.push_back(entry);
    }
  }
  return out;
}

std::vector<std::string> Entries::Environment() const {
  if (HooksForTest().environment) return HooksForTest().environment();
  std::vector<std::string> env;
  // environ itself may be null, for example after clearenv.
  for (char** e = environ; e && *e; e++) env.emplace_back(*e);
  return env;
}

// Matches the exact case, unlike GetAllowedEnvvars. An unset variable and an empty one both give
// an empty string.
std::string Entries::EnvironmentValue(std::string_view name) const {
  for (const std::string& entry : Environment()) {
    // The equals sign must follow the name directly, or PATH would match PATH_INFO=x. The size
    // test comes first to keep that index in range.
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return "";
}

util::Error Entries::ZipEnvvars() {
  const auto listed = GetAllowedEnvvars(Environment(), cfg.GetEnvVars());
  std::string text;
  // An entry is written even with nothing to list, so an empty result can be told from a collector
  // that did not run.
  if (listed.empty()) {
    text = "Found no allowed envvar\n";
  } else {
    text = "Found the following envvars:\n";
    for (const auto& e : listed) text += " -  " + e + "\n";
  }
  return WriteText("envvars.log", text, defaultScrubber);
}

util::Error Entries::ZipInventories() {
  return WriteText("metadata_inventories.json", inventories::GetLastPayload(), defaultScrubber);
}

util::Error Entries::ZipMetadataV5() {
  auto hn = hostname::GetHostnameData(util::Background());
  // An unknown host name does not stop the payload; it is built from empty host data.
  hostname::HostnameData data = hn ? *hn : hostname::HostnameData{};
  auto payload = metadata::v5::GetPayload(util::Background(), data);
  if (!payload) return util::Error("no host metadata payload");
  auto json = payload->MarshalIndentedJSON();
  if (!json) return json.error();
  return WriteText("metadata_v5.json", *json, defaultScrubber);
}

util::Error Entries::ZipHealth() {
  health::Status st = health::GetReady();
  // Sorted so that two flares of the same state have the same text.
  std::sort(st.Healthy.begin(), st.Healthy.end());
  std::sort(st.Unhealthy.begin(), st.Unhealthy.end());
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const auto& [key, names] : {std::pair{"healthy", &st.Healthy}, std::pair{"unhealthy", &st.Unhealthy}}) {
    out << YAML::Key << key << YAML::Value;
    // Flow style prints an empty list as [] on the line of its key.
    if (names->empty()) out << YAML::Flow;
    out << YAML::BeginSeq;
    for (const auto& n : *names) out << n;
    out << YAML::EndSeq;
  }
  out << YAML::EndMap;
  return WriteText("health.yaml", std::string(out.c_str()) + "\n", &flareScrubber);
}

// Only a failed request is an error; the body is written without regard to the status. It is
// limited to 256 MiB.
util::Error Entries::ZipHTTPCallContent(std::string_view rel, const std::string& url) {
  http::Client client(http::CreateHTTPTransport(cfg), kDebugPageTimeout);
  auto resp = client.Do(http::Request{.method = "GET", .url = url, .maxBodyBytes = 256 << 20});
  if (!resp) return resp.error();
  return WriteText(rel, resp->body, &flareScrubber);
}

util::Error Entries::ZipProfiles(const ProfileData& profiles) {
  for (const auto& [name, bytes] : profiles) {
    if (!IsPlainProfileName(name)) {
      (void)log::Warnf("skipping the profile %q: not a plain file name", name);
      continue;
    }
    // Written with a null scrubber, unlike the text entries. A skipped name does not stop the
    // remaining profiles, but a failed write does.
    if (util::Error err = WriteText("profiles/" + name, bytes, nullptr)) return err;
  }
  return {};
}

}  // namespace kelvane::flare
