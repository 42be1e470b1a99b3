/*
 * Runs a JMX command by handing check configurations to a Beanpoll runner and waiting for it to
 * exit. RunJmxCommandConsole does the whole set-up first: configuration, loggers, check
 * components, then a bounded wait for configurations. The two JSON entry points go straight to
 * execJmxCommand, so their caller must have the global configuration ready and pass the
 * configurations in. All three share one API server per process, whose port the runner is given
 * and whose certificate file is removed at exit.
 */
#include "cmd/agent/app/jmx_command.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "cmd/agent/app/api_routes.h"
#include "cmd/agent/app/check_command.h"
#include "cmd/agent/app/start.h"
#include "cmd/agent/common/common.h"
#include "pkg/api/apiutil/apiutil.h"
#include "pkg/api/security/security.h"
#include "pkg/collector/check/check.h"
#include "pkg/collector/corechecks/embed/jmx/jmx.h"
#include "pkg/config/derived.h"
#include "pkg/config/keys.h"
#include "pkg/config/setup_logger.h"
#include "pkg/util/context.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"

namespace kelvane::agent::app {
namespace {

namespace jmx = ::kelvane::collector::corechecks::embed::jmx;
namespace fs = std::filesystem;

// Flushes on each call, since stdout to a pipe or file is otherwise held back until its buffer
// fills.
void Emit(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// The command's own API server: started once per process, kept to its end.
struct CommandServer {
  // Held during the whole start, so two callers at once cannot start two servers.
  util::Mutex mu;
  std::unique_ptr<api::Server> server GUARDED_BY(mu);
  std::string certPath GUARDED_BY(mu);
};
// Never deleted: the exit handler locks `mu`, which must still exist while static objects are
// being destroyed.
CommandServer& CS() {
  static CommandServer* s = new CommandServer();
  return *s;
}

// The first successful call starts the server and later ones return its port. A failed start
// stores nothing, so a later call tries again.
std::expected<int, util::Error> StartCommandServer(config::Config& cfg) {
  util::MutexLock lock(CS().mu);
  if (CS().server) return CS().server->Port();
  // The process id in the name keeps commands running side by side from overwriting or removing
  // each other's certificate.
  const std::string cert = CommandCertPath(::kelvane::api::security::GetIPCCertFilepath(cfg), static_cast<int>(::getpid()));
  auto router = NewAgentRouter(cfg, [] { return static_cast<const zepstatsd::Server*>(nullptr); });
  auto srv = StartAPIServer(cfg, std::move(router), nullptr, cert);
  if (!srv) return std::unexpected(srv.error());
  CS().server = std::move(*srv);
  CS().certPath = cert;
  // The certificate goes with the process.
  static bool registered = [] {
    // Registered once, by the static's initializer. atexit takes a plain function, so the lambda
    // captures nothing and reads the path through CS(). It runs on a normal exit, not when a
    // signal kills the process.
    std::atexit([] {
      util::MutexLock lock(CS().mu);
      if (!CS().certPath.empty()) ::unlink(CS().certPath.c_str());
    });
    return true;
  }();
  (void)registered;
  return CS().server->Port();
}

// Waits until the selected names have `min` configurations, or the time-out.
std::vector<integration::Config> WaitForJMXConfigs(const std::vector<std::string>& names, uint64_t retrySeconds,
                                                   uint64_t timeoutSeconds, uint64_t min) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  // An interval of 0 would make the loop below spin without sleeping.
  const auto retry = std::chrono::seconds(std::max<uint64_t>(1, retrySeconds));
  while (true) {
    auto configs = CheckCommandConfigs();
    uint64_t count = 0;
    // Matches by name only; whether a configuration is a JMX one is decided later, in
    // loadJMXConfigs.
    for (const auto& c : configs) {
      for (const auto& n : names) count += c.Name == n ? 1 : 0;
    }
    // Sleeps only if the sleep would end by the deadline: with a time-out of 5 s and an interval
    // of 2 s it looks at about 0, 2 and 4 s, then returns, as 4 + 2 is past 5. The caller gets the
    // full unfiltered list, even with fewer than `min` matches.
    if (count >= min || std::chrono::steady_clock::now() + retry > deadline) return configs;
    std::this_thread::sleep_for(retry);
  }
}

}  // namespace

// Replaces the file name and keeps the directory: "/etc/agent/ipc_cert.pem" with pid 4321 gives
// "/etc/agent/ipc_cert.4321.pem".
std::string CommandCertPath(const std::string& agentCertPath, int pid) {
  fs::path p(agentCertPath);
  return (p.parent_path() / util::Sprintf("ipc_cert.%d.pem", pid)).string();
}

std::string JmxFlareFileName(const std::string& command, int64_t unixSeconds) {
  return "jmx_" + command + "_" + FileTimestamp(unixSeconds) + ".log";
}

// An empty `selectedChecks` selects every JMX configuration.
void loadJMXConfigs(beanpoll::Beanpoll& runner, const std::vector<std::string>& selectedChecks,
                    const std::vector<integration::Config>& configs) {
  Emit("Loading configs...\n");
  for (const auto& c : configs) {
    if (!collector::check::IsJMXConfig(c)) continue;
    if (!selectedChecks.empty() && !configIncluded(c, selectedChecks)) continue;
    Emit("Config  " + c.Name + "  was loaded.\n");
    // A copy, reduced to its JMX instances: a configuration may mix them with others, which must
    // not reach the runner.
    integration::Config kept = c;
    kept.Instances.clear();
    for (const auto& inst : c.Instances) {
      if (collector::check::IsJMXInstance(c.Name, inst, c.InitConfig)) kept.Instances.push_back(inst);
    }
    jmx::AddScheduledConfig(kept);
    (void)runner.ConfigureFromInitConfig(kept.InitConfig);
    for (const auto& inst : kept.Instances) (void)runner.ConfigureFromInstance(inst);
  }
}

util::Error execJmxCommand(const std::string& command, const std::vector<std::string>& selectedChecks,
                           const std::string& reporter, beanpoll::OutputFn output, const std::string& logLevel,
                           const std::vector<integration::Config>& configs) {
  config::Config& cfg = config::Global();
  // Comes first because the runner needs the port, and a failure here ends the command before any
  // configuration is registered.
  auto port = StartCommandServer(cfg);
  if (!port) return util::Errorf("Error while starting api server, exiting: %v", port.error());
  beanpoll::Beanpoll runner(cfg);
  runner.Reporter = reporter;
  runner.Command = command;
  runner.Output = std::move(output);
  runner.LogLevel = logLevel;
  runner.IPCPort = *port;
  loadJMXConfigs(runner, selectedChecks, configs);
  // Every field and configuration must be in place by now. Wait then blocks until the runner ends,
  // so the success message below appears only if both calls gave no error.
  if (util::Error err = runner.Start(false)) return err;
  if (util::Error err = runner.Wait()) return err;
  Emit(util::Sprintf(
      "Beanpoll exited successfully. If nothing was displayed please check your configuration and flags, or re-run "
      "the command with a more verbose log level (current log level: '%s').\n",
      logLevel));
  return {};
}

util::Error ExecJmxListWithMetricsJSON(const std::vector<std::string>& selectedChecks, const std::string& logLevel,
                                       const std::vector<integration::Config>& configs) {
  return execJmxCommand(
      "list_with_metrics", selectedChecks, "json", [](std::string_view line) { Emit(std::string(line) + "\n"); },
      logLevel, configs);
}

util::Error ExecJmxListWithRateMetricsJSON(const std::vector<std::string>& selectedChecks, const std::string& logLevel,
                                           const std::vector<integration::Config>& configs) {
  return execJmxCommand(
      "list_with_rate_metrics", selectedChecks, "json", [](std::string_view line) { Emit(std::string(line) + "\n"); },
      logLevel, configs);
}

util::Error RunJmxCommandConsole(const JmxOptions& o, const std::string& command) {
  std::string logFile;
  std::string level = o.logLevel;
  // A flare forces the debug level over the one asked for and sends the log to a "jmxinfo"
  // directory beside the default log file.
  if (o.flare) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    logFile = (fs::path(common::DefaultLogFile()).parent_path() / "jmxinfo" / JmxFlareFileName(command, now)).string();
    level = "debug";
    std::error_code ec;
    fs::create_directories(fs::path(logFile).parent_path(), ec);
  }
  // Standalone set-up: the command's own API port and log level.
  config::Config& cfg = config::Global();
  // The option (or flare) wins, then ZR_LOG_LEVEL, then "debug". Only the first is also written
  // into the configuration; the loggers and the runner use `resolved` in all cases.
  std::string resolved = level;
  if (!level.empty()) {
    config::AddOverride("log_level", level);
  } else if (const char* env = std::getenv("ZR_LOG_LEVEL")) {
    resolved = env;
  } else {
    resolved = "debug";
  }
  // Port 0 by socket convention asks for any free port, hence StartCommandServer reads the real
  // one back from the server.
  config::AddOverride("cmd_port", 0);
  // Collects the failure of either step, so both are printed and returned in one place; the logger
  // is tried only once the configuration is loaded.
  util::Error setup;
  if (util::Error err = common::setupConfig(cfg, Globals().confFilePath, "", false, true).error) {
    setup = util::Errorf("unable to set up global agent configuration: %v", err);
  } else if (util::Error lerr = config::SetupLogger(cfg, std::string(config::kCoreLoggerName), resolved, logFile, "",
                                                    false, true, false)) {
    setup = util::Errorf("unable to set up logger: %v", lerr);
  }
  if (setup) {
    Emit(util::Sprintf("Cannot initialize command: %v\n", setup));
    return setup;
  }
  if (Globals().noColor) common::DisableColor();
  // Needed before the runner starts, as its output is reported through log::JMXInfo.
  if (util::Error err = config::SetupJMXLogger(cfg, std::string(config::kJMXLoggerName), resolved, logFile, "", false,
                                               true, false)) {
    return util::Errorf("Unable to set up JMX logger: %v", err);
  }
  // The command runs its own fetcher: the JMX checks of the loaded
  // components never start a managed one.
  jmx::SetRunnerEnabled(false);
  // Stays empty when the lookup fails; the components are loaded all the same.
  std::string host;
  if (auto hn = hostname::GetHostnameData(util::Background())) host = hn->Hostname;
  // No early return may be added between here and StopCheckCommandComponents, or the components
  // would be left running.
  LoadCheckCommandComponents(cfg, cfg.GetString("confd_path"), host);

  uint64_t retry = o.discoveryRetryInterval;
  if (retry > o.discoveryTimeout) {
    Emit(util::Sprintf("The discovery retry interval %d is higher than the discovery timeout %d\n", retry,
                       o.discoveryTimeout));
    Emit(util::Sprintf("Setting the discovery retry interval to %d\n", o.discoveryTimeout));
    // For example, an interval of 10 with a time-out of 5 becomes 5. A time-out of 0 gives 0,
    // which WaitForJMXConfigs raises to one second and so looks just once.
    retry = o.discoveryTimeout;
  }
  auto configs = WaitForJMXConfigs(o.checks, retry, o.discoveryTimeout, o.discoveryMinInstances);
  // The error is kept rather than returned at once, so the components are stopped after a failed
  // command too.
  util::Error err = execJmxCommand(command, o.checks, "console", [](std::string_view line) { log::JMXInfo(line); },
                                   resolved, configs);
  PrintWindowsUserWarning("jmx");
  StopCheckCommandComponents();
  return err;
}

}  // namespace kelvane::agent::app
