// The start and stop of the whole agent, and the foreground `run` command.
//
//   if (auto err = app::StartAgent()) { app::StopAgent(); return err; }
//   ... wait for a stop request ...
//   app::StopAgent();
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pkg/autodiscovery/integration/integration.h"
#include "pkg/config/config.h"
#include "pkg/util/chan.h"
#include "pkg/util/error.h"

namespace kelvane::agent::api {
class Server;
}

namespace kelvane::agent::app {

// Values of the root command's persistent flags and of `run --pidfile`.
struct GlobalParams {
  std::string confFilePath;
  bool noColor = false;
  std::string deepsenseConfPath;
  std::string pidfilePath;
};
GlobalParams& Globals();

// Starts every component in the fixed order; returns the first fatal
// failure. Every other failing component is logged and left out.
util::Error StartAgent();
// Stops whatever is present, in the fixed order; never fails.
void StopAgent();
// How long the stop waits, all together, for the requests still running
// in the local API, the cluster-check runner API and the GUI.
inline constexpr std::chrono::seconds kLocalServersStopWait{3};
// Stops the local API server `localAPI` (when given), the cluster-check
// runner API and the GUI together: each is told to stop first (listener,
// connections, I/O, lanes), then each is waited for until one deadline
// `bound` from now. Requests hung in all of them hold the stop about
// `bound`, not a bound for each lane of each server; those still running
// then are let go and counted, as each server's own stop does.
void StopLocalServers(api::Server* localAPI, std::chrono::milliseconds bound = kLocalServersStopWait);
// Ends the tasks that live as long as the process (the expvar server);
// the process ends right after.
void ShutdownProcessTasks();
// How long StopAgent may take before the process is ended anyway (with
// kStopCutStatus, a line naming the step that had not stopped, "See ya!"
// logged), beside the logs agent's own time: with it running, its stop gets
// `logs_config.stop_grace_period`, its forced wait and its stack dump on top
// (logs::StopTimeLimit) and one second more for the rest. ShutdownProcessTasks
// keeps the same time, or one more second when that has passed. A stop
// request during the start waits for the start as long, then ends the
// process the same way.
inline constexpr std::chrono::seconds kStopDeadline{8};
// The exit status of a process whose stop (or held start) was cut short.
inline constexpr int kStopCutStatus = 1;
// Ends the process with `status` once the stop is over: the log and the
// standard streams are flushed and no destructor runs. What the stop let
// go on in the background (a check that never returned from the
// interpreter, a Stop or Cancel that never returned) is not waited for;
// what holds data was written out by StopAgent.
[[noreturn]] void EndProcess(int status);

// The `run` command: processor limit, signal watcher, StartAgent, wait for
// a signal or a stop request, StopAgent. The error of a failed start, or
// "shutting down because of an error" after an ErrorStopQueue request.
util::Error run();
// The same with the signal queue given (tests feed it); `startEnded`, when
// given, is called once StartAgent has returned.
util::Error runWith(util::Chan<int>& signals, const std::function<void()>& startEnded = nullptr);

// The check components of a command that runs checks in its own process
// (`check`): collector, check scheduler, check handling and the
// autodiscovery engine; nothing is scheduled.
void LoadCheckCommandComponents(config::Config& cfg, const std::string& confd_path, const std::string& hostname);
// Stops what LoadCheckCommandComponents started, before the process ends.
void StopCheckCommandComponents();
// Every configuration the engine collects now.
std::vector<integration::Config> CheckCommandConfigs();
// Publishes the inventories (the check metadata the command's checks set,
// beside the engine's configurations and the collector's instances) for
// the status the command reads.
void SetupCheckCommandInventories();

// The message logged for a component that is off.
void LogDisabled(std::string_view component, std::string_view why);

}  // namespace kelvane::agent::app
