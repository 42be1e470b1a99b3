// The launcher of the Java metrics fetcher `beanpoll`: its command line and
// environment, the child process with its output piped into the agent's log
// ("BEANPOLL"), and, in managed mode, the monitor that restarts it within a
// budget, answers its health heartbeat and stops it on request.
//
//   beanpoll::Beanpoll b;                      // settings read from config::Global()
//   b.LogLevel = "info";
//   if (auto err = b.ConfigureFromInstance(instance)) ...
//   if (auto err = b.Start(/*manage=*/true)) ...   // restarted on failures
//   ...
//   b.Stop();                                  // kills it (and its process group)
//
// Unmanaged (`agent jmx ...`): Start(false), then Wait().
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/autodiscovery/integration/integration.h"
#include "pkg/util/chan.h"
#include "pkg/util/error.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"
#include "pkg/util/timer_service.h"

namespace kelvane::health {
class Handle;
}  // namespace kelvane::health

namespace kelvane::config {
class Config;
}

namespace kelvane::beanpoll {

inline constexpr char kMainClass[] = "org.zephrel.beanpoll.Viz";
inline constexpr char kJarName[] = "beanpoll.jar";
inline constexpr char kDefaultJvmMaxMemoryAllocation[] = " -Xmx200m";
inline constexpr char kDefaultJvmInitialMemoryAllocation[] = " -Xms50m";
inline constexpr char kJvmContainerSupport[] = " -XX:+UseContainerSupport";
inline constexpr char kJvmCgroupMemoryAwareness[] = " -XX:+UnlockExperimentalVMOptions -XX:+UseCGroupMemoryLimitForHeap";
// The longest piece of one output line handed on at once.
inline constexpr size_t kMaxLinePiece = 65536;
// The class path separator of this platform's JVM.
inline constexpr char kClassPathSeparator = ':';

// Receives each standard-output line (or piece of a long line).
using OutputFn = std::function<void(std::string_view line)>;

// The fetcher's log level for an agent level name (case-insensitive).
std::string MapLogLevel(std::string_view level);

// Where the distribution folder is (the agent's install folder followed by
// bin/agent/dist); the jar is "<dist>/jmx/beanpoll.jar". Set by the program.
void SetDistPathFunc(std::function<std::string()> fn);
std::string DistPath();
// Whether the statsd intake runs its Unix-socket listener (reporter
// "statsd:unix://..."). Set by the program that runs the intake.
void SetStatsdUDSRunningFunc(std::function<bool()> fn);

// The documentation address named in the tools.jar message.
inline constexpr char kJavaIntegrationDocs[] = "https://docs.kelvane.example/integrations/java/";

// Calls `emit` with each line of `data`, keeping an unfinished line in
// `pending`: lines end at '\n' (a '\r' before it is dropped); a line longer
// than kMaxLinePiece is handed on in pieces of at most that size. At the
// end of a stream call FlushLines.
void SplitLines(std::string& pending, std::string_view data, const OutputFn& emit);
void FlushLines(std::string& pending, const OutputFn& emit);

class Process;  // one started child

// The restart budget: `maxRestarts` exits within `interval` seconds give up.
class RestartLimiter {
 public:
  RestartLimiter(int maxRestarts, double interval);
  bool canRestart(std::chrono::system_clock::time_point now);

 private:
  int maxRestarts_;
  double interval_;
  std::vector<std::chrono::system_clock::time_point> stopTimes_;
  size_t idx_ = 0;
};

class Beanpoll {
 public:
  explicit Beanpoll(config::Config& cfg);
  Beanpoll();  // over config::Global()
  ~Beanpoll();
  Beanpoll(const Beanpoll&) = delete;
  Beanpoll& operator=(const Beanpoll&) = delete;

  // Settings, filled before Start; unset ones get their default at Start.
  std::string JavaBinPath;
  std::string JavaOptions;
  std::string JavaToolsJarPath;
  std::optional<std::vector<std::string>> JavaCustomJarPaths;  // nullopt: no list yet
  std::string LogLevel;
  std::string Command;
  std::string Reporter;
  int IPCPort = 0;
  std::string IPCHost;
  OutputFn Output;

  // Each setting is taken only where still unset (first wins).
  util::Error ConfigureFromInitConfig(const integration::Data& initConfig);
  util::Error ConfigureFromInstance(const integration::Data& instance);

  // The whole command line after the executable (defaults applied to the
  // settings first); the error of incompatible options.
  [[nodiscard]] std::expected<std::vector<std::string>, util::Error> BuildArgs();

  util::Error Start(bool manage);
  // Waits for the current process to end: none for exit code 0.
  util::Error Wait();
  // Kills the fetcher and waits at most a second for its end. The output
  // readers end with the fetcher, also when a process that left its group
  // (its own session) keeps the pipes open; every reader started is joined.
  util::Error Stop();

  // How many processes this record has started (tests).
  int Launches() const { return launches_.load(); }
  // How many output readers were started and are not joined yet (tests).
  int ReadersRunning() const { return readers_->load(); }

 private:
  // Why the monitor ended.
  enum class MonitorEnd { kStopped, kCleanExit, kGaveUp };

  void applyDefaults();
  util::Error start(bool manage) REQUIRES(lifeMu_);
  void Monitor();
  // Starts the next process within the budget: nothing once it runs, else
  // why the monitor ends.
  std::optional<MonitorEnd> restart(RestartLimiter& limiter, int64_t maxRestarts, double interval);
  void giveUp(int64_t maxRestarts, double interval);
  void heartbeat();
  std::shared_ptr<Process> current() const;

  config::Config& cfg_;
  // Serialises starts (the monitor's restarts) with Stop.
  util::Mutex lifeMu_;
  mutable util::Mutex mu_;
  std::shared_ptr<Process> cmd_ GUARDED_BY(mu_);
  std::atomic<bool> managed_{false};
  std::atomic<int> launches_{0};
  std::shared_ptr<std::atomic<int>> readers_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<MonitorEnd> monitorEnd_{MonitorEnd::kStopped};
  std::unique_ptr<util::Chan<bool>> shutdown_;
  std::unique_ptr<util::Chan<bool>> stopped_;
  std::thread monitor_;
  util::TimerTask ticker_;
  // The "beanpoll" liveness registration of the heartbeat (shared with the
  // ticker's calls; empty once deregistered).
  std::shared_ptr<health::Handle> health_;
};

}  // namespace kelvane::beanpoll
