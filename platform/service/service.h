// Our service layer in place of the Windows service dispatcher and the
// Service Control Manager, backed by Linux facilities.
//
// Service host (the program runs as a service):
//   - Run(name, handler) calls handler.Execute on a task of its own, turns
//     SIGTERM (and SIGINT, SIGHUP) into a Stop control request, and reports
//     the states the handler sends to the service manager that started the
//     process through the NOTIFY_SOCKET datagram protocol ("READY=1" when
//     running, "STOPPING=1" when stopping), when that variable is set.
//   - IsInteractive() tells the command-line use from a start by a service
//     manager (no terminal, and INVOCATION_ID or NOTIFY_SOCKET in the
//     environment).
//
// Service control (programs installed as services): a file-backed table of
// services under a root folder (KELVANE_SERVICE_ROOT, else
// /var/lib/kelvane/services), one folder per service with its definition
// ("service.conf") and, while it runs, its process ID ("pid"). Start runs
// the program detached from the caller under a small supervisor process
// that reaps it and removes the pid file when it ends (only while the file
// still names it); Stop sends SIGTERM. The supervisor holds a lock on the
// service's "lock" file for its whole life: until it has reaped the program
// and removed the pid file the service is stopping, not stopped, and Start
// refuses to run it again.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/util/chan.h"
#include "pkg/util/error.h"

namespace kelvane::platform::service {

// ---- States and requests, with the Windows numbers --------------------------

enum class State : uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;
inline constexpr uint32_t kAcceptPreShutdown = 0x100;

inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlPreShutdown = 15;

// The seven fields of a service status record.
struct ServiceStatus {
  uint32_t DwServiceType = 0x10;  // own process
  uint32_t DwCurrentState = 0;
  uint32_t DwControlsAccepted = 0;
  uint32_t DwWin32ExitCode = 0;
  uint32_t DwServiceSpecificExitCode = 0;
  uint32_t DwCheckPoint = 0;
  uint32_t DwWaitHint = 0;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

struct Status {
  State state = State::Stopped;
  uint32_t accepts = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  friend bool operator==(const Status&, const Status&) = default;
};

struct ChangeRequest {
  uint32_t cmd = 0;
  Status currentStatus;
};

// ---- Service host -----------------------------------------------------------

class Handler {
 public:
  virtual ~Handler() = default;
  // Runs the service until it stops. Returns (service-specific flag, exit
  // code).
  virtual std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, util::Chan<ChangeRequest>& requests,
                                            util::Chan<Status>& changes) = 0;
};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and every thread
// it starts afterwards; the signals are then taken by a SignalNotifier.
// Call first thing in main. SIGPIPE is ignored.
void BlockStopSignals();

// A task that takes SIGINT, SIGTERM and SIGHUP (blocked by
// BlockStopSignals) and offers each to `out` without waiting: a signal that
// finds the queue full is dropped.
class SignalNotifier {
 public:
  explicit SignalNotifier(util::Chan<int>& out);
  ~SignalNotifier();  // stops and joins
  SignalNotifier(const SignalNotifier&) = delete;
  SignalNotifier& operator=(const SignalNotifier&) = delete;
  void Stop();

 private:
  std::atomic<bool> stop_{false};
  // Written by Stop: the task waits on it and the signals together, with
  // no time-out, so an idle process is not woken for nothing.
  int wake_ = -1;
  std::thread thread_;
};

// "interrupt", "terminated", "hangup", else the kernel's description.
std::string SignalName(int sig);

// Sends one state message to the service manager at NOTIFY_SOCKET; no
// variable means nothing to do.
util::Error Notify(std::string_view state);
util::Error NotifySocket(std::string_view socket_path, std::string_view state);

// True unless a service manager started the process: false when this
// layer's Service::Start started it (ServiceStartMark), or without a
// terminal on standard input and output and with INVOCATION_ID or
// NOTIFY_SOCKET set.
bool IsInteractive();

// The variable Service::Start puts in the environment of the program it
// starts, holding the service's name.
inline constexpr char kServiceStartVar[] = "KELVANE_SERVICE_START";
// The other one it puts there: the file in which the program tells that it
// has taken a stop (ReportStopTaken).
inline constexpr char kServiceStopFileVar[] = "KELVANE_SERVICE_STOP_FILE";
// The name of the service this process was started as by Service::Start,
// or "" when it was not. Read once: the first call also removes both
// variables from the environment, so that the program's own children are
// not taken for the service (call it early in main, before threads).
const std::string& ServiceStartMark();
// Tells the service table that this process has taken a stop and is ending
// (Query answers "stop pending" from here on); nothing to do for a process
// Service::Start did not start. Run calls it on a stop signal and when the
// handler reports StopPending.
void ReportStopTaken();

// Runs the service: `handler` on a task of its own, signals turned into
// Stop requests, states reported. Returns when Execute has returned.
// Execute gets the service name followed by `args`, the start arguments.
util::Error Run(std::string_view name, Handler& handler, const std::vector<std::string>& args = {});
// The same with the signal queue and the state reporter given (tests).
util::Error RunWith(std::string_view name, Handler& handler, util::Chan<int>& signals,
                    const std::function<void(std::string_view)>& notify, const std::vector<std::string>& args = {});

// ---- Service control ----------------------------------------------------------

// What the operations answer for a service with no entry in the service
// table: `the service "<name>" is not installed (no <table>/<name>/service.conf)`.
inline constexpr std::string_view kErrServiceNotInstalled = "is not installed";
// Other error texts the operations return.
inline constexpr std::string_view kErrServiceExists = "The specified service already exists.";
inline constexpr std::string_view kErrAlreadyRunning = "An instance of the service is already running.";
inline constexpr std::string_view kErrNotActive = "The service has not been started.";
// A stop sent while a start is under way: the caller asks again.
inline constexpr std::string_view kErrCannotAcceptControl = "The service cannot accept control messages at this time.";

struct ServiceConfig {
  std::string DisplayName;
  std::string BinaryPathName;
  std::vector<std::string> Dependencies;  // services this one depends on
  std::string StartType = "manual";
};

struct EnumServiceStatus {
  std::string serviceName;
  std::string displayName;
  ServiceStatus status;
};

// The folder of the service table: KELVANE_SERVICE_ROOT, else
// /var/lib/kelvane/services.
std::string DefaultRoot();

class Service {
 public:
  const std::string& Name() const { return name_; }
  [[nodiscard]] std::expected<ServiceConfig, util::Error> Config() const;
  // Starts the program with `args`, with kServiceStartVar set to the
  // service's name in its environment; does not wait for it to run.
  util::Error Start(const std::vector<std::string>& args);
  // Sends a control request (only Stop and Interrogate are known) and
  // returns the state after it; a Stop to a service already stopping
  // returns that state without a signal.
  [[nodiscard]] std::expected<ServiceStatus, util::Error> Control(uint32_t cmd);
  // Running while the pid file names a live process that has not taken a
  // stop; stop pending while it names one that has (ReportStopTaken), or
  // while the program's supervisor still runs and the file names no live
  // process (the program is ending or not yet reaped); start pending while
  // the supervisor runs without a pid file; stopped otherwise. The pid file
  // is read once.
  [[nodiscard]] std::expected<ServiceStatus, util::Error> Query() const;
  // The services that depend on this one, in the state filter (1: active,
  // 2: inactive, 3: all).
  [[nodiscard]] std::expected<std::vector<EnumServiceStatus>, util::Error> ListDependentServices(
      uint32_t state_filter) const;
  util::Error Delete();
  void Close() {}

 private:
  friend class Manager;
  Service(std::string root, std::string name) : root_(std::move(root)), name_(std::move(name)) {}
  std::string Dir() const;
  long RunningPid() const;
  // Query, with the process ID of a running program in `running`.
  [[nodiscard]] std::expected<ServiceStatus, util::Error> QueryPid(long* running) const;
  std::string root_;
  std::string name_;
};

class Manager {
 public:
  [[nodiscard]] static std::expected<Manager, util::Error> Connect(std::string root = "");
  [[nodiscard]] std::expected<Service, util::Error> OpenService(std::string_view name) const;
  [[nodiscard]] std::expected<Service, util::Error> CreateService(std::string_view name, const ServiceConfig& cfg);
  std::vector<std::string> ListServices() const;
  void Disconnect() {}
  const std::string& Root() const { return root_; }

 private:
  friend class Service;
  explicit Manager(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

// ---- A program's own service commands -----------------------------------------

// Deletes the service `name`: "service <name> is not installed" without it.
util::Error RemoveService(std::string_view name);
// Starts the service `name` with the arguments "is manual-started".
util::Error StartService(std::string_view name);
// Sends `cmd` to the service `name` and waits (10 s at most, asking every
// 300 ms) until it reports `target`.
util::Error ControlService(std::string_view name, uint32_t cmd, State target);

}  // namespace kelvane::platform::service
