// Whether the agent's and a check's internal telemetry is switched on.
#pragma once

#include <string_view>

namespace kelvane::config {
class Config;
}  // namespace kelvane::config

namespace kelvane::utils {

// True when "telemetry.enabled" is set and true; false when it is not set.
bool IsEnabled(const config::Config& cfg);

// False when IsEnabled is false; otherwise true when "telemetry.checks" is
// set and holds the check's name exactly or the single entry "*".
bool IsCheckEnabled(const config::Config& cfg, std::string_view check_name);

}  // namespace kelvane::utils
