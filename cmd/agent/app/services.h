// The agent as a service, the service commands and the dependent services
// "kelvane-spanhub", "kelvane-taskwatch" and "kelvane-deepsense", through
// the platform service layer.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/agent/servicectl/servicectl.h"
#include "pkg/config/config.h"
#include "pkg/util/error.h"
#include "platform/service/service.h"

namespace kelvane::agent::app {

// The service control of cmd/agent/servicectl, shared with the tray.
using servicectl::restartService;
using servicectl::ServiceStartArgs;
using servicectl::SetStopTimingForTest;
using servicectl::StartService;
using servicectl::StartServiceByName;
using servicectl::StopService;
using servicectl::stopService;
using servicectl::StopTiming;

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

// The absolute path of the program from its first argument.
[[nodiscard]] std::expected<std::string, util::Error> exePath(const std::string& argv0);
util::Error installService(const std::string& argv0, const std::string& service_root = "");
util::Error removeService(const std::string& service_root = "");

// Runs the process as the service "KelvaneAgent" until it has stopped;
// `args` are the service start arguments ("is", "manual-started"), handed
// to Execute after the service name.
void RunService(const std::vector<std::string>& args = {});

// The event-log messages of the agent's service.
void RegisterEventMessages();

// The service handler: StartAgent, control loop, StopAgent.
class agentWindowsService : public platform::service::Handler {
 public:
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                    util::Chan<platform::service::ChangeRequest>& requests,
                                    util::Chan<platform::service::Status>& changes) override;
};

}  // namespace kelvane::agent::app
