#include "cmd/taskwatch/app/agent.h"

#include <iostream>
#include <thread>

#include "pkg/util/nlohmann/json.h"

#include "cmd/taskwatch/app/collector.h"
#include "cmd/taskwatch/app/status.h"
#include "pkg/aggregator/sender.h"
#include "pkg/config/container_roots.h"
#include "pkg/config/features.h"
#include "pkg/config/keys.h"
#include "pkg/config/load.h"
#include "pkg/process/util/containers.h"
#include "pkg/process/util/util.h"
#include "pkg/tagger/tagger.h"
#include "pkg/taskwatch/checks/process.h"
#include "pkg/taskwatch/config/load.h"
#include "pkg/taskwatch/util/forwarder.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::taskwatch::app {
namespace {

constexpr auto kQuietExitWait = std::chrono::seconds(5);

void Out(const std::string& s) { std::cout << s << std::flush; }

// Points the agent module's configuration at the main YAML file and loads it.
util::Error SetupZRAgentConfig(const std::string& path) {
  auto& store = ::kelvane::config::Global();
  store.AddConfigPath(path);
  if (path.size() > 4 && path.ends_with(".yaml")) store.SetConfigFile(path);
  auto loaded = ::kelvane::config::Load(store, "zephrel.yaml", /*load_secret=*/true);
  if (loaded.error) return util::Errorf("unable to load Zephrel config file: %s", loaded.error);
  return {};
}

std::string ResolveHostname(const config::AgentConfig& cfg) {
  if (auto data = hostname::GetHostname(util::Background()); data && !data->empty()) {
    log::Debugf("Got hostname from agent util");
    return *data;
  }
  std::string name = config::HostnameFallback(cfg, std::chrono::seconds(10));
  if (!name.empty()) log::Debugf("Got hostname from ZRAgent");
  return name;
}

// A raw metric's plain record, members left out when empty or zero.
std::string RawMetricJSON(const telemetry::RawMetrics& m) {
  nlohmann::json j = nlohmann::json::object();
  if (!m.Name.empty()) j["name"] = m.Name;
  if (m.Timestamp != 0) j["timestamp"] = m.Timestamp;
  if (!m.HostName.empty()) j["host_name"] = m.HostName;
  if (m.Value != 0) j["value"] = m.Value;
  if (!m.Tags.empty()) j["tags"] = m.Tags;
  return j.dump(2);
}

}  // namespace

util::Error DebugCheckResults(const config::AgentConfig& cfg, const std::string& name) {
  auto info = CollectSystemInfo(::kelvane::config::ContainerRoots(::kelvane::config::Global()));
  if (!info) return info.error();
  if (name == config::kConnectionsCheckName) {
    // The connections check reports only processes of the process check's
    // last reported run: its first run only fills the cache, so it runs
    // twice (the results are not printed).
    auto pc = checks::ProcessCheckInstance();
    pc->Init(cfg, *info);
    taskwatch::util::AllFeatures all;
    (void)pc->Run(cfg, all, 0, std::chrono::system_clock::now());
    (void)pc->Run(cfg, all, 0, std::chrono::system_clock::now());
  }
  for (auto& c : CheckList()) {
    if (c->Name() != name) continue;
    c->Init(cfg, *info);
    taskwatch::util::AllFeatures all;
    auto [r1, e1] = c->Run(cfg, all, 0, std::chrono::system_clock::now());
    if (e1) return util::Errorf("collection error: %s", e1);
    (void)r1;
    const bool wait5 = cfg.EnableLocalWirelook && name == config::kConnectionsCheckName;
    if (wait5) Out("Waiting 5 seconds to allow for active connections to transmit data\n");
    std::this_thread::sleep_for(wait5 ? std::chrono::seconds(5) : std::chrono::seconds(1));  // the check's rate window
    const std::string dashes(29, '-');
    Out(dashes + "\n\n");
    Out(util::Sprintf("\nResults for check %v\n", name));
    Out(dashes + "\n\n");
    auto [r2, e2] = c->Run(cfg, all, 1, std::chrono::system_clock::now());
    if (e2) return util::Errorf("collection error: %s", e2);
    if (r2) {
      for (const auto& msg : r2->CollectorMessages) {
        if (msg && !msg->PlainJSON().empty()) Out(msg->PlainJSON() + "\n");
      }
      for (const auto& m : r2->Metrics) Out(RawMetricJSON(m) + "\n");
    }
    return {};
  }
  std::string names = "[";
  for (size_t i = 0; i < config::CheckNames().size(); i++) names += (i ? " " : "") + config::CheckNames()[i];
  names += "]";
  bool known = false;
  for (const auto& n : config::CheckNames()) known = known || n == name;
  if (known) return util::Errorf("check '%s' is not part of this build", name);
  return util::Errorf("invalid check '%s', choose from: %s", name, names);
}

int RunAgent(const util::Context& exit, const Flags& flags) {
  if (flags.version) {
    Out(VersionString() + "\n");
    return 0;
  }
  std::optional<config::IniFile> ini;
  if (auto f = config::NewIfExists(flags.kelconfig); f && *f) ini = std::move(**f);
  auto yaml = config::NewYamlIfExists(flags.config);
  if (!yaml) {
    (void)log::Criticalf("Error reading kelvane.yaml: %s", yaml.error());
    log::Flush();
    return 1;
  }
  config::LoadOptions opts;
  if (*yaml) {
    log::Debugf("Setting up agent config for config path: %s", flags.config);
    util::Error loadErr = SetupZRAgentConfig(flags.config);
    if (loadErr) (void)log::Warnf("%v", loadErr);
    opts.agentProcessURL = ::kelvane::config::Global().GetString("process_config.process_kel_url");
    opts.agentLogLevel = ::kelvane::config::Global().GetString("log_level");
    opts.agentStatsdPort = static_cast<int>(::kelvane::config::Global().GetInt("zepstatsd_port"));
    // A secret the load could not resolve is no key either: none is sent.
    opts.agentAPIKey = loadErr ? std::string() : ::kelvane::config::Global().GetString("api_key");
    if (auto sources = ::kelvane::config::Global().GetStringSlice("process_config.container_source");
        !sources.empty()) {
      process::util::SetContainerSources(sources);
    }
  } else {
    // No agent-module load ran its detection: the container listing asks
    // which runtimes the host has.
    ::kelvane::config::DetectFeatures(::kelvane::config::Global());
  }
  if (auto err = tagger::Init(::kelvane::config::Global())) (void)log::Errorf("failed to start the tagger: %s", err);
  opts.hostname = ResolveHostname;
  auto cfg = config::NewAgentConfig(ini ? &*ini : nullptr, yaml->get(), nullptr, opts);
  if (!cfg) {
    (void)log::Criticalf("Error parsing config: %s", cfg.error());
    log::Flush();
    return 1;
  }
  if (auto err = InitInfo(*cfg)) {
    (void)log::Criticalf("Error initializing info: %s", err);
    log::Flush();
    return 1;
  }
  auto fwd = taskwatch::util::MakeProcessForwarder(*cfg);
  fwd->Start();
  std::vector<std::string> checkIDs = config::CheckNames();
  auto sender = aggregator::GetSender("taskwatch");
  if (!sender) {
    (void)log::Error("No default sender available: ", sender.error());
  } else {
    (*sender)->Gauge("kelvane.taskwatch.started", 1, cfg->HostName, {"version:" + VersionString()});
    // Committed at once, not when this routine returns: otherwise the series
    // would only be published at shutdown.
    (*sender)->Commit();
  }
  // A disabled configuration runs -info as it runs the collector: not at all.
  if (!cfg->Enabled && flags.check.empty()) {
    if (*yaml) {
      log::Infof(
          "taskwatch not enabled.\nSet env var KEL_TASKWATCH_ENABLED=true or add\nprocess_config:\n  enabled: "
          "\"true\"\nto your kelvane.yaml file.\nExiting.");
    } else {
      log::Infof(
          "taskwatch not enabled.\nSet env var KEL_TASKWATCH_ENABLED=true or add\ntaskwatch_enabled: true\nto your "
          "kelvane.conf file.\nExiting.");
    }
    (void)exit.Done().RecvFor(kQuietExitWait);
    // Nothing was collected: no check's topology is declared complete.
    fwd->Stop({});
    return -1;
  }
  auto sock = process::util::GetDockerSocketPath();
  if (!sock) log::Debugf("Docker is not available on this host");
  UpdateDockerSocket(sock ? *sock : "");
  log::Debugf("Running taskwatch with DEBUG logging enabled");
  if (!flags.check.empty()) {
    if (auto err = DebugCheckResults(*cfg, flags.check)) {
      Out(err.message() + "\n");
      log::Flush();
      return 1;
    }
    log::Flush();
    return 0;
  }
  if (flags.info) {
    if (auto err = Info(std::cout, *cfg, VarsURL(cfg->ExpvarPort))) {
      log::Flush();
      return 1;
    }
    fwd->Stop({});
    return -1;
  }
  StatusServer status(cfg->ExpvarPort);
  status.Start();
  auto collector = Collector::New(*cfg, CheckList());
  if (!collector) {
    (void)log::Criticalf("Error creating collector: %s", collector.error());
    log::Flush();
    return 1;
  }
  (*collector)->Run(exit);
  fwd->Stop(checkIDs);
  status.Stop();
  return -1;
}

}  // namespace kelvane::taskwatch::app
