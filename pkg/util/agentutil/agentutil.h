// Helpers of the agent that need its configuration, version or logger:
// default HTTP headers for checks, JSON forms of decoded YAML, the task
// dump, the core-dump setting, the UTS mode of the agent's container and
// the version history file written at every start.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "pkg/util/clock.h"
#include "pkg/util/common/value.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/yaml.h"

namespace kelvane::config {
class Config;
}

namespace kelvane::agentutil {

// "User-Agent" ("Zephrel Agent/MAJOR.MINOR.PATCH"), "Content-Type" and
// "Accept"; a new map at every call.
std::map<std::string, std::string> HTTPHeaders();

// A decoded YAML value in JSON-encodable form: maps become text-keyed
// maps at every depth (a key that is not a text is taken by its text
// form), lists are converted element by element, scalars become what
// they read as.
common::Value GetJSONSerializableMap(const util::YamlNode& value);

// Compact JSON text of a value. A value that cannot be encoded (a NaN)
// is logged and gives {"error": "<error text>"}.
std::string JSONString(const common::Value& value);

// The error of a page whose body was cut (the connection reset or closed
// before its Content-Length, the deadline, the size bound): its text is the
// read's error, and it holds the bytes of the body read before it.
//
//   if (auto* cut = util::As<agentutil::PartialBodyError>(dump.error())) Use(cut->body());
class PartialBodyError final : public util::ErrorNode {
 public:
  PartialBodyError(std::string message, std::string body);
  const std::string& body() const { return body_; }
  std::string Message() const override;

 private:
  std::string message_;
  std::string body_;
};

// The stacks of all the program's threads from the published-variables
// server (the IPC address, `expvar_port`, "/debug/pprof/goroutine?debug=2"),
// the whole exchange within 2 seconds. A read that fails after the answer's
// head is a PartialBodyError with the body read so far.
[[nodiscard]] std::expected<std::string, util::Error> GetGoRoutinesDump(const config::Config& cfg);
[[nodiscard]] std::expected<std::string, util::Error> GetGoRoutinesDump();

// "Not supported on Windows" when `go_core_dump` is set.
util::Error SetupCoreDump(const config::Config& cfg);
util::Error SetupCoreDump();

// Where the UTS mode of the agent's container comes from: the Docker
// engine's answer, or the error when the engine cannot be asked.
class UTSModeSource {
 public:
  virtual ~UTSModeSource() = default;
  [[nodiscard]] virtual std::expected<std::string, util::Error> GetAgentContainerUTSMode(const util::Context& ctx) = 0;
};
// Installs the source (the container runtime at start; fakes in tests).
// Without one the answer is "unknown" with "docker client is not available".
void SetUTSModeSource(std::shared_ptr<UTSModeSource> source);

// The UTS mode, asked once per process and kept in the shared cache.
// When the first answer is an error, "unknown" is kept: that call returns
// the error, later calls return "unknown".
[[nodiscard]] std::expected<std::string, util::Error> GetAgentUTSMode(const util::Context& ctx);

// Appends the running version to "version-history.json" in `run_path`
// unless it is already the last entry; keeps the last 60 entries. Never
// fails: problems are logged.
void LogVersionHistory(const config::Config& cfg);
void LogVersionHistory();
// The same with the folder, version and time given.
void LogVersionHistoryAt(const std::string& run_path, const std::string& version, util::Time now);

}  // namespace kelvane::agentutil
