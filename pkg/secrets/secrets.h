// The secrets backend: configuration values of the form "ENC[handle]" are
// resolved by an executable the user configures (`secret_backend_command`).
//
//   secrets::Init({.command = "/usr/local/bin/fetch-secrets", .timeoutSeconds = 30});
//   auto doc = secrets::Decrypt(yaml_text, "kelvane.yaml");
//   if (!doc) return doc.error();
//
// The command reads one JSON request on standard input,
//   {"secrets":["db_password","api_key"],"version":"1.0"}
// and writes one JSON object of answers on standard output,
//   {"db_password":{"value":"s3cr3t"},"api_key":{"error":"not found"}}
// within the time limit and the output limit (each of standard output and
// standard error). On expiry the command's whole process group is killed.
//
// Before every run the executable is opened, its rights are checked on the
// opened file, and that same file is executed: it must be a regular file
// owned by the agent's user or by root, with no write right for group or
// others, and with no right at all for others (group read and execute
// only when group execution is allowed).
//
// Every value obtained is kept for the life of the process; a handle is
// never asked for twice.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::secrets {

// Default output limit of the command, per stream (1 MiB); the
// configuration key `secret_backend_output_max_size` uses it as default.
inline constexpr int64_t kSecretBackendOutputMaxSizeDefault = 1048576;

// The backend's settings. The values here are the ones in force before
// the first configuration load.
struct Settings {
  std::string command;  // empty: backend off
  std::vector<std::string> arguments;
  int64_t timeoutSeconds = 5;
  int64_t outputMaxSize = kSecretBackendOutputMaxSizeDefault;
  bool commandAllowGroupExecPerm = false;
};

// Replaces the settings (called by every configuration load).
void Init(Settings settings);
Settings CurrentSettings();

// One answer of the command for one handle.
struct Secret {
  std::string Value;     // JSON "value"
  std::string ErrorMsg;  // JSON "error"
};

// The command's answers as read from its standard output: one JSON object
// from handle to {"value": ..., "error": ...} (null members and null
// answers are empty; "null" is no answer at all). Anything else is the
// error "could not unmarshal 'secret_backend_command' output: ...".
[[nodiscard]] std::expected<std::unordered_map<std::string, Secret>, util::Error> ParseSecretAnswers(
    std::string_view output);

// Replaces every handle of the YAML document by its value. A document
// with no handle, or any document while the backend is off, comes back
// byte for byte as it was given and no command runs. `origin` names where
// the document came from in the debug report.
[[nodiscard]] std::expected<std::string, util::Error> Decrypt(std::string_view document, std::string_view origin);

// The debug report of the `secret` command, the local API and the flare.
struct SecretInfo {
  std::string ExecutablePath;
  std::string Rights;
  std::string RightDetails;
  std::string UnixOwner;
  std::string UnixGroup;
  std::map<std::string, std::vector<std::string>> SecretsHandles;

  // The report as text.
  void Print(std::ostream& out) const;
  // The JSON object the local API sends; member names are the field names.
  std::string ToJSON() const;
  [[nodiscard]] static std::expected<SecretInfo, util::Error> FromJSON(std::string_view json);
};

// "No secret_backend_command set: secrets feature is not enabled" while
// the backend is off.
[[nodiscard]] std::expected<SecretInfo, util::Error> GetDebugInfo();

// The elapsed time of each run is added to the process-wide gauge
// "secret_backend__elapsed_ms" with the tags command and exit_code. A hook
// set here receives it instead (tests); a null hook restores the gauge.
using ElapsedGauge = std::function<void(double elapsed_ms, std::string_view command, std::string_view exit_code)>;
void SetElapsedGauge(ElapsedGauge gauge);

// Plugs Init and Decrypt into the configuration load. Called once at
// start by the programs that resolve secrets.
void InstallConfigHooks();

// Test support: empties the handle cache and the origin map.
void ResetCacheForTest();

}  // namespace kelvane::secrets
