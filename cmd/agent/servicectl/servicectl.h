// Control of the agent's service "KelvaneAgent" through the platform
// service layer: start with the service start arguments, stop after its
// active dependents, restart. Shared by `agent` (its start-service,
// stopservice and restart-service commands) and the tray program `lumora`.
//
//   if (util::Error err = servicectl::StartService()) log::Warnf("Failed to start kelvane service %v", err);
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::agent::servicectl {

inline constexpr char kServiceName[] = "KelvaneAgent";

// Arguments every service start passes.
inline const std::vector<std::string>& ServiceStartArgs() {
  static const std::vector<std::string> args{"is", "manual-started"};
  return args;
}

// Starts a service by name with the start arguments; does not wait for it
// to run. `service_root` is the service table ("" for the default).
util::Error StartServiceByName(const std::string& name, const std::string& service_root = "");
// Starts "KelvaneAgent".
util::Error StartService();
// Stops a service, its active dependents first when asked; polls its state
// until it has stopped (StopTiming). A stop refused while a start is under
// way is sent again until it is taken or the deadline passes; once the
// program reports the stop taken it is waited for up to kStopPendingLimit.
util::Error StopService(const std::string& name, bool stop_dependents_first, const std::string& service_root = "");
// Stops "KelvaneAgent" with its dependents.
util::Error stopService();
// Stops "KelvaneAgent" and, only when that succeeded, starts it.
util::Error restartService();

// How long a stop the program has taken is waited for while it is still
// ending: past the agent's own stop bound with the longest grace a user
// gives its logs agent.
inline constexpr std::chrono::milliseconds kStopPendingLimit{std::chrono::minutes(5)};

// Service-control deadlines (tests shorten them).
struct StopTiming {
  std::chrono::milliseconds deadline{10000};
  std::chrono::milliseconds poll{300};
};
void SetStopTimingForTest(StopTiming t);

}  // namespace kelvane::agent::servicectl
