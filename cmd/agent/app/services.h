// The agent as a service, the service commands and the dependent services
// "kelvane-spanhub", "kelvane-taskwatch" and "kelvane-deepsense", through
// the platform service layer.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/util/error.h"
#include "platform/service/service.h"

namespace kelvane::agent::app {

// Arguments every service start passes.
inline const std::vector<std::string>& ServiceStartArgs() {
  static const std::vector<std::string> args{"is", "manual-started"};
  return args;
}

// One dependent service.
struct Servicedef {
  std::string name;
  std::vector<std::string> configKeys;
  std::string serviceName;
  std::function<util::Error()> serviceInit;

  bool IsEnabled(const config::Config& cfg) const;
  util::Error Start(const std::string& service_root = "") const;
};

// "apm", "process", "deepsense", in this order.
const std::vector<Servicedef>& DependentServices();

// One pass over the table: enabled services are started, failures logged.
void startDependentServices(const config::Config& cfg, const std::string& service_root = "");

// Starts a service by name with the start arguments.
util::Error StartServiceByName(const std::string& name, const std::string& service_root = "");
// Starts "KelvaneAgent".
util::Error StartService();
// Stops a service, its active dependents first when asked.
util::Error StopService(const std::string& name, bool stop_dependents_first, const std::string& service_root = "");
util::Error stopService();
util::Error restartService();

// The absolute path of the program from its first argument.
[[nodiscard]] std::expected<std::string, util::Error> exePath(const std::string& argv0);
util::Error installService(const std::string& argv0, const std::string& service_root = "");
util::Error removeService(const std::string& service_root = "");

// Runs the process as the service "KelvaneAgent" until it has stopped.
void RunService();

// The event-log messages of the agent's service.
void RegisterEventMessages();

// Service-control deadlines (tests shorten them).
struct StopTiming {
  std::chrono::milliseconds deadline{10000};
  std::chrono::milliseconds poll{300};
};
void SetStopTimingForTest(StopTiming t);

// The service handler: StartAgent, control loop, StopAgent.
class agentWindowsService : public platform::service::Handler {
 public:
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                    util::Chan<platform::service::ChangeRequest>& requests,
                                    util::Chan<platform::service::Status>& changes) override;
};

}  // namespace kelvane::agent::app
