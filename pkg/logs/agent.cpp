#include "pkg/logs/agent.h"

#include <filesystem>
#include <mutex>
#include <thread>

#include "pkg/autodiscovery/autoconfig.h"
#include "pkg/config/config.h"
#include "pkg/config/features.h"
#include "pkg/logs/agent_impl.h"
#include "pkg/logs/auditor/registry_impl.h"
#include "pkg/logs/client/http/destination.h"
#include "pkg/logs/client/tcp/destination.h"
#include "pkg/logs/config/logs_config.h"
#include "pkg/logs/input/container/launcher.h"
#include "pkg/logs/input/docker/launcher.h"
#include "pkg/logs/input/file/scanner.h"
#include "pkg/logs/input/journald/journald.h"
#include "pkg/logs/input/kubernetes/launcher.h"
#include "pkg/logs/input/listener/listener.h"
#include "pkg/logs/input/traps/traps.h"
#include "pkg/logs/input/windowsevent/windowsevent.h"
#include "pkg/logs/metrics/metrics.h"
#include "pkg/logs/scheduler/scheduler.h"
#include "pkg/logs/sender/dual_sender.h"
#include "pkg/logs/sender/strategy.h"
#include "pkg/logs/status/status.h"
#include "pkg/logs/tag/provider.h"
#include "pkg/metadata/inventories/inventories.h"
#include "pkg/snmp/traps/traps.h"
#include "pkg/status/health/health.h"
#include "pkg/util/agentutil/agentutil.h"
#include "pkg/util/chan.h"
#include "pkg/util/docker/docker.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "platform/eventlog/evt.h"

namespace kelvane::logs {

namespace {

constexpr int kNumberOfPipelines = 4;

// Start and Stop as a restartable member of a group.
class Component final : public restart::Restartable {
 public:
  Component(std::function<void()> start, std::function<void()> stop)
      : start_(std::move(start)), stop_(std::move(stop)) {}
  void Start() override {
    if (start_) start_();
  }
  void Stop() override {
    if (stop_) stop_();
  }

 private:
  std::function<void()> start_, stop_;
};

struct Process {
  std::mutex mu;
  std::unique_ptr<Agent> agent;
  std::atomic<int32_t> running{0};
  // Stops that outlived their forced wait; they hold what they stop and
  // are joined before the next start and at the end of the process.
  std::vector<std::thread> leftovers;
  // Adds the container collect-all source once autodiscovery ran; ends
  // with the agent's stop.
  std::thread collectAll;
  util::CancelFunc cancelCollectAll;
};

Process& P() {
  static Process p;
  return p;
}

// The endpoints: HTTP when the intake answers the probe, else as the
// settings decide.
std::expected<config::Endpoints, util::Error> buildEndpoints(::kelvane::config::Config& cfg) {
  bool connectivity = false;
  if (auto trial = config::BuildHTTPEndpoints(cfg, "logs", "agent-json", "agent")) {
    connectivity = client::http::CheckConnectivity(trial->Main);
  }
  return config::BuildEndpoints(cfg, connectivity, "logs", "agent-json", "agent");
}

}  // namespace

// A launcher held as a member of the agent's start and stop groups,
// together with what it refers to.
template <typename Launcher>
class Input final : public restart::Restartable {
 public:
  Input(const InputDeps& deps, std::unique_ptr<Launcher> launcher)
      : sources_(deps.sources), provider_(deps.providerOwner), registry_(deps.registry), launcher_(std::move(launcher)) {}
  void Start() override { launcher_->Start(); }
  void Stop() override { launcher_->Stop(); }

 private:
  std::shared_ptr<config::LogSources> sources_;
  std::shared_ptr<pipeline::Provider> provider_;
  std::shared_ptr<auditor::Registry> registry_;
  std::unique_ptr<Launcher> launcher_;
};

template <typename Launcher>
std::shared_ptr<restart::Restartable> MakeInput(const InputDeps& deps, std::unique_ptr<Launcher> launcher) {
  return std::make_shared<Input<Launcher>>(deps, std::move(launcher));
}

// The launcher runs the first candidate that is available, so a node's
// containers are collected once.
std::vector<input::container::Launchable> ContainerLaunchables(const InputDeps& deps) {
  const ::kelvane::config::Config& cfg = *deps.cfg;
  input::container::Launchable dockerL{
      [] {
        if (!::kelvane::config::IsFeaturePresent(::kelvane::config::kDocker)) return input::container::Availability{};
        if (!::kelvane::docker::GetDockerUtil()) {
          return input::container::Availability{false, &::kelvane::docker::GetDockerUtilRetrier()};
        }
        log::Info("Docker launcher is available");
        return input::container::Availability{true, nullptr};
      },
      [deps, &cfg]() -> std::unique_ptr<restart::Restartable> {
        input::docker::LauncherOptions o;
        o.cfg = &cfg;
        o.readTimeout = std::chrono::seconds(cfg.GetInt("logs_config.docker_client_read_timeout"));
        o.sources = deps.sources;
        o.services = deps.services;
        o.pipelineProvider = deps.provider;
        o.registry = deps.registry.get();
        o.tailFromFile = cfg.GetBool("logs_config.docker_container_use_file");
        o.forceTailingFromFile = cfg.GetBool("logs_config.docker_container_force_use_file");
        return input::docker::NewLauncher(std::move(o));
      }};
  input::container::Launchable kubeL{
      [] { return input::kubernetes::IsAvailable(); },
      [deps, &cfg]() -> std::unique_ptr<restart::Restartable> {
        auto k = input::kubernetes::NewLauncher(deps.sources, deps.services,
                                                cfg.GetBool("logs_config.container_collect_all"));
        if (!k) return nullptr;
        return std::make_unique<Input<input::kubernetes::Launcher>>(deps, std::move(k));
      }};
  if (cfg.GetBool("logs_config.k8s_container_use_file")) return {kubeL, dockerL};
  return {dockerL, kubeL};
}

std::vector<std::shared_ptr<restart::Restartable>> BuildInputs(const InputDeps& deps) {
  std::vector<std::shared_ptr<restart::Restartable>> inputs;
  const ::kelvane::config::Config& cfg = *deps.cfg;

  input::file::ScannerOptions fileOpts = input::file::ScannerOptionsFromConfig(cfg);
  fileOpts.globalWarnings = status::GlobalWarnings().get();
  // A container's file (Docker json-file, pod logs) gets the container's tags.
  fileOpts.tagProvider = [&cfg](const input::file::File& f) {
    if (f.Source && f.Source->Config && !f.Source->Config->Identifier.empty()) {
      return tag::NewProvider(cfg, "container_id://" + f.Source->Config->Identifier);
    }
    return tag::NewLocalProvider(cfg, {});
  };
  inputs.push_back(MakeInput(deps, std::make_unique<input::file::Scanner>(*deps.sources, *deps.provider,
                                                                           *deps.registry, std::move(fileOpts))));
  inputs.push_back(MakeInput(deps, std::make_unique<input::listener::Launcher>(
                                       *deps.sources, *deps.provider, input::listener::OptionsFromConfig(cfg))));
  inputs.push_back(MakeInput(deps, std::make_unique<input::journald::Launcher>()));
  // Event-log channels live in the journal (the system's or a namespace).
  ::kelvane::platform::eventlog::SetJournalNamespace(cfg.GetString("logs_config.eventlog_journal_namespace"));
  inputs.push_back(MakeInput(deps, std::make_unique<input::windowsevent::Launcher>(*deps.sources, *deps.provider,
                                                                                  deps.registry.get())));
  // SNMP traps, read from the traps server's queue while it runs.
  if (::kelvane::snmp::traps::IsEnabled(cfg)) {
    inputs.push_back(MakeInput(deps, std::make_unique<input::traps::Launcher>(
                                         *deps.sources, *deps.provider,
                                         [] { return ::kelvane::snmp::traps::GetPacketsChannel(); })));
  }
  if (::kelvane::config::IsFeaturePresent(::kelvane::config::kDocker) ||
      ::kelvane::config::IsFeaturePresent(::kelvane::config::kKubernetes)) {
    inputs.push_back(MakeInput(deps, std::make_unique<input::container::Launcher>(ContainerLaunchables(deps))));
  }
  return inputs;
}

// The destinations of one endpoint as a pipeline's main endpoint, with the
// given additional endpoints as best-effort extras.
client::Destinations DestinationsFor(const config::Endpoints& endpoints, const config::Endpoint& main,
                                     const std::vector<config::Endpoint>& additionals,
                                     const std::shared_ptr<client::DestinationsContext>& ctx) {
  auto make = [&](const config::Endpoint& e) -> std::shared_ptr<client::Destination> {
    if (endpoints.UseHTTP) {
      return std::make_shared<client::http::Destination>(e, "application/json", ctx, endpoints.BatchMaxConcurrentSend);
    }
    return std::make_shared<client::tcp::Destination>(e, endpoints.UseProto, ctx);
  };
  client::Destinations dests;
  dests.Main = make(main);
  for (const auto& a : additionals) dests.Additionals.push_back(make(a));
  return dests;
}

std::unique_ptr<sender::Strategy> StrategyFor(const config::Endpoints& endpoints, int id) {
  if (!endpoints.UseHTTP) return sender::NewStreamStrategy();
  return sender::NewBatchStrategy(sender::ArraySerializer(), endpoints.BatchWait, endpoints.BatchMaxConcurrentSend,
                                  endpoints.BatchMaxSize, endpoints.BatchMaxContentSize, "logs", id);
}

pipeline::SenderFactory SenderFactoryFor(const config::Endpoints& endpoints,
                                         std::shared_ptr<client::DestinationsContext> ctx) {
  return [endpoints, ctx](message::MessageChan& in, message::MessageChan& out,
                          int id) -> std::unique_ptr<sender::Sender> {
    client::Destinations mainDests =
        DestinationsFor(endpoints, endpoints.Main, endpoints.GetUnReliableAdditionals(), ctx);
    const auto reliable = endpoints.GetReliableAdditionals();
    if (reliable.empty()) {
      return std::make_unique<sender::SingleSender>(in, out, std::move(mainDests), StrategyFor(endpoints, id),
                                                    endpoints.Main.Host);
    }
    // A reliable endpoint gets a sender of its own, so that a failing side
    // does not hold the other back.
    log::Info(
        "Found an additional reliable endpoint. Only the first additional endpoint marked as reliable will be used at "
        "this time.");
    return std::make_unique<sender::DualSender>(
        in, out, sender::DualSender::Side{std::move(mainDests), StrategyFor(endpoints, id), endpoints.Main.Host},
        sender::DualSender::Side{DestinationsFor(endpoints, reliable.front(), {}, ctx), StrategyFor(endpoints, id),
                                 reliable.front().Host});
  };
}

Agent::Agent(const ::kelvane::config::Config& cfg, std::shared_ptr<config::LogSources> sources,
             std::shared_ptr<service::Services> services, std::shared_ptr<const config::ProcessingRules> rules,
             const config::Endpoints& endpoints)
    : cfg_(cfg) {
  auto handle = std::make_shared<health::Handle>(health::RegisterLiveness("logs-agent"));
  health_ = handle;
  auditor_ = auditor::New(cfg.GetString("logs_config.run_path"), "registry.json",
                          std::chrono::hours(cfg.GetInt("logs_config.auditor_ttl")), *handle);
  destinationsCtx_ = std::make_shared<client::DestinationsContext>();
  diagnostic_ = std::make_shared<diagnostic::BufferedMessageReceiver>();
  pipeline::Options opts;
  opts.UseHTTP = endpoints.UseHTTP;
  opts.UseProto = endpoints.UseProto;
  opts.MakeSender = SenderFactoryFor(endpoints, destinationsCtx_);
  provider_ = pipeline::NewProvider(kNumberOfPipelines, auditor_, diagnostic_, std::move(rules), std::move(opts));
  inputs_ = BuildInputs(InputDeps{&cfg, std::move(sources), std::move(services), provider_.get(), auditor_, provider_});
}

Agent::~Agent() {
  if (auto h = std::static_pointer_cast<health::Handle>(health_)) (void)health::Deregister(*h);
}

void Agent::Start() {
  auto starter = restart::NewStarter();
  starter->Add({std::make_shared<Component>([c = destinationsCtx_] { c->Start(); }, nullptr),
                std::make_shared<Component>([a = auditor_] { a->Start(); }, nullptr),
                std::make_shared<Component>([p = provider_] { p->Start(); }, nullptr),
                std::make_shared<Component>([d = diagnostic_] { d->Start(); }, nullptr)});
  for (auto& in : inputs_) starter->Add({in});
  starter->Start();
}

void Agent::Stop() {
  std::vector<std::shared_ptr<restart::Stoppable>> inputs(inputs_.begin(), inputs_.end());
  auto stopper = restart::NewSerialStopper({restart::NewParallelStopper(std::move(inputs)),
                                            std::make_shared<Component>(nullptr, [p = provider_] { p->Stop(); }),
                                            std::make_shared<Component>(nullptr, [a = auditor_] { a->Stop(); }),
                                            std::make_shared<Component>(nullptr, [c = destinationsCtx_] { c->Stop(); }),
                                            std::make_shared<Component>(nullptr, [d = diagnostic_] { d->Stop(); })});
  StopWithin([stopper] { stopper->Stop(); }, [this] { destinationsCtx_->Stop(); },
             {.grace = std::chrono::seconds(cfg_.GetInt("logs_config.stop_grace_period"))}, cfg_);
}

bool StopWithin(std::function<void()> stop, const std::function<void()>& force, const StopBounds& bounds,
                const ::kelvane::config::Config& cfg) {
  auto done = std::make_shared<util::Chan<util::Signal>>(0);
  std::thread task = util::StartThread("logs-stop", [stop = std::move(stop), done] {
    stop();
    done->Close();
  });
  bool finished = false;
  util::Select().Recv(*done, [&] { finished = true; }).Timeout(bounds.grace, [] {}).Wait();
  if (!finished) {
    log::Info("Timed out when stopping logs-agent, forcing it to stop now");
    // Ends in-flight sends and back-off waits so that the senders can finish.
    force();
    util::Select().Recv(*done, [&] { finished = true; }).Timeout(bounds.forcedWait, [] {}).Wait();
  }
  if (finished) {
    task.join();
    return true;
  }
  log::Warn("Force close of the Logs Agent, dumping the stacks of all threads.");
  auto stacks = agentutil::GetGoRoutinesDump(cfg);
  if (stacks) {
    log::Warn(*stacks);
  } else {
    (void)log::Warnf("Could not get the stacks of all threads: %v", stacks.error());
    // What came before a cut connection is still worth having.
    if (const auto* cut = util::As<agentutil::PartialBodyError>(stacks.error()); cut && !cut->body().empty()) {
      log::Warn(cut->body());
    }
  }
  // The stop goes on in the background; it is joined before the next
  // start and at the end of the process, so no thread outlives the agent.
  std::lock_guard l(P().mu);
  P().leftovers.push_back(std::move(task));
  return false;
}

void JoinStops() {
  std::vector<std::thread> left;
  {
    std::lock_guard l(P().mu);
    left.swap(P().leftovers);
  }
  for (auto& t : left) t.join();
}

void BlockUntilAutoConfigRanOnce(const GetACFunc& getAC, util::Duration timeout, const util::Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    bool ended = false;
    util::Select().Recv(ctx.Done(), [&] { ended = true; }).Timeout(std::chrono::milliseconds(100), [] {}).Wait();
    if (ended) return;
    if (autodiscovery::AutoConfig* ac = getAC ? getAC() : nullptr; ac != nullptr && ac->HasRunOnce()) return;
    if (std::chrono::steady_clock::now() - start > timeout) {
      log::Errorf("BlockUntilAutoConfigRanOnce timeout after %v", timeout);
      return;
    }
  }
}

namespace {

// The collect-all source waits for autodiscovery on a task of its own, so
// that the start does not.
void addCollectAllSource(const ::kelvane::config::Config& cfg, GetACFunc getAC,
                         std::shared_ptr<config::LogSources> sources, std::shared_ptr<config::LogSource> src) {
  const util::Duration timeout = std::chrono::milliseconds(cfg.GetInt("ac_load_timeout"));
  auto [ctx, cancel] = util::WithCancel(util::Background());
  std::lock_guard l(P().mu);
  P().cancelCollectAll = cancel;
  P().collectAll = util::StartThread("logs-collect-all", [getAC = std::move(getAC), timeout, ctx, sources, src] {
    BlockUntilAutoConfigRanOnce(getAC, timeout, ctx);
    if (ctx.Done().Closed()) return;
    log::Debug("Adding ContainerCollectAll source to the Logs Agent");
    sources->AddSource(src);
  });
}

void stopCollectAll() {
  std::thread task;
  {
    std::lock_guard l(P().mu);
    if (P().cancelCollectAll) P().cancelCollectAll();
    P().cancelCollectAll = nullptr;
    task = std::move(P().collectAll);
  }
  if (task.joinable()) task.join();
}

}  // namespace

util::Error Start(::kelvane::config::Config& cfg, GetACFunc getAC) {
  if (IsAgentRunning()) return {};
  JoinStops();
  (void)metrics::Get();  // publishes the "logs-agent" map
  auto sources = std::make_shared<config::LogSources>();
  auto services = std::make_shared<service::Services>();
  scheduler::CreateScheduler(sources, services);

  auto endpoints = buildEndpoints(cfg);
  if (!endpoints) {
    const std::string text = util::Sprintf("Invalid endpoints: %v", endpoints.error());
    status::AddGlobalError("invalid_endpoints", text);
    return util::Error(text);
  }
  const status::Transport transport{endpoints->UseHTTP ? status::kTransportHTTP : status::kTransportTCP};
  status::SetActiveTransport(transport);
  inventories::SetAgentMetadata("logs_transport", transport);
  status::Init(&P().running, *endpoints, sources, metrics::Get().LogsExpvars);

  auto rules = config::GlobalProcessingRules(cfg);
  if (!rules) {
    const std::string text = util::Sprintf("Invalid processing rules: %v", rules.error());
    status::AddGlobalError("invalid_global_processing_rules", text);
    return util::Error(text);
  }
  log::Info("Starting logs-agent...");
  auto agent = std::make_unique<Agent>(cfg, sources, services, *rules, *endpoints);
  agent->Start();
  {
    std::lock_guard l(P().mu);
    P().agent = std::move(agent);
  }
  P().running.store(1);
  log::Info("logs-agent started");
  if (auto src = config::SNMPTrapsSource(cfg, ::kelvane::snmp::traps::IsRunning())) sources->AddSource(src);
  if (auto src = config::ContainerCollectAllSource(cfg)) addCollectAllSource(cfg, std::move(getAC), sources, src);
  return {};
}

util::Duration StopTimeLimit(const ::kelvane::config::Config& cfg) {
  // The dump's exchange has 2 s; the rest is for writing it to the log.
  constexpr util::Duration kStackDumpTime = std::chrono::seconds(3);
  const int64_t grace = std::max<int64_t>(cfg.GetInt("logs_config.stop_grace_period"), 0);
  return std::chrono::seconds(grace) + StopBounds{}.forcedWait + kStackDumpTime;
}

void Stop() {
  log::Info("Stopping logs-agent");
  if (IsAgentRunning()) {
    stopCollectAll();
    std::unique_ptr<Agent> agent;
    {
      std::lock_guard l(P().mu);
      agent = std::move(P().agent);
    }
    if (agent) agent->Stop();
    scheduler::ClearScheduler();
    status::Clear();
    P().running.store(0);
  }
  log::Info("logs-agent stopped");
}

bool IsAgentRunning() { return status::IsRunning(); }

std::shared_ptr<diagnostic::BufferedMessageReceiver> GetMessageReceiver() {
  std::lock_guard l(P().mu);
  return P().agent ? P().agent->DiagnosticReceiver() : nullptr;
}

status::Status GetStatus() { return status::Get(); }

Agent* CurrentAgent() {
  std::lock_guard l(P().mu);
  return P().agent.get();
}

}  // namespace kelvane::logs
