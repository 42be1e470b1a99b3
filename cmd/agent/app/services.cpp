#include "cmd/agent/app/services.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "cmd/agent/app/start.h"
#include "cmd/agent/app/start_impl.h"
#include "cmd/agent/common/common.h"
#include "cmd/agent/common/import.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "platform/eventlog/eventlog.h"

namespace kelvane::agent::app {
namespace {

namespace svc = platform::service;
namespace fs = std::filesystem;

struct EventLog {
  std::optional<platform::eventlog::Source> source;
  void Report(uint32_t id, const std::string& arg) {
    if (!source) return;
    const uint32_t sev = id >> 28;
    const auto type = sev == 0xC   ? platform::eventlog::EventType::Error
                      : sev == 0x8 ? platform::eventlog::EventType::Warning
                                   : platform::eventlog::EventType::Information;
    // A copy of what the agent's own log says; a failed report has nowhere
    // better to go.
    (void)source->Report(type, 0, id, {arg});
  }
};
EventLog& ServiceLog() {
  static EventLog l;
  return l;
}

std::string Name() { return std::string(common::kServiceName); }

}  // namespace

void RegisterEventMessages() {
  const std::string src = Name();
  const std::pair<uint32_t, const char*> messages[] = {
      {0x40000003, "The %1 service has started."},
      {0x40000004, "The %1 service has stopped."},
      {0x40000006, "Received stop command, shutting down"},
      {0x40000007, "starting the %1 service."},
      {0x4000000a, "The service %1 received the stop signal, shutting down."},
      {0x4000000c, "The service %1 received the stop command from the service control manager, shutting down."},
      {0x4000000d, "The service %1 received the shutdown command from the service control manager, shutting down."},
      {0x4000000e, "The service %1 service is initiating shutdown."},
      {0x40000010, "The service %1 service is initiating pre-shutdown."},
      {0x80000001, "Failed to import config items from registry.  The error was %1"},
      {0x80000002, "Failed to upgrade configuration.  The error was %1."},
      {0x80000005, "Unexpected control request %1"},
      {0x80000008, "The Service received an unexpected control request: %1"},
      {0x8000000f, "Unable to determine the location of Program Data using the default value %1."},
      {0xc0000008, "The Service failed: %1"},
      {0xc0000009, "Unexpected message from the service control manager: %1"},
      {0xc000000b, "The service failed to start. Error %1"},
  };
  for (const auto& [id, text] : messages) platform::eventlog::RegisterMessage(src, id, text);
}

// ---- Dependent services -------------------------------------------------------------

bool Servicedef::IsEnabled(const config::Config& cfg) const {
  for (const auto& key : configKeys) {
    if (cfg.GetBool(key)) return true;
  }
  return false;
}

util::Error Servicedef::Start(const std::string& service_root) const {
  if (serviceInit) {
    if (util::Error err = serviceInit()) {
      log::Warnf("Failed to initialize %s service: %s", name, err);
      return err;
    }
  }
  return StartServiceByName(serviceName, service_root);
}

const std::vector<Servicedef>& DependentServices() {
  static const std::vector<Servicedef> table{
      {"apm", {"apm_config.enabled"}, "kelvane-spanhub", [] { return util::Error{}; }},
      {"process",
       {"process_config.enabled", "process_config.process_discovery.enabled", "network_config.enabled",
        "deepsense_config.enabled"},
       "kelvane-taskwatch",
       [] { return util::Error{}; }},
      {"deepsense", {"deepsense_config.enabled", "network_config.enabled"}, "kelvane-deepsense",
       [] { return util::Error{}; }},
  };
  return table;
}

void startDependentServices(const config::Config& cfg, const std::string& service_root) {
  for (const auto& def : DependentServices()) {
    if (def.IsEnabled(cfg)) {
      log::Debugf("Attempting to start service: %s", def.name);
      if (util::Error err = def.Start(service_root)) {
        log::Warnf("Failed to start services %s: %s", def.name, err);
      } else {
        log::Debugf("Started service %s", def.name);
      }
    } else {
      log::Infof("Service %s is disabled, not starting", def.name);
    }
  }
}

// ---- Install and removal ------------------------------------------------------------

std::expected<std::string, util::Error> exePath(const std::string& argv0) {
  std::error_code ec;
  const fs::path p = fs::absolute(argv0, ec);
  if (ec) return std::unexpected(util::Error(ec.message()));
  auto examine = [](const fs::path& path) -> util::Error {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return util::Errorf("stat %s: %s", path.string(), std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return util::Errorf("%s is directory", path.string());
    return {};
  };
  util::Error err = examine(p);
  if (!err) return p.string();
  if (p.filename().has_extension()) return std::unexpected(err);
  // Without an extension the program may have been started by its bare
  // name; the installed file may carry ".exe".
  const fs::path with_exe = p.string() + ".exe";
  if (util::Error e2 = examine(with_exe)) return std::unexpected(e2);
  return with_exe.string();
}

util::Error installService(const std::string& argv0, const std::string& service_root) {
  auto path = exePath(argv0);
  if (!path) return path.error();
  std::printf("exepath: %s\n", path->c_str());
  std::fflush(stdout);
  auto mgr = svc::Manager::Connect(service_root);
  if (!mgr) return mgr.error();
  if (auto existing = mgr->OpenService(Name())) {
    existing->Close();
    return util::Errorf("service %s already exists", Name());
  }
  auto created = mgr->CreateService(Name(), svc::ServiceConfig{"Kelvane Agent Service", *path, {}, "manual"});
  if (!created) return created.error();
  auto src = platform::eventlog::Source::Register(Name());
  if (!src) {
    if (util::Error err = created->Delete()) log::Warnf("Failed to remove the half-installed service: %v", err);
    return util::Errorf("SetupEventLogSource() failed: %s", src.error());
  }
  created->Close();
  return {};
}

util::Error removeService(const std::string& service_root) {
  auto mgr = svc::Manager::Connect(service_root);
  if (!mgr) return mgr.error();
  auto s = mgr->OpenService(Name());
  if (!s) return util::Errorf("service %s is not installed", Name());
  if (util::Error err = s->Delete()) return err;
  s->Close();
  return {};
}

// ---- Service host ---------------------------------------------------------------------

std::pair<bool, uint32_t> agentWindowsService::Execute(const std::vector<std::string>&,
                                                       util::Chan<svc::ChangeRequest>& requests,
                                                       util::Chan<svc::Status>& changes) {
  auto& elog = ServiceLog();
  changes.Send(svc::Status{svc::State::StartPending});
  // A stop request during the start waits for it as `agent run`'s does, and
  // no longer than it does.
  util::Chan<svc::ChangeRequest> taken(8);
  StopsDuringStart<svc::ChangeRequest> watch(requests, taken, [](const svc::ChangeRequest& r) -> std::string {
    switch (r.cmd) {
      case svc::kControlStop:
        return "the stop command from the service control manager";
      case svc::kControlShutdown:
        return "the shutdown command from the service control manager";
      case svc::kControlPreShutdown:
        return "the pre shutdown command from the service control manager";
      default:
        return "";
    }
  });
  if (util::Error err = common::CheckAndUpgradeConfig()) elog.Report(0x80000002, err.message());
  util::Error startErr = StartAgent();
  watch.StartEnded();
  if (startErr) {
    log::Errorf("Failed to start agent %v", startErr);
    elog.Report(0xc000000b, startErr.message());
    // What was started stops, with its grace, as after `agent run`'s.
    changes.Send(svc::Status{svc::State::StopPending});
    StopAgent();
    changes.Send(svc::Status{svc::State::Stopped});
    return {false, 1};
  }
  elog.Report(0x40000003, Name());
  changes.Send(svc::Status{svc::State::Running, svc::kAcceptStop | svc::kAcceptShutdown | svc::kAcceptPreShutdown});

  bool leave = false;
  while (!leave) {
    util::Select()
        .Recv(common::StopQueue(),
              [&] {
                elog.Report(0x4000000a, Name());
                leave = true;
              })
        .Recv(taken,
              [&](std::optional<svc::ChangeRequest> r) {
                if (!r) {
                  leave = true;
                  return;
                }
                switch (r->cmd) {
                  case svc::kControlInterrogate:
                    changes.Send(r->currentStatus);
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    changes.Send(r->currentStatus);
                    break;
                  case svc::kControlStop:
                    log::Info("Received stop message from service control manager");
                    elog.Report(0x4000000c, Name());
                    leave = true;
                    break;
                  case svc::kControlShutdown:
                    log::Info("Received shutdown message from service control manager");
                    elog.Report(0x4000000d, Name());
                    leave = true;
                    break;
                  case svc::kControlPreShutdown:
                    log::Info("Received pre shutdown message from service control manager");
                    elog.Report(0x40000010, Name());
                    leave = true;
                    break;
                  default:
                    log::Warnf("unexpected control request #%d", r->cmd);
                    elog.Report(0xc0000009, std::to_string(r->cmd));
                    break;
                }
              })
        .Wait();
  }
  elog.Report(0x4000000e, Name());
  log::Info("Initiating service shutdown");
  changes.Send(svc::Status{svc::State::StopPending});
  StopAgent();
  changes.Send(svc::Status{svc::State::Stopped});
  return {false, 0};
}

void RunService(const std::vector<std::string>& args) {
  RegisterEventMessages();
  auto src = platform::eventlog::Source::Register(Name());
  if (!src) return;
  ServiceLog().source = *src;
  ServiceLog().Report(0x40000007, Name());
  agentWindowsService handler;
  util::Error err = svc::Run(Name(), handler, args);
  if (err) {
    ServiceLog().Report(0xc0000008, err.message());
  } else {
    ServiceLog().Report(0x40000004, Name());
  }
  ShutdownProcessTasks();
  ServiceLog().source->Deregister();
  ServiceLog().source.reset();
}

}  // namespace kelvane::agent::app
