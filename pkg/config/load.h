// The load of the configuration file into a Config: unknown keys and
// "ZR_" variables reported, secrets resolved, proxies taken from the
// environment, the API key trimmed, then feature detection and the
// overrides, which run on every way out, failures included.
//
//   cfg.SetConfigName("kelvane");
//   cfg.AddConfigPath("/etc/kelvane");
//   auto [warnings, err] = config::Load(cfg, "kelvane.yaml", /*load_secret=*/true);
//   if (err) return util::Errorf("unable to load Kelvane config file: %w", err);
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/util/error.h"

namespace kelvane::config {

// What a load reports besides its error.
struct Warnings {
  // Python memory tracing was asked for with Python 2 and switched off.
  bool TraceMallocEnabledWithPy2 = false;
};

struct LoadResult {
  Warnings warnings;
  // The store's read error unchanged (test for
  // cascara::ConfigFileNotFoundError), or the error of ResolveSecrets.
  util::Error error;
};

// Proxy settings, as the `proxy` section of the file decodes into them.
struct Proxy {
  std::string HTTP;
  std::string HTTPS;
  std::vector<std::string> NoProxy;

  template <class F>
  void DecodeFields(F& f) {
    f("http", HTTP);
    f("https", HTTPS);
    f("no_proxy", NoProxy);
  }
  friend bool operator==(const Proxy&, const Proxy&) = default;
};

// The default Python version every load forces. This build embeds
// Python 3 only (Debian 12 ships no Python 2), so "3".
inline constexpr std::string_view kDefaultPython = "3";

// Reads the file the caller named on `cfg` and makes the effective
// configuration. `origin` names the file in the secrets backend's records;
// secret handles are resolved when `load_secret` is set.
LoadResult Load(Config& cfg, std::string_view origin, bool load_secret);

// The proxy settings published by the last load that found any; null
// before. Every HTTP transport reads them.
std::shared_ptr<const Proxy> GetProxies();
// Forgets the published settings (tests only).
void ResetProxiesForTest();

// Steps of Load, usable on their own.
std::vector<std::string> findUnknownKeys(Config& cfg);
std::vector<std::string> findUnknownEnvVars(Config& cfg);
void loadProxyFromEnv(Config& cfg);
// Reads `key` as text and sets it back without surrounding white space.
void SanitizeAPIKeyConfig(Config& cfg, std::string_view key);
// Resolves every secret handle of the configuration through the secrets
// backend and merges the result into the override layer.
util::Error ResolveSecrets(Config& cfg, std::string_view origin);

// ---- The secrets backend, as the load sees it ---------------------------------

struct SecretBackendSettings {
  std::string command;
  std::vector<std::string> arguments;
  int64_t timeoutSeconds = 0;
  int64_t outputMaxSize = 0;
  bool commandAllowGroupExecPerm = false;
};

// Set by the secrets package when it is linked in. Without it the settings
// go nowhere and documents come back as they were given.
struct SecretsHooks {
  std::function<void(const SecretBackendSettings&)> init;
  // Returns the document with every handle replaced.
  std::function<std::expected<std::string, util::Error>(const std::string& document, std::string_view origin)> decrypt;
};

// Installs the hooks; returns the previous ones.
SecretsHooks SetSecretsHooks(SecretsHooks hooks);

}  // namespace kelvane::config
