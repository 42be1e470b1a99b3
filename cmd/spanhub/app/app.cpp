#include "cmd/spanhub/app/app.h"

#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "pkg/runtime/runtime.h"
#include "pkg/trace/config/config.h"
#include "pkg/util/ascii.h"
#include "pkg/util/context.h"
#include "pkg/util/flagset.h"
#include "pkg/util/log/log.h"
#include "pkg/util/memory.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "platform/eventlog/eventlog.h"
#include "platform/service/service.h"

namespace kelvane::spanhub::app {
namespace {

namespace svc = platform::service;
namespace evl = platform::eventlog;

constexpr util::flagset::Flag kFlags[] = {
    {"config", false, "Zephrel Agent config file location"},
    {"pid", false, "Path to set pidfile for process"},
    {"version", true, "Show version information and exit"},
    {"info", true, "Show info about running spanhub process and exit"},
    {"cpuprofile", false, "Write cpu profile to file"},
    {"memprofile", false, "Write memory profile to `file`"},
    {"install-service", true, "Install the spanhub to the Service Control Manager"},
    {"uninstall-service", true, "Remove the spanhub from the Service Control Manager"},
    {"start-service", true, "Starts the spanhub service"},
    {"stop-service", true, "Stops the spanhub service"},
    {"foreground", true, "Always run foreground instead whether session is interactive or not"},
};

void Print(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fflush(stdout);
}

void SetFlag(Flags& f, std::string_view name, std::string_view value) {
  const bool b = util::ParseBoolWords(value, util::kTrueFalse).value_or(false);
  if (name == "config") f.run.config = value;
  if (name == "pid") f.run.pid = value;
  if (name == "cpuprofile") f.run.cpuprofile = value;
  if (name == "memprofile") f.run.memprofile = value;
  if (name == "version") f.run.version = b;
  if (name == "info") f.run.info = b;
  if (name == "install-service") f.installService = b;
  if (name == "uninstall-service") f.uninstallService = b;
  if (name == "start-service") f.startService = b;
  if (name == "stop-service") f.stopService = b;
  if (name == "foreground") f.foreground = b;
}

// Event-log messages of the service.
void RegisterMessages() {
  const std::pair<uint32_t, const char*> messages[] = {
      {0x40000007, "starting the %1 service."},
      {0x40000003, "The %1 service has started."},
      {0x40000006, "Received stop command, shutting down"},
      {0x40000004, "The %1 service has stopped."},
      {0xc0000008, "The Service failed: %1"},
      {0xc000000a, "The Service failed: %1"},
      {0x4000000b, "The service %1 received the stop command, shutting down."},
      {0x80000001, "Failed to import config items from registry.  The error was %1"},
      {0x80000002, "Failed to upgrade configuration.  The error was %1."},
      {0x80000005, "Unexpected control request %1"},
      {0x80000009, "The Service failed.  %1"},
  };
  for (const auto& [id, text] : messages) evl::RegisterMessage(kServiceName, id, text);
}

class Handler final : public svc::Handler {
 public:
  Handler(evl::Source& log, const trace::agent::Flags& flags) : log_(log), flags_(flags) {}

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
          case svc::kControlPreShutdown:
            (void)log_.Report(evl::EventType::Information, 0, 0x40000006, {std::string(kServiceName)});
            (void)changes.Send(svc::Status{svc::State::StopPending});
            cancel();
            return;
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
    trace::agent::Run(ctx, flags_);
    done.Close();
    control.join();
    (void)changes.Send(svc::Status{svc::State::Stopped});
    return {false, 0};
  }

 private:
  evl::Source& log_;
  const trace::agent::Flags& flags_;
};

void RunService(const trace::agent::Flags& flags) {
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
  sc.BinaryPathName = *exe;
  sc.StartType = "manual";
  auto created = m->CreateService(kServiceName, sc);
  if (!created) return created.error();
  return {};
}

// Runs until SIGINT or SIGTERM (blocked in every thread, taken here),
// then cancels once.
void HandleSignal(util::Chan<int>& sigs, const std::function<void()>& stop) {
  while (auto sig = sigs.Recv()) {
    if (*sig == SIGINT || *sig == SIGTERM) {
      log::Infof("received signal %d (%v)", *sig, svc::SignalName(*sig));
      stop();
      return;
    }
    if (*sig == SIGPIPE) continue;
    (void)log::Warnf("unhandled signal %d (%v)", *sig, svc::SignalName(*sig));
  }
}

}  // namespace

std::expected<Flags, util::Error> ParseFlags(const std::vector<std::string>& args) {
  Flags f;
  f.run.config = trace::config::DefaultConfigPath();
  util::Error err = util::flagset::Parse(
      kFlags, args, [&](const util::flagset::Flag& flag, std::string_view value) { SetFlag(f, flag.name, value); });
  if (err) return std::unexpected(std::move(err));
  return f;
}

std::string Usage() { return util::flagset::Usage("spanhub", kFlags); }

namespace {

// Before any thread has a heap: the memory of a burst of payloads goes back
// to the system once freed, instead of staying with the heap of the thread
// that held it. Blocks up to 4 MiB (request bodies, encoded batches, gzip
// output) come from the heaps and are reused rather than mapped and faulted
// in anew for every batch; 1 MiB may stay free at the top of each heap
// (the receiver trims the rest of the heaps after a burst). Eight heaps
// serve the dozen threads of the intake and the pipeline: fewer heaps hold
// less free memory, and eight keep the threads from waiting on each other.
void TuneAllocator() {
  util::KeepHeapReleasable();
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
  ::mallopt(M_ARENA_MAX, 8);
}

}  // namespace

int Main(int argc, char** argv) {
  TuneAllocator();
  svc::BlockStopSignals();
  RegisterMessages();
  auto flags = ParseFlags(std::vector<std::string>(argv + 1, argv + argc));
  if (!flags) {
    if (flags.error().message() == util::flagset::kHelpRequested) {
      std::fputs(Usage().c_str(), stderr);
      return 0;
    }
    std::fputs((flags.error().message() + "\n" + Usage()).c_str(), stderr);
    return 2;
  }
  if (!flags->foreground) {
    if (!svc::IsInteractive()) {
      RunService(flags->run);
      log::Flush();  // the loggers write on their own task
      return 0;
    }
    const int n = flags->installService + flags->uninstallService + flags->startService + flags->stopService;
    if (n > 1) {
      Print("Incompatible options chosen\n");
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
  }
  // The processor limit the workers are sized for: the container's CPU
  // quota, or KELVANE_MAXPROCS.
  runtime::SetMaxProcs();
  auto [ctx, cancel] = util::WithCancel(util::Background());
  util::Chan<int> sigs(10);
  svc::SignalNotifier notifier(sigs);
  std::thread signals = util::StartThread("spanhub-signals", [&sigs, cancel = cancel] { HandleSignal(sigs, cancel); });
  trace::agent::Run(ctx, flags->run);
  notifier.Stop();
  sigs.Close();
  signals.join();
  log::Flush();
  return 0;
}

}  // namespace kelvane::spanhub::app
