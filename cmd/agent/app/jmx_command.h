// The `jmx` commands and the JMX runs of `check`: the Java fetcher started
// once, unmanaged, against the JMX configurations this command found, with
// the command's own local API server (its certificate written as
// "ipc_cert.<pid>.pem", so a running agent's clients keep theirs).
//
//   JmxOptions o; o.checks = {"tomcat"};
//   return RunJmxCommandConsole(o, "list_everything");
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/autodiscovery/integration/integration.h"
#include "pkg/beanpoll/beanpoll.h"
#include "pkg/util/error.h"

namespace kelvane::agent::app {

struct JmxOptions {
  std::string logLevel;
  uint64_t discoveryTimeout = 5;
  uint64_t discoveryRetryInterval = 1;
  uint64_t discoveryMinInstances = 1;
  std::vector<std::string> checks;
  bool flare = false;
};

// `agent jmx list ...` / `agent jmx collect` with the fetcher's command word.
[[nodiscard]] util::Error RunJmxCommandConsole(const JmxOptions& o, const std::string& command);

// One unmanaged run of the fetcher with `command` and `reporter`.
[[nodiscard]] util::Error execJmxCommand(const std::string& command, const std::vector<std::string>& selectedChecks,
                                         const std::string& reporter, beanpoll::OutputFn output,
                                         const std::string& logLevel, const std::vector<integration::Config>& configs);
// Registers the selected JMX configurations (their JMX instances only) and
// configures the runner from them.
void loadJMXConfigs(beanpoll::Beanpoll& runner, const std::vector<std::string>& selectedChecks,
                    const std::vector<integration::Config>& configs);

[[nodiscard]] util::Error ExecJmxListWithMetricsJSON(const std::vector<std::string>& selectedChecks,
                                                     const std::string& logLevel,
                                                     const std::vector<integration::Config>& configs);
[[nodiscard]] util::Error ExecJmxListWithRateMetricsJSON(const std::vector<std::string>& selectedChecks,
                                                         const std::string& logLevel,
                                                         const std::vector<integration::Config>& configs);

// The log file of `jmx ... --flare`: "jmx_<command>_<local RFC 3339 time,
// ':' as '-'>.log".
std::string JmxFlareFileName(const std::string& command, int64_t unixSeconds);

// "ipc_cert.<pid>.pem" beside the agent's "ipc_cert.pem".
std::string CommandCertPath(const std::string& agentCertPath, int pid);

}  // namespace kelvane::agent::app
