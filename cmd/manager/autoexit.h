// The auto-exit watcher: ends the agent when no other process is left on
// the host (a container whose only job is to run the agent).
//
//   if (auto err = manager::ConfigureAutoExit(ctx, config::Global())) return err;
//   ...
//   cancel();                 // the agent's stop ends the watcher
//   manager::WaitAutoExit();  // and joins it
//
// Every 30 seconds the watcher asks its detector whether the condition
// holds; when it has held at every tick for longer than
// `auto_exit.validation_period` seconds, it raises SIGINT on the agent's
// own process, which the `run` command turns into the orderly stop.
//
// A process keeps the agent alive when its name (the file name of its
// executable) matches none of the exclusion patterns. Patterns match the
// whole name: "agent" excludes the agent but not "ssh-agent".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/util/clock.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace re2 {
class RE2;
}

namespace kelvane::manager {

inline constexpr util::Duration kAutoExitCheckPeriod = std::chrono::seconds(30);

// Always first in the exclusion list.
inline const std::vector<std::string>& DefaultExcludedProcesses() {
  static const std::vector<std::string> patterns{"pause|s6-svscan|s6-supervise",
                                                 "agent|taskwatch|spanhub|guardpost|deepsense"};
  return patterns;
}

struct Process {
  int32_t pid = 0;
  std::string name;  // the file name of the executable
};
using Processes = std::map<int32_t, Process>;

// Every process of the host from /proc (under `proc_root`).
[[nodiscard]] std::expected<Processes, util::Error> AllProcesses(const std::string& proc_root = "/proc");

class ExitDetector {
 public:
  virtual ~ExitDetector() = default;
  // True when the condition for leaving holds now.
  virtual bool check() = 0;
};

// The condition that no process but the excluded ones runs.
class noProcessExit final : public ExitDetector {
 public:
  using Lister = std::function<std::expected<Processes, util::Error>()>;
  noProcessExit(std::vector<std::shared_ptr<re2::RE2>> excluded, Lister lister);
  bool check() override;

 private:
  std::vector<std::shared_ptr<re2::RE2>> excludedProcesses_;
  Lister lister_;
};

// The default patterns, then `extra` in order; the first pattern that does
// not compile is the error.
[[nodiscard]] std::expected<std::unique_ptr<ExitDetector>, util::Error> DefaultNoProcessExit(
    const std::vector<std::string>& extra, noProcessExit::Lister lister = {});
[[nodiscard]] std::expected<std::unique_ptr<ExitDetector>, util::Error> DefaultNoProcessExit(const config::Config& cfg);

// The watcher task. It ends when the context ends, or after it triggered.
class AutoExitWatcher {
 public:
  struct Options {
    util::Clock* clock = nullptr;  // the real clock when null
    // Raises the interrupt on the own process; SIGINT by default.
    std::function<util::Error()> raiseInterrupt;
    // Ends the process when the interrupt cannot be raised; _exit by default.
    std::function<void(int)> exitProcess;
  };

  AutoExitWatcher(const util::Context& ctx, std::unique_ptr<ExitDetector> detector, util::Duration validation_period,
                  Options options);
  ~AutoExitWatcher();  // joins
  AutoExitWatcher(const AutoExitWatcher&) = delete;
  AutoExitWatcher& operator=(const AutoExitWatcher&) = delete;

  void Join();

 private:
  void Loop(util::Context ctx, util::Ticker ticker, util::Time start);

  std::unique_ptr<ExitDetector> detector_;
  util::Duration validation_;
  Options options_;
  util::Clock& clock_;
  std::thread thread_;
};

// Starts the process-wide watcher when `auto_exit.noprocess.enabled` is
// true. Errors: a pattern that does not compile; "cannot find own process,
// err: %w".
util::Error ConfigureAutoExit(const util::Context& ctx, const config::Config& cfg);
// Joins the process-wide watcher, if any (after its context has ended).
void WaitAutoExit();

}  // namespace kelvane::manager
