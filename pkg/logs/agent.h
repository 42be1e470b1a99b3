// The logs agent: the sources registry and the logs scheduler, the intake
// endpoints (HTTP or TCP), the status, the four pipelines with their
// senders and destinations, the inputs, and the auditor that records the
// delivered positions in "registry.json".
//
//   if (util::Error err = logs::Start(cfg, [] { return engine.get(); })) {
//     log::Errorf("Could not start logs-agent: %v", err);
//   }
//   logs::IsAgentRunning();
//   logs::Stop();       // within logs_config.stop_grace_period (+5 s when forced)
//
// At most one logs agent exists per process.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "pkg/logs/auditor/auditor.h"
#include "pkg/logs/client/destination.h"
#include "pkg/logs/config/endpoints.h"
#include "pkg/logs/config/sources.h"
#include "pkg/logs/diagnostic/receiver.h"
#include "pkg/logs/input/container/launcher.h"
#include "pkg/logs/pipeline/pipeline.h"
#include "pkg/logs/restart/restart.h"
#include "pkg/logs/service/services.h"
#include "pkg/logs/status/status.h"
#include "pkg/util/context.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"

namespace kelvane::config {
class Config;
}
namespace kelvane::autodiscovery {
class AutoConfig;
}

namespace kelvane::logs {

// The process-wide autodiscovery engine once it exists, else null.
using GetACFunc = std::function<autodiscovery::AutoConfig*()>;

// What the input launchers are built from.
struct InputDeps {
  const ::kelvane::config::Config* cfg = nullptr;
  std::shared_ptr<config::LogSources> sources;
  std::shared_ptr<service::Services> services;
  pipeline::Provider* provider = nullptr;
  std::shared_ptr<auditor::Registry> registry;
  // Keeps the pipelines alive for as long as an input may hand them lines.
  std::shared_ptr<pipeline::Provider> providerOwner;
};

// The inputs in their start order: file scanner, TCP/UDP listeners,
// journald, event-log channels, SNMP traps, containers. Only the launchers
// this build has are made.
std::vector<std::shared_ptr<restart::Restartable>> BuildInputs(const InputDeps& deps);
// The candidates of the container launcher, the first available one runs:
// Docker, then Kubernetes; Kubernetes first with
// `logs_config.k8s_container_use_file`.
std::vector<input::container::Launchable> ContainerLaunchables(const InputDeps& deps);

class Agent {
 public:
  Agent(const ::kelvane::config::Config& cfg, std::shared_ptr<config::LogSources> sources,
        std::shared_ptr<service::Services> services, std::shared_ptr<const config::ProcessingRules> rules,
        const config::Endpoints& endpoints);
  ~Agent();

  void Start();
  // Inputs together, then pipelines, auditor, destinations and the
  // diagnostic receiver, in that order, within the grace period.
  void Stop();

  // Where inputs put messages (tests feed the pipelines here).
  message::MessageChan* NextPipelineChan() { return provider_->NextPipelineChan(); }
  std::shared_ptr<diagnostic::BufferedMessageReceiver> DiagnosticReceiver() const { return diagnostic_; }

 private:
  const ::kelvane::config::Config& cfg_;
  std::shared_ptr<auditor::Auditor> auditor_;
  std::shared_ptr<client::DestinationsContext> destinationsCtx_;
  std::shared_ptr<pipeline::Provider> provider_;
  std::vector<std::shared_ptr<restart::Restartable>> inputs_;
  std::shared_ptr<diagnostic::BufferedMessageReceiver> diagnostic_;
  std::shared_ptr<void> health_;
};

// Starts the logs agent (a second call does nothing).
util::Error Start(::kelvane::config::Config& cfg, GetACFunc getAC);
// Stops it when it runs; logs "Stopping logs-agent" and "logs-agent stopped".
void Stop();
// The longest Stop takes with these settings: `logs_config.stop_grace_period`,
// the forced wait after it, and the stack dump of a forced close.
util::Duration StopTimeLimit(const ::kelvane::config::Config& cfg);
bool IsAgentRunning();
std::shared_ptr<diagnostic::BufferedMessageReceiver> GetMessageReceiver();
status::Status GetStatus();
// The running agent (tests).
Agent* CurrentAgent();

// The sender factory of the pipelines for these endpoints.
pipeline::SenderFactory SenderFactoryFor(const config::Endpoints& endpoints,
                                         std::shared_ptr<client::DestinationsContext> ctx);

// Waits until the autodiscovery engine has loaded and scheduled its
// configurations once, looking every 100 ms; past `timeout` it logs
// "BlockUntilAutoConfigRanOnce timeout after <timeout>" and returns. Also
// returns when `ctx` ends.
void BlockUntilAutoConfigRanOnce(const GetACFunc& getAC, util::Duration timeout,
                                 const util::Context& ctx = util::Background());

// Waits for a forced stop still running in the background (the end of the
// process calls it, so that no thread outlives the agent).
void JoinStops();

}  // namespace kelvane::logs
