#include "cmd/agent/app/start.h"
#include "cmd/agent/app/flare_command.h"
#include "cmd/agent/app/kubernetes_components.h"
#include "cmd/agent/app/start_impl.h"
#include "cmd/agent/gui/gui.h"
#include "pkg/flare/flare.h"
#include "pkg/util/exit_now.h"
#include "pkg/util/kubernetes/apiserver/leaderelection/leaderelection.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/agent/app/api_routes.h"
#include "cmd/agent/app/debug_pages.h"
#include "cmd/agent/app/metadata_setup.h"
#include "cmd/agent/app/remote_config.h"
#include "cmd/agent/app/services.h"
#include "cmd/agent/app/settings.h"
#include "cmd/agent/app/stream_logs.h"
#include "cmd/agent/common/common.h"
#include "cmd/agent/common/components.h"
#include "cmd/deepsense/config/config.h"
#include "cmd/manager/autoexit.h"
#include "pkg/aggregator/aggregator.h"
#include "pkg/api/healthprobe/healthprobe.h"
#include "pkg/autodiscovery/autoconfig.h"
#include "pkg/autodiscovery/listeners/kubelet.h"
#include "pkg/autodiscovery/listeners/service.h"
#include "pkg/autodiscovery/providers/container.h"
#include "pkg/autodiscovery/providers/file.h"
#include "pkg/autodiscovery/providers/kubernetes.h"
#include "pkg/autodiscovery/providers/kvstore/kvstore.h"
#include "pkg/autodiscovery/scheduler/scheduler.h"
#include "pkg/batcher/batcher.h"
#include "pkg/beanpoll/beanpoll.h"
#include "pkg/collector/check/handler/handler.h"
#include "pkg/collector/check/state/state.h"
#include "pkg/collector/check_scheduler.h"
#include "pkg/collector/collector.h"
#include "pkg/collector/corechecks/checkbase.h"
#include "pkg/collector/corechecks/embed/jmx/jmx.h"
#include "pkg/collector/python/python.h"
#include "pkg/collector/transactional/transactionbatcher/transactionbatcher.h"
#include "pkg/collector/transactional/transactionforwarder/transactionforwarder.h"
#include "pkg/collector/transactional/transactionmanager/transactionmanager.h"
#include "pkg/config/derived.h"
#include "pkg/config/endpoints.h"
#include "pkg/config/features.h"
#include "pkg/config/keys.h"
#include "pkg/config/setup_logger.h"
#include "pkg/epforwarder/passthrough/forwarder.h"
#include "pkg/expvar/expvar.h"
#include "pkg/forwarder/default_forwarder.h"
#include "pkg/logs/agent.h"
#include "pkg/logs/config/logs_config.h"
#include "pkg/logs/metrics/metrics.h"
#include "pkg/logs/scheduler/scheduler.h"
#include "pkg/logs/tag/provider.h"
#include "pkg/metadata/host/host.h"
#include "pkg/metadata/inventory.h"
#include "pkg/metrics/metric_sample.h"
#include "pkg/orchestrator/config/config.h"
#include "pkg/otlp/pipeline.h"
#include "pkg/pidfile/pidfile.h"
#include "pkg/runtime/runtime.h"
#include "pkg/serializer/serializer.h"
#include "pkg/snmp/traps/traps.h"
#include "pkg/status/configcheck.h"
#include "pkg/status/health/health.h"
#include "pkg/status/status.h"
#include "pkg/tagger/local/tagger.h"
#include "pkg/tagger/tagger.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/agentutil/agentutil.h"
#include "pkg/util/cloudproviders/cloudproviders.h"
#include "pkg/util/context.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/http/http.h"
#include "pkg/util/httpserver/httpserver.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/kubernetes/kubelet/register/register.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/pprof/uploader.h"
#include "pkg/util/profiling/profiling.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "pkg/version/version.h"
#include "pkg/workloadmeta/store.h"
#include "pkg/zepstatsd/server.h"
#include "pkg/zepstatsd/server_impl.h"
#include "pkg/zepstatsd/stats_command.h"
#include "platform/service/service.h"

namespace kelvane::agent::app {
namespace {

// Process-wide singletons of the start; each is absent until its step ran.
struct Agent {
  std::optional<util::Context> ctx;
  util::CancelFunc cancel;
  std::string hostname;
  std::unique_ptr<httpserver::Server> expvarServer;
  std::thread dependentServices;
  // The cloud provider detection, run once in the background.
  std::thread cloudDetection;
  std::unique_ptr<forwarder::DefaultForwarder> forwarder;
  // The orchestrator explorer's forwarder, on a cluster-check runner only.
  std::unique_ptr<forwarder::DefaultForwarder> orchestratorForwarder;
  std::unique_ptr<epforwarder::EventPlatformForwarder> eventPlatformForwarder;
  std::unique_ptr<serializer::Serializer> serializer;
  aggregator::BufferedAggregator* aggregator = nullptr;
  std::unique_ptr<zepstatsd::Server> statsd;
  // The OTLP pipeline, when `experimental.otlp` configures it.
  std::unique_ptr<otlp::Pipeline> otlpPipeline;
  // The check state storage and the check manager were created, and with
  // them (when `transactional`) the transactional road.
  bool check_handling = false;
  bool transactional = false;
  // The pid file is removed at stop only when this process wrote it: a
  // start refused because another agent holds the file leaves it alone.
  std::string pidfileWritten;
};
Agent& A() {
  static Agent a;
  return a;
}

struct StartProgressState {
  util::Mutex mu;
  std::string step GUARDED_BY(mu) = "starting";
};
StartProgressState& StartProgress() {
  static StartProgressState p;
  return p;
}

// What the stop still does once the logs agent has stopped.
constexpr util::Duration kAfterLogsRoom = std::chrono::seconds(1);

std::string DefaultAgentLogFile() { return common::DefaultLogFile(); }

std::string DefaultJMXLogFile() {
  const std::string agent_log = common::DefaultLogFile();
  const size_t slash = agent_log.rfind('/');
  return (slash == std::string::npos ? std::string(".") : agent_log.substr(0, slash)) + "/beanpoll.log";
}

// The expvar server on 127.0.0.1:`expvar_port`; a port that cannot be
// bound is logged by the server ("Error creating expvar server on port
// ...") and the start goes on without it.
void StartExpvarServer(config::Config& cfg) {
  httpserver::DefaultHandlers().Handle("/debug/vars", [](const httpserver::Request&) {
    return httpserver::Response{200, "application/json; charset=utf-8", expvar::Default().JSON()};
  });
  RegisterDebugPages(httpserver::DefaultHandlers());
  auto srv = httpserver::Start(
      {
          .name = "expvar server",
          .host = "127.0.0.1",
          .port = cfg.GetString("expvar_port"),
          .threadName = "expvar-http",
          .slowThreadName = "expvar-slow",
          .readTimeout = std::chrono::seconds(5),
          .maxConnections = 64,
          .maxRequestHeader = 16 * 1024,
          .listenBacklog = 1024,
      },
      httpserver::DefaultHandlers());
  if (srv) A().expvarServer = std::move(*srv);
}

// What the checks' handlers need, before any check configuration is
// loaded: the check state storage, then, with check transactionality on,
// the transactional forwarder, the transactional batcher, the check manager
// and the transaction manager in this order; otherwise the check manager
// alone.
void StartCheckHandling(config::Config& cfg) {
  Agent& a = A();
  namespace transactional = collector::transactional;
  collector::check::state::InitCheckStateManager();
  a.transactional = cfg.GetBool("check_transactionality_enabled");
  if (a.transactional) {
    transactional::transactionforwarder::InitTransactionalForwarder();
    transactional::transactionbatcher::InitTransactionalBatcher(a.hostname, "agent", config::GetMaxCapacity(cfg));
    collector::check::handler::InitCheckManager();
    auto [bufferSize, timeout, eviction, tick] = config::GetTxManagerConfig(cfg);
    transactional::transactionmanager::InitTransactionManager(bufferSize, tick, timeout, eviction);
  } else {
    collector::check::handler::InitCheckManager();
  }
  a.check_handling = true;
}

// The check state cache is emptied and the check manager lets go of (and
// stops) every handler; then, with transactionality on, the transactional
// batcher, the transactional forwarder and the transaction manager stop in
// this order. The topology batcher is never stopped.
void StopCheckHandling() {
  Agent& a = A();
  if (!a.check_handling) return;
  a.check_handling = false;
  namespace transactional = collector::transactional;
  if (auto states = collector::check::state::GetCheckStateManager()) states->Clear();
  collector::check::handler::GetCheckManager()->Stop();
  if (!a.transactional) return;
  if (auto b = transactional::transactionbatcher::GetTransactionalBatcher()) b->Stop();
  if (auto f = transactional::transactionforwarder::GetTransactionalForwarder()) f->Stop();
  if (auto tm = transactional::transactionmanager::GetTransactionManager()) tm->Stop();
}

// ---- Component loading: collector, check scheduler, autodiscovery --------
//
// LoadComponents builds the collector, the check scheduler with the
// catalog's loaders (the core loader always among them), the meta scheduler
// with "check", and the autodiscovery engine with the file provider, the
// catalog's providers and the listeners. StartCollection then loads and
// schedules everything once (LoadAndRun); StopAgent stops the engine, which
// stops the schedulers and with them the collector.

// The check scheduler as a consumer of the meta scheduler.
class CheckSchedulerConsumer final : public scheduler::Scheduler {
 public:
  explicit CheckSchedulerConsumer(collector::CheckSchedulerPtr cs) : cs_(std::move(cs)) {}
  void Schedule(const std::vector<integration::Config>& configs) override { cs_->Schedule(configs); }
  void Unschedule(const std::vector<integration::Config>& configs) override { cs_->Unschedule(configs); }
  void Stop() override { cs_->Stop(); }

 private:
  collector::CheckSchedulerPtr cs_;
};

struct CheckComponents {
  collector::CollectorPtr collector;
  std::unique_ptr<CheckSchedulerConsumer> checks;
  std::shared_ptr<logs::scheduler::Scheduler> logsScheduler;  // registered while the logs agent runs
  std::unique_ptr<scheduler::MetaScheduler> meta;
  std::unique_ptr<autodiscovery::AutoConfig> engine;
};
CheckComponents& Checks() {
  static CheckComponents c;
  return c;
}

// The file provider first (not polled), then every configured provider the
// catalog knows, with its polling flag and interval. Returns the names.
std::vector<std::string> AddConfigProviders(config::Config& cfg, autodiscovery::AutoConfig& engine,
                                            const std::vector<std::string>& paths,
                                            const common::DiscoveredComponents& from_config,
                                            const common::DiscoveredComponents& from_env) {
  std::vector<std::string> names{"file"};
  engine.AddConfigProvider(
      std::make_shared<providers::FileConfigProvider>(paths, cfg.GetStringSlice("ignore_autoconf")), false,
      util::Duration::zero(), true);
  auto ps = common::BuildConfigProviders(cfg, from_config, from_env);
  if (!ps) {
    log::Errorf("Error while reading 'config_providers' settings: %v", ps.error());
    return names;
  }
  for (const auto& p : *ps) {
    names.push_back(p.Name);
    const providers::CatalogEntry* entry = providers::LookupProvider(p.Name);
    if (entry == nullptr) {
      log::Errorf("Unable to find this provider in the catalog: %v", p.Name);
      continue;
    }
    auto provider = entry->factory(p);
    if (!provider) {
      log::Errorf("Error while adding config provider %v: %v", p.Name, provider.error());
      continue;
    }
    const util::Duration interval = common::GetPollInterval(cfg, p);
    if (p.Polling) {
      log::Infof("Registering %s config provider polled every %s", p.Name, util::FormatDuration(interval));
    } else {
      log::Infof("Registering %s config provider", p.Name);
    }
    engine.AddConfigProvider(*provider, p.Polling, interval, entry->trusted);
  }
  return names;
}

// Returns the names.
std::vector<std::string> AddListeners(config::Config& cfg, autodiscovery::AutoConfig& engine,
                                      const common::DiscoveredComponents& from_config,
                                      const common::DiscoveredComponents& from_env) {
  listeners::RegisterBuiltinListeners();
  std::vector<std::string> names;
  auto ls = common::BuildListeners(cfg, from_config, from_env);
  if (!ls) {
    log::Errorf("Error while reading 'listeners' settings: %v", ls.error());
    return names;
  }
  for (const auto& l : *ls) names.push_back(l.Name);
  engine.AddListeners(names);
  return names;
}

std::unique_ptr<autodiscovery::AutoConfig> SetupAutoDiscovery(config::Config& cfg, const std::string& confd_path,
                                                              scheduler::MetaScheduler& meta) {
  autodiscovery::AutoConfigOptions options;
  options.secretBackendSkipChecks = cfg.GetBool("secret_backend_skip_checks");
  // The services' tags, so that a changed tag (a renamed container)
  // reschedules its configurations.
  options.tagger = [](const std::string& entity) -> std::expected<listeners::ServiceTags, util::Error> {
    auto t = tagger::TagWithHash(entity, tagger::ChecksCardinality());
    if (!t) return std::unexpected(t.error());
    return listeners::ServiceTags{std::move(t->first), std::move(t->second)};
  };
  const int64_t poll = cfg.GetInt("ad_config_poll_interval");
  if (poll > 0) options.fallbackPollInterval = std::chrono::seconds(poll);
  auto engine = autodiscovery::NewAutoConfig(&meta, std::move(options));
  const common::DiscoveredComponents from_config = common::DiscoverComponentsFromConfig(cfg);
  common::DiscoveredComponents from_env;
  if (config::IsAutoconfigEnabled(cfg) && !config::IsCLCRunner(cfg)) {
    from_env = common::DiscoverComponentsFromEnv(
        [](std::string_view feature) { return config::IsFeaturePresent(feature); });
  }
  const std::vector<std::string> paths{confd_path, common::GetDistPath() + "/conf.d", ""};
  auto providerNames = AddConfigProviders(cfg, *engine, paths, from_config, from_env);
  auto listenerNames = AddListeners(cfg, *engine, from_config, from_env);
  log::Debugf("check configuration folders: %v; providers: %v; listeners: %v", paths, providerNames, listenerNames);
  return engine;
}

// The workload metadata store, then the tagger over it; statsd samples,
// events and service checks that name their origin get its tags from then on.
void StartWorkloadAndTagger(config::Config& cfg) {
  Agent& a = A();
  workloadmeta::GetGlobalStore().Start(a.ctx ? *a.ctx : util::Background());
  tagger::SetDefaultTagger(tagger::local::NewTagger(tagger::collectors::DefaultCatalog()));
  if (util::Error err = tagger::Init(cfg)) log::Errorf("failed to start the tagger: %s", err);
  metrics::SetEnrichTagsFunc(&tagger::EnrichTags, &tagger::NeedsEnrichment);
}

void StopWorkloadAndTagger() {
  metrics::SetEnrichTagsFunc(nullptr);
  tagger::Stop();
  workloadmeta::GetGlobalStore().Stop();
}

void LoadComponents(config::Config& cfg, const std::string& confd_path) {
  kubelet::RegisterKubeletComponents();
  RegisterKubernetesComponents();
  providers::RegisterKubernetesProviders();
  listeners::RegisterKubeletListener();
  providers::RegisterContainerProvider();
  providers::RegisterKVStoreProviders();
  StartWorkloadAndTagger(cfg);
  // Python checks: the collector starts the scripting runtime with the
  // check folders when it is created and destroys it when it stops.
  collector::SetScriptingRuntimeHooks(collector::python::ScriptingRuntimeHooks());
  collector::python::RegisterLoader();
  // JMX instances: the loader, and where the Java fetcher finds its jar and
  // the statsd intake's Unix socket.
  collector::corechecks::embed::jmx::RegisterLoader();
  beanpoll::SetDistPathFunc(common::GetDistPath);
  beanpoll::SetStatsdUDSRunningFunc([] {
    auto* s = dynamic_cast<const zepstatsd::ServerImpl*>(A().statsd.get());
    return s != nullptr && s->UdsListenerRunning();
  });
  CheckComponents& c = Checks();
  c.collector = collector::NewCollector(common::GetPythonPaths(cfg));
  // Built-in checks are always loadable: linking their catalog registers
  // the core loader with the loader catalog.
  (void)collector::corechecks::GetRegisteredFactoryKeys();
  c.checks = std::make_unique<CheckSchedulerConsumer>(collector::InitCheckScheduler(c.collector));
  c.meta = std::make_unique<scheduler::MetaScheduler>();
  c.meta->Register("check", c.checks.get());
  // The logs scheduler only while the logs agent runs.
  if (logs::IsAgentRunning()) {
    c.logsScheduler = logs::scheduler::GetScheduler();
    if (c.logsScheduler) c.meta->Register("logs", c.logsScheduler.get());
  }
  c.engine = SetupAutoDiscovery(cfg, confd_path, *c.meta);
  StartCheckHandling(cfg);
}

// Loads every configuration once and starts scheduling them.
void RunAutoDiscovery() {
  if (!Checks().engine) return;
  Checks().engine->LoadAndRun();
  // The configuration check route answers from here on.
  status::SetConfigCheckSource([engine = Checks().engine.get()] {
    // The providers' errors by object ("namespace/name" for pods) beside
    // the configuration files' errors.
    auto errors = autodiscovery::GetConfigErrors();
    for (const auto& [provider, byObject] : engine->GetAutodiscoveryErrors()) {
      for (const auto& [object, messages] : byObject) {
        std::string& text = errors[object];
        for (const auto& m : messages) text += (text.empty() ? "" : "; ") + m;
      }
    }
    return status::ConfigCheckAnswer(engine->LoadedConfigs(), engine->GetUnresolvedTemplates(), std::move(errors),
                                     autodiscovery::GetResolveWarnings());
  });
  // The status record's "adConfigErrors": provider -> object -> messages.
  status::UpdateSources([engine = Checks().engine.get()](status::Sources& s) {
    s.adConfigErrors = [engine] {
      std::string out;
      util::JsonWriter w(out);
      w.BeginObject();
      for (const auto& [provider, byObject] : engine->GetAutodiscoveryErrors()) {
        w.Key(provider).BeginObject();
        for (const auto& [object, messages] : byObject) {
          w.Key(object).BeginObject();
          for (const auto& m : messages) w.Key(m).BeginObject().EndObject();
          w.EndObject();
        }
        w.EndObject();
      }
      w.EndObject();
      return w.Finish() ? std::string("{}") : out;
    };
  });
}

// Stops the engine: its tasks, the schedulers (and so the collector) and
// the listeners.
void StopAutoDiscovery() {
  status::SetConfigCheckSource(nullptr);
  status::UpdateSources([](status::Sources& s) { s.adConfigErrors = nullptr; });
  // The engine's tasks may be loading a check that waits for the start of
  // the interpreter (seconds on a loaded machine): that wait ends now, so
  // that the engine's stop does not wait for the interpreter.
  collector::python::AbandonInterpreterStart();
  if (Checks().engine) Checks().engine->Stop();
}

// ---- end of component loading ---------------------------------------------

// The context the components run under; StopAgent cancels it.
void CreateGlobalContext() {
  Agent& a = A();
  auto [ctx, cancel] = util::WithCancel(util::Background());
  a.ctx = ctx;
  a.cancel = cancel;
}

// The core and JMX loggers, writing to the configured log files (the
// defaults beside the agent's, none when file logging is disabled). The
// JMX logger is set up only after the core one was.
util::Error SetupLoggers(config::Config& cfg) {
  const std::string syslog_uri = config::GetSyslogURI(cfg);
  std::string log_file = cfg.GetString("log_file");
  if (log_file.empty()) log_file = DefaultAgentLogFile();
  std::string jmx_log_file = cfg.GetString("jmx_log_file");
  if (jmx_log_file.empty()) jmx_log_file = DefaultJMXLogFile();
  if (cfg.GetBool("disable_file_logging")) {
    log_file.clear();
    jmx_log_file.clear();
  }
  util::Error log_err =
      config::SetupLogger(cfg, std::string(config::kCoreLoggerName), cfg.GetString("log_level"), log_file, syslog_uri,
                          cfg.GetBool("syslog_rfc"), cfg.GetBool("log_to_console"), cfg.GetBool("log_format_json"));
  if (!log_err) {
    util::Error jmx_err = config::SetupJMXLogger(cfg, std::string(config::kJMXLoggerName), cfg.GetString("log_level"),
                                                 jmx_log_file, config::GetSyslogURI(cfg), cfg.GetBool("syslog_rfc"),
                                                 cfg.GetBool("log_to_console"), cfg.GetBool("log_format_json"));
    // Not fatal: the Java fetcher's lines then go to the main log.
    if (jmx_err) log::Errorf("Error while setting up the JMX logger: %v", jmx_err);
  }
  return log_err;
}

// The configuration, then the loggers it describes. Either failing stops
// the start; a configuration error is reported once the loggers are set
// up, so that it reaches the log.
util::Error SetupConfigAndLogging(config::Config& cfg) {
  util::Error cfg_err = common::SetupConfig(Globals().confFilePath);
  util::Error log_err = SetupLoggers(cfg);
  if (cfg_err) {
    log::Errorf("Failed to setup config %v", cfg_err);
    return util::Errorf("unable to set up global agent configuration: %v", cfg_err);
  }
  if (log_err) return util::Errorf("Error while setting up logging, exiting: %v", log_err);
  return {};
}

// The run folder (version history, check states, retry files) is made on
// first start, readable by the agent's user only; an existing one is left
// as it is. A failure is logged: the writers report their own errors.
void MakeRunFolder(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return;
  std::filesystem::create_directories(path, ec);
  if (!ec) std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
  if (ec) log::Warnf("Cannot create the run folder %s: %s", path, ec.message());
}

// Core dumps, the runtime settings and the run folder; a failure is logged
// and the start goes on.
void SetupProcess(config::Config& cfg) {
  if (util::Error err = agentutil::SetupCoreDump(cfg)) {
    log::Warnf("Can't setup core dumps: %v, core dumps might not be available after a crash", err);
  }
  // The continuous profiler that internal_profiling starts.
  profiling::SetProfilerClient(
      pprof::NewUploader([&cfg] { return cfg.GetString("api_key"); }, http::CreateHTTPTransport(cfg)));
  if (util::Error err = initRuntimeSettings(cfg, [] { return A().statsd.get(); })) {
    log::Warnf("Can't initiliaze the runtime settings: %v", err);
  }
  MakeRunFolder(cfg.GetString("run_path"));
}

// The internal profiler and its block and mutex sampling, as configured.
void StartProfiler(config::Config& cfg) {
  if (const int64_t rate = cfg.GetInt("internal_profiling.block_profile_rate"); rate > 0) {
    if (util::Error err = SetRuntimeSetting("runtime_block_profile_rate", rate)) {
      log::Errorf("Error setting block profile rate: %v", err);
    }
  }
  if (const int64_t fraction = cfg.GetInt("internal_profiling.mutex_profile_fraction"); fraction > 0) {
    if (util::Error err = SetRuntimeSetting("runtime_mutex_profile_fraction", fraction)) {
      log::Errorf("Error mutex profile fraction: %v", err);
    }
  }
  if (cfg.GetBool("internal_profiling.enabled")) {
    if (util::Error err = SetRuntimeSetting("internal_profiling", true)) log::Errorf("Error starting profiler: %v", err);
  }
}

// The telemetry page, the expvar server and the health probe server;
// none of their failures stops the start.
void StartDebugServers(config::Config& cfg) {
  if (cfg.GetBool("telemetry.enabled")) {
    httpserver::DefaultHandlers().Handle("/telemetry", [](const httpserver::Request&) {
      return httpserver::Response{200, "text/plain; version=0.0.4; charset=utf-8",
                                  telemetry::DefaultRegistry().Gather()};
    });
  }
  StartExpvarServer(cfg);
}

// The pid file, when one was asked for; failing to write it stops the
// start.
util::Error WritePidFile() {
  const std::string& path = Globals().pidfilePath;
  if (path.empty()) return {};
  if (util::Error err = pidfile::WritePID(path)) return log::Errorf("Error while writing PID file, exiting: %v", err);
  A().pidfileWritten = path;
  log::Infof("pid '%d' written to pid file '%s'", static_cast<int>(::getpid()), path);
  return {};
}

// The host name the agent reports under; without one the start stops.
util::Error ResolveHostname() {
  Agent& a = A();
  auto hn = hostname::GetHostnameData(util::Background());
  if (!hn) return log::Errorf("Error while getting hostname, exiting: %v", hn.error());
  a.hostname = hn->Hostname;
  log::Infof("Hostname is: %s", a.hostname);
  return {};
}

// What the GUI's routes ask of the running agent.
gui::Backend GUIBackend(config::Config& cfg) {
  gui::Backend b;
  b.status = [&cfg]() -> std::expected<std::string, util::Error> { return status::GetStatus(cfg); };
  b.checksByName = [](const std::string& name) {
    if (!Checks().engine) return std::vector<collector::check::CheckPtr>{};
    return collector::GetChecksByNameForConfigs(name, Checks().engine->GetAllConfigs());
  };
  b.collector = [] { return Checks().collector; };
  b.makeFlareArchive = [&cfg] { return MakeFlareInAgent(cfg, std::nullopt); };
  b.sendFlare = [&cfg](const std::string& path, const std::string& caseID,
                       const std::string& email) -> std::expected<std::string, util::Error> {
    flare::UploadResult r = flare::SendFlare(cfg, path, caseID, email);
    if (r.err) return std::unexpected(r.err);
    return r.text;
  };
  b.pythonIntegrations = [] { return collector::python::GetPythonIntegrationList(); };
  b.checkFactories = [] { return collector::corechecks::GetRegisteredFactoryKeys(); };
  b.runnerStats = [] {
    auto v = expvar::Default().Get("runner");
    return v ? v->JSON() : std::string("{}");
  };
  b.loaderErrorsJSON = [] {
    std::string out;
    util::JsonWriter w(out);
    w.BeginObject();
    for (const auto& [check, loaders] : collector::GetLoaderErrors()) {
      w.Key(check);
      w.BeginObject();
      for (const auto& [loader, text] : loaders) {
        w.Key(loader);
        w.String(text);
      }
      w.EndObject();
    }
    w.EndObject();
    return w.Finish() ? std::string("{}") : out;
  };
  b.configErrorsJSON = [] {
    std::string out;
    util::JsonWriter w(out);
    w.BeginObject();
    for (const auto& [name, text] : autodiscovery::GetConfigErrors()) {
      w.Key(name);
      w.String(text);
    }
    w.EndObject();
    return w.Finish() ? std::string("{}") : out;
  };
  return b;
}

// The cluster-check runner API (its failure ends the start) and the GUI
// (its failure is logged; the start goes on).
util::Error ReportLocalServices(config::Config& cfg) {
  if (cfg.GetBool("fleetward.enabled") && cfg.GetBool("clc_runner_enabled")) {
    std::map<std::string, api::Handler> extra{{"/telemetry", [](const api::Request&) {
                                                 api::Response r;
                                                 r.contentType = "text/plain; version=0.0.4; charset=utf-8";
                                                 r.body = telemetry::DefaultRegistry().Gather();
                                                 return r;
                                               }}};
    if (util::Error err = StartCLCRunnerServer(extra)) return log::Errorf("Error while starting clc runner api server, exiting: %v", err);
  }
  if (cfg.GetString("GUI_port") == "-1") {
    log::Info("GUI server port -1 specified: not starting the GUI.");
  } else {
    gui::SetBackend(GUIBackend(cfg));
    if (util::Error err = gui::StartGUIServer(cfg.GetString("GUI_port"))) {
      (void)log::Errorf("Error while starting GUI: %v", err);
    }
  }
  return {};
}

// ---- local API and health probe ----------------------------------------------------------
// The IPC API server (its failure ends the start) and, with `health_port`
// above 0, the health probe server (its failure ends the start too).
struct LocalAPI {
  std::unique_ptr<PendingCertificate> cert;
  std::unique_ptr<api::Server> server;
  std::unique_ptr<::kelvane::api::healthprobe::Probe> probe;
};
LocalAPI& L() {
  static LocalAPI l;
  return l;
}

// The status page's "metadata": the host part last built for the host
// payload (built now when none was).
std::string HostPayloadForStatus() {
  auto hn = hostname::GetHostnameData(util::Background());
  if (!hn) return "";
  const metadata::host::Payload p = metadata::host::GetPayloadFromCache(util::Background(), *hn);
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  p.WriteFields(w);
  w.EndObject();
  if (util::Error err = w.Finish()) return "";
  return out;
}

// "apiServer" on the expvar page: what the local API server has refused,
// closed and queued (each of its bounds), and what it serves now.
void PublishAPIServerStats() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto fn = std::make_shared<expvar::Func>([] {
      const api::Server* srv = L().server.get();
      const api::ServerStats st = srv != nullptr ? srv->Stats() : api::ServerStats{};
      std::string out;
      util::JsonWriter w(out);
      w.BeginObject();
      for (const auto& [k, v] : std::initializer_list<std::pair<std::string_view, uint64_t>>{
               {"Accepted", st.accepted},
               {"Evicted", st.evicted},
               {"Refused", st.refused},
               {"Shed", st.shed},
               {"HandshakeErrors", st.handshakeErrors},
               {"RequestTimeouts", st.requestTimeouts},
               {"BodyResets", st.bodyResets},
               {"IdleClosed", st.idleClosed},
               {"BadRequests", st.badRequests},
               {"Open", st.open},
               {"Waiting", st.waiting},
               {"Queued", st.queued},
               {"Running", st.running},
               {"SlotWaits", st.slotWaits},
               {"RouteWaits", st.routeWaits},
               {"Expired", st.expired},
               {"Cancelled", st.cancelled},
               {"Unstarted", st.unstarted},
               {"StreamsRefused", st.streamsRefused},
               {"LateAnswers", st.lateAnswers},
               {"AnswerTimeouts", st.answerTimeouts},
           }) {
        w.Key(k);
        w.Uint(v);
      }
      w.EndObject();
      return w.Finish() ? std::string("{}") : out;
    });
    if (util::Error err = expvar::Publish("apiServer", fn)) log::Debugf("%v", err);
  });
}

util::Error StartLocalAPI(config::Config& cfg) {
  status::Sources sources;
  sources.pythonVersion = collector::python::EmbeddedPythonVersion;
  sources.hostPayload = HostPayloadForStatus;
  sources.logsStatus = [] { return logs::GetStatus().ToJSON(); };
  sources.snmpTraps = [] { return snmp::traps::GetStatus(); };
  status::SetSources(std::move(sources));
  auto router = NewAgentRouter(cfg, [] { return static_cast<const zepstatsd::Server*>(A().statsd.get()); });
  auto srv = StartAPIServer(cfg, std::move(router), [] { return A().statsd.get(); }, "", L().cert.get());
  L().cert.reset();
  if (!srv) return log::Errorf("Error while starting api server, exiting: %v", srv.error());
  L().server = std::move(*srv);
  PublishAPIServerStats();
  return {};
}

util::Error StartHealthProbe(config::Config& cfg) {
  const int64_t port = cfg.GetInt("health_port");
  if (port <= 0) return {};
  auto probe = ::kelvane::api::healthprobe::Serve(static_cast<int>(port));
  if (!probe) return log::Errorf("Error starting health port, exiting: %v", probe.error());
  log::Debugf("Health check listening on port %d", static_cast<int>(port));
  L().probe = std::move(*probe);
  return {};
}

void StopLocalAPI() {
  L().cert.reset();
  if (L().probe) L().probe->Stop();
  StopLocalServers(L().server.get());
}
// ---- end of local API and health probe -----------------------------------------------------

// The default forwarder with the API keys of each destination (a
// misconfiguration is logged and leaves none), then the event-platform
// forwarder, the orchestrator forwarder when the explorer runs on a
// cluster-check runner. A
// forwarder that does not start stops the agent's start.
util::Error StartForwarders(config::Config& cfg) {
  Agent& a = A();
  config::EndpointMap keys;
  if (auto endpoints = config::getMultipleEndpointsWithConfig(cfg)) {
    keys = *endpoints;
  } else {
    log::Errorf("Misconfiguration of agent endpoints: %v", endpoints.error());
  }
  forwarder::Options opts = forwarder::NewOptions(keys);
  opts.EnabledFeatures = forwarder::SetFeature(opts.EnabledFeatures, forwarder::kCoreFeatures);
  a.forwarder = forwarder::NewDefaultForwarder(opts);
  log::Debug("Starting forwarder");
  if (util::Error err = a.forwarder->Start()) return log::Errorf("Error starting forwarder: %v", err);
  log::Debug("Forwarder started");
  a.orchestratorForwarder = orchestrator::config::NewOrchestratorForwarder(cfg);
  if (a.orchestratorForwarder) {
    if (util::Error err = a.orchestratorForwarder->Start()) {
      return log::Errorf("Error starting orchestrator forwarder: %v", err);
    }
    log::Debug("Orchestrator forwarder started");
  }
  a.eventPlatformForwarder = epforwarder::passthrough::NewEventPlatformForwarder(cfg);
  a.eventPlatformForwarder->Start();
  return {};
}

// The serializer over the default forwarder and the aggregator over it.
void StartAggregator(config::Config& cfg) {
  Agent& a = A();
  a.serializer = serializer::NewSerializer(a.forwarder.get(), a.orchestratorForwarder.get(), &cfg);
  aggregator::AggregatorOptions opts;
  opts.serializer = a.serializer.get();
  opts.eventPlatformForwarder = a.eventPlatformForwarder.get();
  opts.hostname = a.hostname;
  opts.flushInterval = std::chrono::seconds(15);
  opts.agentTags = [] { return tagger::AgentTags(tagger::ChecksCardinality()); };
  a.aggregator = aggregator::InitAggregatorWithOptions(std::move(opts));
  a.aggregator->AddAgentStartupTelemetry(version::BuildVersion);
  // What checks report beside metrics goes to "/intake/" through the same
  // serializer.
  batcher::InitBatcher(a.serializer.get(), a.hostname, "agent", config::GetMaxCapacity(cfg));
}

// The statsd server when enabled (a failure is logged and the start goes
// on); the local API serves its per-metric statistics to `zepstatsd-stats`.
void StartStatsd(config::Config& cfg) {
  Agent& a = A();
  if (cfg.GetBool("use_zepstatsd")) {
    auto srv = zepstatsd::NewServer(a.aggregator);
    if (!srv) {
      log::Errorf("Could not start zepstatsd: %s", srv.error());
    } else {
      a.statsd = std::move(*srv);
    }
  }
  log::Debug("statsd started");
}

// The logs agent; the stream-logs route reads its diagnostic receiver.
void StartLogs(config::Config& cfg) {
  // The tailers' tags: the tagger's for containers, the host's own.
  logs::tag::SetDefaultTagger(
      [](std::string_view entity) { return tagger::Tag(entity, tagger::collectors::HighCardinality); });
  logs::tag::SetDefaultHostTags([] { return metadata::host::GetHostTags(util::Background(), true).System; });
  if (util::Error err = logs::Start(cfg, [] { return Checks().engine.get(); })) {
    log::Errorf("Could not start logs-agent: %v", err);
    return;
  }
  if (auto receiver = logs::GetMessageReceiver()) {
    auto source = NewDiagnosticStreamSource(std::move(receiver));
    SetLogStreamSource([source] { return source; });
  }
}

void StopLogs() {
  SetLogStreamSource(nullptr);
  logs::Stop();
}

// The OTLP pipeline, the SNMP traps server and the logs agent, as far as
// this build has them.
void StartPipelines(config::Config& cfg) {
  if (otlp::IsSetExperimental(cfg)) {
    auto p = otlp::BuildAndStart(cfg, A().serializer.get(), A().hostname);
    if (!p) {
      log::Errorf("Could not start OTLP: %s", p.error());
    } else {
      A().otlpPipeline = std::move(*p);
    }
  }
  log::Debug("OTLP pipeline started");
  if (cfg.GetBool("snmp_traps_enabled")) {
    if (cfg.GetBool("logs_enabled")) {
      if (util::Error err = snmp::traps::StartServer(cfg)) {
        log::Errorf("Failed to start snmp-traps server: %s", err);
      }
    } else {
      log::Warn(
          "snmp-traps server did not start, as log collection is disabled. Please enable log collection to collect "
          "and forward traps.");
    }
  }
  if (cfg.GetBool("logs_enabled") || cfg.GetBool("log_enabled")) {
    if (cfg.GetBool("log_enabled")) log::Warn("\"log_enabled\" is deprecated, use \"logs_enabled\" instead");
    StartLogs(cfg);
  } else {
    log::Info("logs-agent disabled");
  }
}

// The version history, the components and checks, the misconfigurations
// found, and the metadata collection.
util::Error StartCollection(config::Config& cfg) {
  // The probe's settings decide which dependent services start.
  if (auto ds = deepsense::config::Merge(Globals().deepsenseConfPath); !ds) {
    log::Infof("Deepsense config not found, disabling pulling deepsense info in the status page: %v", ds.error());
  }
  agentutil::LogVersionHistory(cfg);
  SetStartStep("loading the components");
  LoadComponents(cfg, cfg.GetString("confd_path"));
  SetStartStep("loading the check configurations");
  RunAutoDiscovery();
  common::misconfig::ToLog();
  SetStartStep("setting up the metadata collection");
  return StartMetadata(cfg, A().serializer.get(), Checks().engine.get(), Checks().collector);
}

// A stop always ends: StopAgent fixes the time by which the stop
// (StopAgent, then ShutdownProcessTasks) must be over, kStopDeadline from
// its start, moved later by a step that needs more (the logs agent's grace
// and forced wait). While either runs, a "stop-deadline" task waits for that
// time; if the stop is still going then (a component that does not return
// from its Stop), the task names the step under way, flushes the log and
// ends the process with kStopCutStatus: what the stop had left to do is
// lost, which is better than a stop that never ends and is ended by the
// service manager's kill, and the status tells the service manager so.
class StopDeadline {
 public:
  enum class Phase { kStopAgent, kProcessTasks };
  explicit StopDeadline(Phase phase) {
    Shared& s = S();
    {
      util::MutexLock l(s.mu);
      const auto now = std::chrono::steady_clock::now();
      s.done = false;
      if (phase == Phase::kStopAgent || !s.began) {
        s.began = now;
        s.at = now + s.bound;
      }
      // The process tasks keep the stop's time, with a short grace when it
      // has passed (or when no StopAgent ran).
      if (phase == Phase::kProcessTasks && s.at < now + kProcessTasksGrace) s.at = now + kProcessTasksGrace;
    }
    thread_ = util::StartThread("stop-deadline", [] { Watch(); });
  }
  ~StopDeadline() {
    Shared& s = S();
    {
      util::MutexLock l(s.mu);
      s.done = true;
    }
    s.cv.NotifyAll();
    thread_.join();
  }
  StopDeadline(const StopDeadline&) = delete;
  StopDeadline& operator=(const StopDeadline&) = delete;

  // Names the step under way (for the line of a stop cut short); with
  // `room`, the stop may go on until at least `room` from now.
  void Stopping(std::string_view what, util::Duration room = util::Duration::zero()) {
    Shared& s = S();
    std::function<void(std::string_view)> hook;
    {
      util::MutexLock l(s.mu);
      s.what = what;
      const auto until = std::chrono::steady_clock::now() + room;
      if (until > s.at) s.at = until;
      hook = s.hook;
    }
    s.cv.NotifyAll();
    if (hook) hook(what);
  }

  static void SetHook(std::function<void(std::string_view)> hook) {
    Shared& s = S();
    util::MutexLock l(s.mu);
    s.hook = std::move(hook);
  }
  static void SetBound(util::Duration bound) {
    Shared& s = S();
    util::MutexLock l(s.mu);
    s.bound = bound;
  }

 private:
  static constexpr std::chrono::seconds kProcessTasksGrace{1};

  // Kept from StopAgent to ShutdownProcessTasks.
  struct Shared {
    util::Mutex mu;
    util::CondVar cv;
    std::optional<std::chrono::steady_clock::time_point> began GUARDED_BY(mu);
    std::chrono::steady_clock::time_point at GUARDED_BY(mu);
    std::string what GUARDED_BY(mu) = "the agent";
    bool done GUARDED_BY(mu) = false;
    util::Duration bound GUARDED_BY(mu) = kStopDeadline;
    std::function<void(std::string_view)> hook GUARDED_BY(mu);  // tests
  };
  static Shared& S() {
    static Shared s;
    return s;
  }

  static void Watch() {
    Shared& s = S();
    util::MutexLock l(s.mu);
    for (;;) {
      if (s.done) return;
      const auto at = s.at;
      if (std::chrono::steady_clock::now() >= at) break;
      s.cv.WaitUntil(l, at, [&]() REQUIRES(s.mu) { return s.done || s.at != at; });
    }
    const std::string what = s.what;
    const util::Duration within = std::chrono::ceil<std::chrono::seconds>(s.at - *s.began);
    l.Unlock();
    log::Errorf("The stop did not end within %s: %s had not stopped, ending the process", util::FormatDuration(within),
                what);
    log::Info("See ya!");
    EndProcess(kStopCutStatus);
  }

  std::thread thread_;
};

// The default forwarder's stop sends what is new for `forwarder_stop_timeout`
// and writes the rest to disk; a peer that never answers can hold it
// longer (a request in flight waits for `forwarder_timeout`). It is not
// waited for past its own time and a second: the stop goes on with the
// logs agent, whose registry must be written. A forwarder let go this way
// is kept, never destroyed, as its stop still uses it.
constexpr util::Duration kForwarderStopGrace = std::chrono::seconds(1);

void StopForwarder(config::Config& cfg) {
  Agent& a = A();
  const int64_t stopTimeout = std::max<int64_t>(cfg.GetInt("forwarder_stop_timeout"), 0);
  const util::Duration limit = std::chrono::seconds(stopTimeout) + kForwarderStopGrace;
  auto done = std::make_shared<util::Chan<util::Signal>>(1);
  forwarder::DefaultForwarder* fwd = a.forwarder.get();
  forwarder::DefaultForwarder* orch = a.orchestratorForwarder.get();
  std::thread stop = util::StartThread("fwd-stop", [fwd, orch, done] {
    fwd->Stop();
    if (orch) orch->Stop();
    done->TrySend(util::Signal{});
  });
  util::Timer timer = util::RealClock().NewTimer(limit);
  bool stopped = false;
  util::Select().Recv(*done, [&] { stopped = true; }).Recv(timer.C(), [] {}).Wait();
  if (stopped) {
    stop.join();
    return;
  }
  util::LetGo(stop);
  (void)a.forwarder.release();
  (void)a.orchestratorForwarder.release();
  log::Warnf("The forwarder did not stop within %v: it goes on in the background", limit);
}

// Tells a service manager that waits for notes (NOTIFY_SOCKET) how the
// agent is doing; a note that cannot be sent is logged, the agent goes on.
void NotifyServiceManager(std::string_view state) {
  if (util::Error err = platform::service::Notify(state)) log::Warnf("Failed to notify the service manager: %v", err);
}

}  // namespace

void EndProcess(int status) {
  log::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  util::ExitNow(status);
}

GlobalParams& Globals() {
  static GlobalParams g;
  return g;
}

void LoadCheckCommandComponents(config::Config& cfg, const std::string& confd_path, const std::string& hostname) {
  A().hostname = hostname;
  LoadComponents(cfg, confd_path);
}

void StopCheckCommandComponents() {
  StopAutoDiscovery();
  StopCheckHandling();
}

std::vector<integration::Config> CheckCommandConfigs() {
  if (!Checks().engine) return {};
  return Checks().engine->GetAllConfigs();
}

void SetupCheckCommandInventories() { SetupInventoriesExpvarOf(Checks().engine.get(), Checks().collector); }

void LogDisabled(std::string_view component, std::string_view why) {
  log::Infof("component %s is disabled: %s", component, why);
}

util::Error StartAgent() {
  CreateGlobalContext();
  config::Config& cfg = config::Global();
  SetStartStep("loading the configuration");
  if (util::Error err = SetupConfigAndLogging(cfg)) return err;
  if (util::Error err = WritePidFile()) return err;
  // The local API's certificate is made meanwhile (over the key kept from
  // the last start: milliseconds; a new key: a quarter of a second and more).
  L().cert = std::make_unique<PendingCertificate>(cfg);
  // Remote configuration (with `remote_configuration.enabled`) before the
  // local API, which hands it to its config methods.
  SetStartStep("starting remote configuration");
  StartRemoteConfig(cfg);
  // The local API before anything of the agent can be seen from outside
  // (the statsd socket, the service manager's note): whoever sees one finds
  // the token, the certificate and the port in place.
  SetStartStep("starting the local API");
  if (util::Error err = StartLocalAPI(cfg)) return err;
  log::Infof("Starting Kelvane Agent v%v", version::BuildVersion);
  SetStartStep("setting up the process");
  SetupProcess(cfg);
  StartProfiler(cfg);
  StartDebugServers(cfg);
  if (util::Error err = manager::ConfigureAutoExit(*A().ctx, cfg)) {
    return log::Errorf("Unable to configure auto-exit, err: %w", err);
  }
  // The cluster name lookup before the host name: its aliases use it.
  RegisterKubernetesComponents();
  SetStartStep("resolving the hostname");
  if (util::Error err = ResolveHostname()) return err;
  if (util::Error err = ReportLocalServices(cfg)) return err;
  SetStartStep("starting the forwarders");
  if (util::Error err = StartForwarders(cfg)) return err;
  StartAggregator(cfg);
  SetStartStep("starting zepstatsd");
  StartStatsd(cfg);
  SetStartStep("starting the OTLP, SNMP traps and logs pipelines");
  StartPipelines(cfg);
  if (util::Error err = StartCollection(cfg)) return err;
  SetStartStep("starting the health probe");
  if (util::Error err = StartHealthProbe(cfg)) return err;
  ReportSourcesLeftUnset();
  // The cloud provider, in the background: its probes wait for time-outs.
  A().cloudDetection = util::StartThread("cloud-detect", [] { cloudproviders::DetectCloudProvider(*A().ctx); });
  // Dependent services, not waited for.
  A().dependentServices = util::StartThread("dep-services", [] {
    startDependentServices(config::Global());
    RunLeaderElectionIfAsked(*A().ctx);
  });
  return {};
}

void StopLocalServers(api::Server* localAPI, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  if (localAPI) localAPI->BeginStop(deadline);
  BeginStopCLCRunnerServer(deadline);
  gui::BeginCloseGUIListener();
  if (localAPI) localAPI->Stop(deadline);
  StopCLCRunnerServer(deadline);
  gui::CloseGUIListener(deadline);
}

namespace {

// One step of the agent's stop: the name a stop cut short gives it, what it
// does, and how much longer than the bound it may take from its start.
struct StopStep {
  std::string_view name;
  void (*run)(Agent& a);
  util::Duration (*room)() = nullptr;
};

// The agent's stop, in its order.
const StopStep kStopSteps[] = {
    // Which components are unhealthy as the agent stops; then the global
    // context: what runs under it winds down meanwhile.
    {"the health catalog",
     [](Agent& a) {
       auto status = health::GetReadyNonBlocking();
       if (!status) {
         log::Warnf("Agent health unknown: %s", status.error());
       } else if (!status->Unhealthy.empty()) {
         log::Warnf("Some components were unhealthy: %v", status->Unhealthy);
       }
       if (a.cancel) a.cancel();
     }},
    {"the auto-exit watcher", [](Agent&) { manager::WaitAutoExit(); }},
    {"the cloud provider detection",
     [](Agent& a) {
       if (a.cloudDetection.joinable()) a.cloudDetection.join();
     }},
    {"zepstatsd",
     [](Agent& a) {
       if (a.statsd) a.statsd->Stop();
     }},
    // The cluster-check runner API and the GUI with it, under one bound.
    {"the local API", [](Agent&) { StopLocalAPI(); }},
    {"remote configuration", [](Agent&) { StopRemoteConfig(); }},
    {"the leader election", [](Agent&) { leaderelection::StopLeaderElection(); }},
    {"the OTLP pipeline",
     [](Agent& a) {
       if (!a.otlpPipeline) return;
       a.otlpPipeline->Stop();
       a.otlpPipeline.reset();
     }},
    {"autodiscovery and the checks", [](Agent&) { StopAutoDiscovery(); }},
    {"the metadata scheduler", [](Agent&) { StopMetadata(); }},
    {"the check handling", [](Agent&) { StopCheckHandling(); }},
    // Traps before the logs agent, which reads their queue to its end; the
    // Java fetcher stops here.
    {"the SNMP traps server", [](Agent&) { snmp::traps::StopServer(); }},
    {"the Java fetcher", [](Agent&) { collector::corechecks::embed::jmx::StopBeanpoll(); }},
    // The aggregator flushes into the forwarder: it stops first.
    {"the aggregator",
     [](Agent& a) {
       if (a.aggregator) aggregator::StopDefaultAggregator();
     }},
    {"the forwarder",
     [](Agent& a) {
       if (a.forwarder) StopForwarder(config::Global());
     }},
    {"the event-platform forwarder",
     [](Agent& a) {
       if (a.eventPlatformForwarder) a.eventPlatformForwarder->Stop();
     }},
    // The logs agent's grace and its forced stop are its own, on top of the
    // bound: a shorter stop is a shorter `logs_config.stop_grace_period`.
    {"logs-agent", [](Agent&) { StopLogs(); },
     [] {
       return logs::IsAgentRunning() ? logs::StopTimeLimit(config::Global()) + kAfterLogsRoom : util::Duration::zero();
     }},
    // Last: whatever still runs may ask them for tags.
    {"the tagger", [](Agent&) { StopWorkloadAndTagger(); }},
    {"the internal profiler", [](Agent&) { profiling::Stop(); }},
    // Only while it still names this process: a file another agent wrote
    // since stays.
    {"the pid file",
     [](Agent& a) {
       if (a.pidfileWritten.empty()) return;
       pidfile::RemovePID(a.pidfileWritten);
       a.pidfileWritten.clear();
     }},
    {"the dependent services' start and the leader election",
     [](Agent& a) {
       if (a.dependentServices.joinable()) a.dependentServices.join();
     }},
};

}  // namespace

void StopAgent() {
  StopDeadline deadline(StopDeadline::Phase::kStopAgent);
  Agent& a = A();
  for (const StopStep& step : kStopSteps) {
    deadline.Stopping(step.name, step.room ? step.room() : util::Duration::zero());
    step.run(a);
  }
  log::Info("See ya!");
  log::Flush();
}

void ShutdownProcessTasks() {
  StopDeadline deadline(StopDeadline::Phase::kProcessTasks);
  deadline.Stopping("logs-agent");
  logs::JoinStops();
  deadline.Stopping("the expvar server");
  if (A().expvarServer) {
    A().expvarServer->Stop();
    A().expvarServer.reset();
  }
}

void SetStopStepHookForTest(std::function<void(std::string_view)> hook) { StopDeadline::SetHook(std::move(hook)); }
void SetStopDeadlineForTest(util::Duration bound) { StopDeadline::SetBound(bound); }

void SetStartStep(std::string_view step) {
  StartProgressState& p = StartProgress();
  util::MutexLock l(p.mu);
  p.step = step;
}

std::string StartStep() {
  StartProgressState& p = StartProgress();
  util::MutexLock l(p.mu);
  return p.step;
}

void EndHeldStart(std::string_view why, std::chrono::milliseconds bound) {
  log::Errorf("The start did not end within %s of the stop request (%s): still %s; ending the process",
              util::FormatDuration(bound), why, StartStep());
  log::Info("See ya!");
  EndProcess(kStopCutStatus);
}

namespace {

// The first of a signal, an error stop or a stop command, after which the
// agent stops. Taken on the caller's task once the start is done: one that
// comes during the start waits in its queue.
util::Error WaitForStop(util::Chan<int>& signals) {
  util::Error result;
  util::Select()
      .Recv(signals,
            [&](std::optional<int> sig) {
              log::Infof("Received signal '%s', shutting down...", platform::service::SignalName(sig.value_or(0)));
            })
      .Recv(common::ErrorStopQueue(),
            [&] {
              log::Critical("The Agent has encountered an error, shutting down...");
              result = util::Error("shutting down because of an error");
            })
      .Recv(common::StopQueue(), [&] { log::Info("Received stop command, shutting down..."); })
      .Wait();
  return result;
}

}  // namespace

util::Error runWith(util::Chan<int>& signals, const std::function<void()>& startEnded) {
  util::Error startErr = StartAgent();
  if (startEnded) startEnded();
  // A failed start stops what was started.
  if (startErr) {
    StopAgent();
    return startErr;
  }
  // Under a service manager, readiness and the stop are reported.
  NotifyServiceManager("READY=1\nSTATUS=running");
  util::Error r = WaitForStop(signals);
  NotifyServiceManager("STOPPING=1");
  StopAgent();
  return r;
}

util::Error run() {
  runtime::SetMaxProcs();
  // Interrupt and terminate signals; broken pipes are ignored.
  platform::service::BlockStopSignals();
  util::Chan<int> raw(1);
  util::Chan<int> signals(1);
  StopsDuringStart<int> watch(
      raw, signals, [](const int& sig) { return util::Sprintf("signal '%s'", platform::service::SignalName(sig)); });
  platform::service::SignalNotifier notifier(raw);
  util::Error err = runWith(signals, [&watch] { watch.StartEnded(); });
  notifier.Stop();
  ShutdownProcessTasks();
  return err;
}

}  // namespace kelvane::agent::app
