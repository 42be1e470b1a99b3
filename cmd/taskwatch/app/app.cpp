#include "cmd/taskwatch/app/app.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "agent.kv.h"
#include "cmd/taskwatch/app/agent.h"
#include "pkg/aggregator/aggregator.h"
#include "pkg/config/keys.h"
#include "pkg/taskwatch/config/config.h"
#include "pkg/taskwatch/config/logger.h"
#include "pkg/taskwatch/util/poster.h"
#include "pkg/util/ascii.h"
#include "pkg/util/context.h"
#include "pkg/util/exit_now.h"
#include "pkg/util/flagset.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "pkg/version/version.h"
#include "platform/eventlog/eventlog.h"
#include "platform/service/service.h"
#include "relaypack/metrics/register.h"

namespace kelvane::taskwatch::app {
// The shared toolkit, not taskwatch's own utilities (taskwatch::util).
namespace util = ::kelvane::util;
namespace {

namespace svc = platform::service;
namespace evl = platform::eventlog;

constexpr util::flagset::Flag kFlags[] = {
    {"config", false, "Path to kelvane.yaml config"},
    {"kelconfig", false, "Path to kel-agent config"},
    {"info", true, "Show info about running taskwatch and exit"},
    {"version", true, "Print the version and exit"},
    {"check", false, "Run a specific check and print the results. Choose from: process, connections, realtime"},
    {"install-service", true, "Install the taskwatch to the Service Control Manager"},
    {"uninstall-service", true, "Remove the taskwatch from the Service Control Manager"},
    {"start-service", true, "Starts the taskwatch service"},
    {"stop-service", true, "Stops the taskwatch service"},
};

void Print(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fflush(stdout);
}

void SetFlag(Flags& f, std::string_view name, std::string_view value) {
  const bool b = util::ParseBoolWords(value, util::kTrueFalse).value_or(false);
  if (name == "config") f.config = value;
  if (name == "kelconfig") f.kelconfig = value;
  if (name == "check") f.check = value;
  if (name == "info") f.info = b;
  if (name == "version") f.version = b;
  if (name == "install-service") f.installService = b;
  if (name == "uninstall-service") f.uninstallService = b;
  if (name == "start-service") f.startService = b;
  if (name == "stop-service") f.stopService = b;
}

// The payload schemas, before anything encodes or looks a type up: the
// metric payload schema first, then the process model's sketch, older
// payload and collector schemas. The older payload schema shares its
// message names with the metric schema: the first registration stands and
// each later one leaves its "proto: duplicate proto type registered" line.
void RegisterSchemas() {
  relaypack::metrics::RegisterSchema();
  model::RegisterSchemaZrsketch();
  model::RegisterSchemaRelaypack();
  model::RegisterSchemaAgent();
}

class Handler final : public svc::Handler {
 public:
  Handler(evl::Source& log, const Flags& flags) : log_(log), flags_(flags) {}

  std::pair<bool, uint32_t> Execute(const std::vector<std::string>&, util::Chan<svc::ChangeRequest>& requests,
                                    util::Chan<svc::Status>& changes) override {
    (void)changes.Send(svc::Status{svc::State::StartPending});
    (void)changes.Send(svc::Status{svc::State::Running, svc::kAcceptStop | svc::kAcceptShutdown});
    auto [ctx, cancel] = util::WithCancel(util::Background());
    util::Chan<util::Signal> done;
    std::thread control = util::StartThread("svc-control", [&, cancel = cancel] {
      for (;;) {
        std::optional<svc::ChangeRequest> r;
        util::Select()
            .Recv(requests, [&](std::optional<svc::ChangeRequest> v) { r = std::move(v); })
            .Recv(done, [] {})
            .Wait();
        if (!r) return;
        switch (r->cmd) {
          case svc::kControlStop:
          case svc::kControlShutdown:
            (void)log_.Report(evl::EventType::Information, 0, 0x40000006, {std::string(kServiceName)});
            (void)changes.Send(svc::Status{svc::State::StopPending});
            cancel();  // a second request raises the latch again: nothing happens
            break;
          case svc::kControlInterrogate:
            (void)changes.Send(r->currentStatus);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the system's double report
            (void)changes.Send(r->currentStatus);
            break;
          default:
            (void)log_.Report(evl::EventType::Warning, 0, 0xc000000a, {std::to_string(r->cmd)});
        }
      }
    });
    (void)log_.Report(evl::EventType::Information, 0, 0x40000003, {std::string(kServiceName)});
    const int code = RunAgent(ctx, flags_);
    done.Close();
    control.join();
    if (code >= 0) {
      log::Flush();
      std::fflush(stdout);
      util::ExitNow(code);
    }
    (void)changes.Send(svc::Status{svc::State::Stopped});
    return {false, 0};
  }

 private:
  evl::Source& log_;
  const Flags& flags_;
};

void RunService(const Flags& flags) {
  auto src = evl::Source::Register(kServiceName);
  if (!src) return;
  (void)src->Report(evl::EventType::Information, 0, 0x40000007, {std::string(kServiceName)});
  Handler h(*src, flags);
  if (auto err = svc::Run(kServiceName, h)) {
    (void)src->Report(evl::EventType::Error, 0, 0xc0000008, {err.message()});
  } else {
    (void)src->Report(evl::EventType::Information, 0, 0x40000004, {std::string(kServiceName)});
  }
}

std::expected<std::string, util::Error> ExePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(util::Error(ec.message()));
  if (std::filesystem::is_directory(p)) return std::unexpected(util::Errorf("%s is directory", p.string()));
  return p.string();
}

util::Error InstallService() {
  auto exe = ExePath();
  if (!exe) return exe.error();
  Print(util::Sprintf("exepath: %s\n", *exe));
  auto m = svc::Manager::Connect();
  if (!m) return m.error();
  if (auto s = m->OpenService(kServiceName)) return util::Errorf("service %s already exists", kServiceName);
  svc::ServiceConfig sc;
  sc.DisplayName = "Zephrel Agent Service";
  sc.BinaryPathName = *exe;
  sc.StartType = "manual";
  auto created = m->CreateService(kServiceName, sc);
  if (!created) return created.error();
  return {};
}

// SIGINT and SIGTERM raise the exit latch (once is enough; later ones do
// nothing more); SIGHUP is logged and ignored. Only these three are taken:
// the host-name command's SIGCHLD stays with its waiter.
void HandleSignals(util::Chan<int>& sigs, const std::function<void()>& stop) {
  while (auto sig = sigs.Recv()) {
    if (*sig == SIGINT || *sig == SIGTERM) {
      (void)log::Criticalf("Caught signal '%s'; terminating.", svc::SignalName(*sig));
      stop();
      continue;
    }
    (void)log::Warnf("Caught signal %s; continuing/ignoring.", svc::SignalName(*sig));
  }
}

}  // namespace

void RegisterMessages() {
  const std::pair<uint32_t, const char*> messages[] = {
      {0x40000007, "starting the %1 service."},
      {0x40000003, "The %1 service has started."},
      {0x40000006, "Received stop command, shutting down"},
      {0x40000004, "The %1 service has stopped."},
      {0xc0000008, "The Service failed: %1"},
      {0xc000000a, "The Service failed: %1"},
  };
  for (const auto& [id, text] : messages) evl::RegisterMessage(kServiceName, id, text);
}

std::string VersionString() {
  std::string out = util::Sprintf("Version: %s\n", std::string(taskwatch::util::kTaskwatchVersion));
  const std::pair<const char*, const std::string&> stamped[] = {{"Git hash: %s\n", version::BuildCommit},
                                                                {"Git branch: %s\n", version::BuildBranch},
                                                                {"Build date: %s\n", version::BuildDate}};
  for (const auto& [fmt, value] : stamped) {
    if (!value.empty()) out += util::Sprintf(fmt, value);
  }
  out += util::Sprintf("g++ Version: %s\n", std::string(__VERSION__));
  return out;
}

std::expected<Flags, util::Error> ParseFlags(const std::vector<std::string>& args) {
  Flags f;
  f.config = config::DefaultConfigPath();
  f.kelconfig = config::DefaultIniPath();
  util::Error err = util::flagset::Parse(
      kFlags, args, [&](const util::flagset::Flag& flag, std::string_view value) { SetFlag(f, flag.name, value); });
  if (err) return std::unexpected(std::move(err));
  return f;
}

std::string Usage() { return util::flagset::Usage("taskwatch", kFlags); }

int Main(int argc, char** argv) {
  svc::BlockStopSignals();
  RegisterSchemas();
  RegisterMessages();
  // The agent module's components name this program in their own series.
  aggregator::SetAgentName("taskwatch");
  ::kelvane::config::Global().SetEnvPrefix("KEL");
  auto flags = ParseFlags(std::vector<std::string>(argv + 1, argv + argc));
  if (!flags) {
    if (flags.error().message() == util::flagset::kHelpRequested) {
      std::fputs(Usage().c_str(), stderr);
      return 0;
    }
    std::fputs((flags.error().message() + "\n" + Usage()).c_str(), stderr);
    return 2;
  }
  config::EnableLoggingToFile(config::DefaultEarlyLogFile());
  if (!svc::IsInteractive()) {
    RunService(*flags);
    log::Flush();
    return 0;
  }
  // -install-service names itself; the other runs print nothing here, so the
  // output of -version, -check and -info stays their own.
  if (flags->installService) Print("Installservice");
  const int n = flags->installService + flags->uninstallService + flags->startService + flags->stopService;
  if (n > 1) {
    Print("Incompatible options chosen");
    return 0;
  }
  if (flags->installService) {
    if (auto err = InstallService()) Print(util::Sprintf("Error installing service %v\n", err));
    return 0;
  }
  if (flags->uninstallService) {
    if (auto err = svc::RemoveService(kServiceName)) Print(util::Sprintf("Error removing service %v\n", err));
    return 0;
  }
  if (flags->startService) {
    if (auto err = svc::StartService(kServiceName)) Print(util::Sprintf("Error starting service %v\n", err));
    return 0;
  }
  if (flags->stopService) {
    if (auto err = svc::ControlService(kServiceName, svc::kControlStop, svc::State::Stopped)) {
      Print(util::Sprintf("Error stopping service %v\n", err));
    }
    return 0;
  }
  auto [ctx, cancel] = util::WithCancel(util::Background());
  util::Chan<int> sigs(100);
  svc::SignalNotifier notifier(sigs);
  std::thread signals = util::StartThread("signals", [&sigs, cancel = cancel] { HandleSignals(sigs, cancel); });
  const int code = RunAgent(ctx, *flags);
  if (code >= 0) {
    // The routine ended the process: the pipeline's tasks are not stopped.
    log::Flush();
    std::fflush(stdout);
    util::ExitNow(code);
  }
  notifier.Stop();
  sigs.Close();
  signals.join();
  log::Flush();
  return code < 0 ? 0 : code;
}

}  // namespace kelvane::taskwatch::app
