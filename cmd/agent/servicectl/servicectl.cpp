#include "cmd/agent/servicectl/servicectl.h"

#include <algorithm>
#include <chrono>
#include <expected>
#include <thread>

#include "pkg/util/log/log.h"
#include "platform/service/service.h"

namespace kelvane::agent::servicectl {
namespace {

namespace svc = platform::service;

StopTiming& Timing() {
  static StopTiming t;
  return t;
}

// Connects to the service manager and opens `name`, with the warnings of
// either failure.
std::expected<svc::Service, util::Error> Open(const std::string& name, const std::string& service_root) {
  auto mgr = svc::Manager::Connect(service_root);
  if (!mgr) {
    log::Warnf("Failed to connect to scm %v", mgr.error());
    return std::unexpected(mgr.error());
  }
  auto s = mgr->OpenService(name);
  if (!s) {
    log::Warnf("Failed to open service %v", s.error());
    return std::unexpected(util::Errorf("could not access service: %v", s.error()));
  }
  return s;
}

}  // namespace

void SetStopTimingForTest(StopTiming t) { Timing() = t; }

util::Error StartServiceByName(const std::string& name, const std::string& service_root) {
  auto s = Open(name, service_root);
  if (!s) return s.error();
  if (util::Error err = s->Start(ServiceStartArgs())) {
    log::Warnf("Failed to start service %v", err);
    return util::Errorf("could not start service: %v", err);
  }
  return {};
}

util::Error StartService() { return StartServiceByName(kServiceName); }

util::Error StopService(const std::string& name, bool stop_dependents_first, const std::string& service_root) {
  auto s = Open(name, service_root);
  if (!s) return s.error();
  if (stop_dependents_first) {
    auto deps = s->ListDependentServices(1);
    if (!deps) {
      log::Warnf("Failed to enumerate dependencies; skipping %v", deps.error());
    } else {
      for (const auto& d : *deps) {
        log::Debugf("Stopping service %s", d.serviceName);
        if (util::Error err = StopService(d.serviceName, false, service_root)) {
          log::Warnf("Failed to stop dependent service %s: %v", d.serviceName, err);
        }
      }
    }
  }
  auto start = std::chrono::steady_clock::now();
  auto status = s->Control(svc::kControlStop);
  // A start under way refuses the stop: asked again until the program runs
  // (its pid file written), within the deadline.
  while (!status && status.error().message() == svc::kErrCannotAcceptControl &&
         std::chrono::steady_clock::now() - start < Timing().deadline) {
    std::this_thread::sleep_for(Timing().poll);
    status = s->Control(svc::kControlStop);
  }
  if (!status) return util::Errorf("could not send control=%d: %v", svc::kControlStop, status.error());
  start = std::chrono::steady_clock::now();
  uint32_t state = status->DwCurrentState;
  while (state != static_cast<uint32_t>(svc::State::Stopped)) {
    // A stop the program has taken (it reports stop pending until it is
    // reaped) is waited for past the deadline, up to kStopPendingLimit: the
    // agent's own stop bound, which leaves the logs agent its grace, ends
    // it. A program that has not taken it in the deadline fails the stop.
    const auto now = std::chrono::steady_clock::now();
    const bool ending = state == static_cast<uint32_t>(svc::State::StopPending);
    if (now - start >
        (ending ? std::max<std::chrono::milliseconds>(Timing().deadline, kStopPendingLimit) : Timing().deadline)) {
      return util::Errorf("timeout waiting for service to go to state=%d", static_cast<int>(svc::State::Stopped));
    }
    std::this_thread::sleep_for(Timing().poll);
    auto q = s->Query();
    if (!q) return util::Errorf("could not retrieve service status: %v", q.error());
    state = q->DwCurrentState;
  }
  return {};
}

util::Error stopService() { return StopService(kServiceName, true); }

util::Error restartService() {
  if (util::Error err = stopService()) return err;
  return StartService();
}

}  // namespace kelvane::agent::servicectl
