#include "pkg/config/load.h"

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <unordered_set>

#include "pkg/cascara/codecs.h"
#include "pkg/config/derived.h"
#include "pkg/config/features.h"
#include "pkg/config/keys.h"
#include "pkg/util/ascii.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"

extern char** environ;

namespace kelvane::config {
namespace {

// The instance-metadata addresses of the cloud providers: the one shared
// by EC2, GCE and Azure, then Alibaba's.
constexpr std::string_view kCloudMetadataAddresses[] = {"169.254.169.254", "100.100.100.200"};

std::atomic<std::shared_ptr<const Proxy>> published_proxy;

util::Mutex hooks_mu;
SecretsHooks& Hooks() REQUIRES(hooks_mu) {
  static SecretsHooks hooks;
  return hooks;
}

bool IsPermissionError(const util::Error& err) {
  const std::string text = err.message();
  return text.ends_with(": Permission denied") || text.ends_with(": Operation not permitted");
}

// A variable of the process environment. One set to the empty text counts
// as unset, as it does for every bound key, so an empty variable never
// wipes a value from the file.
std::optional<std::string> NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}


// Runs feature detection and the overrides when the load ends, however it
// ends.
class FinishLoad {
 public:
  explicit FinishLoad(Config& cfg) : cfg_(cfg) {}
  ~FinishLoad() {
    DetectFeatures(cfg_);
    applyOverrideFuncs(cfg_);
  }
  FinishLoad(const FinishLoad&) = delete;
  FinishLoad& operator=(const FinishLoad&) = delete;

 private:
  Config& cfg_;
};

}  // namespace

LoadResult Load(Config& cfg, std::string_view origin, bool load_secret) {
  LoadResult result;
  FinishLoad finish(cfg);
  // The forced version is in force on every way out, like the other
  // overrides; the warning about it belongs to a file that was read.
  AddOverride("python_version", std::string(kDefaultPython));

  if (util::Error err = cfg.ReadInConfig()) {
    if (IsPermissionError(err)) {
      (void)log::Warnf("Error loading config: %v (check config file permissions for zr-agent user)", err);
    } else {
      (void)log::Warnf("Error loading config: %v", err);
    }
    result.error = std::move(err);
    return result;
  }

  // The check state folder defaults to the run folder, but its default was
  // taken before the file could move run_path: follow the loaded one (a
  // value the file or the environment gives the state folder still wins).
  cfg.SetDefault("check_state_root_path", cfg.Get("run_path"));

  for (const auto& key : findUnknownKeys(cfg)) (void)log::Warnf("Unknown key in config file: %v", key);
  for (const auto& name : findUnknownEnvVars(cfg)) (void)log::Warnf("Unknown environment variable: %v", name);

  if (load_secret) {
    if (util::Error err = ResolveSecrets(cfg, origin)) {
      result.error = std::move(err);
      return result;
    }
  }

  if (cfg.GetString("python_version") != kDefaultPython) {
    (void)log::Warnf("Python version has been forced to %s", kDefaultPython);
  }

  loadProxyFromEnv(cfg);
  SanitizeAPIKeyConfig(cfg, "api_key");

  // The first decides whether tracing stays on; the second reads that.
  result.warnings.TraceMallocEnabledWithPy2 = setTracemallocEnabled(cfg);
  setNumWorkers(cfg);
  return result;
}

std::vector<std::string> findUnknownKeys(Config& cfg) {
  const std::unordered_set<std::string> known = cfg.GetKnownKeys();
  std::vector<std::string> unknown;
  for (const auto& key : cfg.AllKeys()) {
    if (known.count(key)) continue;
    bool covered = false;
    std::string prefix;
    size_t start = 0;
    while (!covered) {
      size_t dot = key.find('.', start);
      prefix = key.substr(0, dot);
      covered = known.count(prefix + ".*") > 0;
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (!covered) unknown.push_back(key);
  }
  return unknown;
}

std::vector<std::string> findUnknownEnvVars(Config& cfg) {
  std::unordered_set<std::string> known;
  for (auto& name : cfg.GetEnvVars()) known.insert(std::move(name));
  std::vector<std::string> unknown;
  for (char** e = environ; e && *e; e++) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    if (name.starts_with("ZR_") && !known.count(name)) unknown.push_back(std::move(name));
  }
  return unknown;
}

void loadProxyFromEnv(Config& cfg) {
  Proxy p;
  bool found = false;
  if (cfg.IsSet("proxy")) {
    found = true;
    if (util::Error err = cfg.UnmarshalKey("proxy", p)) {
      (void)log::Errorf("Could not load proxy setting from the configuration (ignoring): %s", err);
      found = false;
    }
  }

  auto lookup = [&](const char* own, const char* upper, const char* lower) -> std::optional<std::string> {
    if (auto v = NonEmptyEnv(own)) {
      log::Infof("Found '%v' env var, using it for the Agent proxy settings", own);
      return v;
    }
    for (const char* name : {upper, lower}) {
      if (auto v = NonEmptyEnv(name)) {
        log::Infof("Found '%v' env var, using it for the Agent proxy settings", upper);
        return v;
      }
    }
    return std::nullopt;
  };

  if (auto v = lookup("KEL_PROXY_HTTP", "HTTP_PROXY", "http_proxy")) {
    p.HTTP = *v;
    found = true;
  }
  if (auto v = lookup("KEL_PROXY_HTTPS", "HTTPS_PROXY", "https_proxy")) {
    p.HTTPS = *v;
    found = true;
  }
  if (auto v = NonEmptyEnv("KEL_PROXY_NO_PROXY")) {
    log::Infof("Found '%v' env var, using it for the Agent proxy settings", "KEL_PROXY_NO_PROXY");
    p.NoProxy = Split(*v, ' ');
    found = true;
  } else {
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
      if (auto nv = NonEmptyEnv(name)) {
        log::Infof("Found '%v' env var, using it for the Agent proxy settings", "NO_PROXY");
        p.NoProxy = Split(*nv, ',');
        found = true;
        break;
      }
    }
  }

  if (!found) return;
  cfg.Set("proxy.http", p.HTTP);
  cfg.Set("proxy.https", p.HTTPS);
  if (p.NoProxy.empty()) {
    cfg.Set("proxy.no_proxy", cascara::List{});
  } else {
    cfg.Set("proxy.no_proxy", cascara::StringList(p.NoProxy));
  }
  // The metadata addresses reach the transports but not the stored key.
  if (!cfg.GetBool("use_proxy_for_cloud_metadata")) {
    for (auto addr : kCloudMetadataAddresses) p.NoProxy.emplace_back(addr);
  }
  published_proxy.store(std::make_shared<const Proxy>(std::move(p)));
}

std::shared_ptr<const Proxy> GetProxies() { return published_proxy.load(); }

void ResetProxiesForTest() { published_proxy.store(nullptr); }

void SanitizeAPIKeyConfig(Config& cfg, std::string_view key) {
  std::string v = cfg.GetString(key);
  size_t b = 0, e = v.size();
  while (b < e && util::IsSpace(v[b])) b++;
  while (e > b && util::IsSpace(v[e - 1])) e--;
  cfg.Set(key, v.substr(b, e - b));
}

util::Error ResolveSecrets(Config& cfg, std::string_view origin) {
  SecretBackendSettings settings;
  settings.command = cfg.GetString("secret_backend_command");
  settings.arguments = cfg.GetStringSlice("secret_backend_arguments");
  settings.timeoutSeconds = cfg.GetInt("secret_backend_timeout");
  settings.outputMaxSize = cfg.GetInt("secret_backend_output_max_size");
  settings.commandAllowGroupExecPerm = cfg.GetBool("secret_backend_command_allow_group_exec_perm");

  SecretsHooks hooks;
  {
    util::MutexLock lock(hooks_mu);
    hooks = Hooks();
  }
  if (hooks.init) hooks.init(settings);
  if (settings.commandAllowGroupExecPerm) {
    (void)log::Warnf(
        "Agent configuration relax permissions constraint on the secret backend cmd, Group can read and exec");
  }
  if (settings.command.empty()) return {};
  // A backend nothing here can run: the handles as written would be taken
  // for the values (an API key "ENC[...]" sent to the intake).
  if (!hooks.decrypt) {
    return util::Errorf(
        "unable to decrypt secret from zephrel.yaml: secret_backend_command %q is set but this program has no secrets "
        "backend to run it",
        settings.command);
  }

  auto document = cascara::WriteYamlDocument(cfg.AllSettings());
  if (!document) return util::Errorf("unable to marshal configuration to YAML to decrypt secrets: %v", document.error());

  std::expected<std::string, util::Error> decrypted = hooks.decrypt(*document, origin);
  if (!decrypted) return util::Errorf("unable to decrypt secret from zephrel.yaml: %v", decrypted.error());

  std::istringstream in(*decrypted);
  if (util::Error err = cfg.MergeConfigOverride(in)) {
    return util::Errorf("could not update main configuration after decrypting secrets: %v", err);
  }
  return {};
}

SecretsHooks SetSecretsHooks(SecretsHooks hooks) {
  util::MutexLock lock(hooks_mu);
  SecretsHooks prev = std::move(Hooks());
  Hooks() = std::move(hooks);
  return prev;
}

}  // namespace kelvane::config
