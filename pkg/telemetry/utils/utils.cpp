/*
 * Answers both switches from the configuration on every call and keeps no state, so a changed
 * setting takes effect at the next call.
 */
#include "pkg/telemetry/utils/utils.h"

#include "pkg/config/config.h"

namespace kelvane::utils {

bool IsEnabled(const config::Config& cfg) {
  return cfg.IsSet("telemetry.enabled") && cfg.GetBool("telemetry.enabled");
}

bool IsCheckEnabled(const config::Config& cfg, std::string_view check_name) {
  if (!IsEnabled(cfg)) return false;
  if (!cfg.IsSet("telemetry.checks")) return false;
  auto checks = cfg.GetStringSlice("telemetry.checks");
  // "*" is a wildcard only when alone: {"*", "cpu"} enables "cpu" but not "disk".
  if (checks.size() == 1 && checks[0] == "*") return true;
  for (const auto& c : checks) {
    if (c == check_name) return true;
  }
  return false;
}

}  // namespace kelvane::utils
