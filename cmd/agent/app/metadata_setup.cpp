#include "cmd/agent/app/metadata_setup.h"

#include "cmd/agent/common/common.h"
#include "pkg/autodiscovery/autoconfig.h"
#include "pkg/collector/metadata/agentchecks/agentchecks.h"
#include "pkg/collector/python/callbacks.h"
#include "pkg/config/config.h"
#include "pkg/metadata/common/common.h"
#include "pkg/metadata/host/host.h"
#include "pkg/metadata/inventory.h"
#include "pkg/metadata/metadata.h"
#include "pkg/serializer/metric_serializer.h"
#include "pkg/serializer/serializer.h"
#include "pkg/status/status.h"
#include "pkg/util/cloudproviders/cloudproviders.h"
#include "pkg/util/cloudproviders/gce/gce.h"
#include "pkg/util/ec2/ec2.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/hostname/kubelet/kubelet.h"
#include "pkg/util/kubernetes/clustername/clustername.h"
#include "pkg/util/kubernetes/hostinfo/hostinfo.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::agent::app {

namespace {

std::unique_ptr<metadata::Scheduler>& Sched() {
  static std::unique_ptr<metadata::Scheduler> s;
  return s;
}

// The agent-checks payload as a catalog collector.
class AgentChecksCollector final : public metadata::Collector {
 public:
  util::Error Send(const util::Context& ctx, serializer::MetricSerializer* srl) override {
    auto* full = dynamic_cast<serializer::Serializer*>(srl);
    if (!full) return util::Error("unable to submit agentchecks metadata payload, no serializer");
    return collector::agentchecks::AgentChecksCollector{}.Send(
        ctx, [full](const marshaler::JSONMarshaler& m) { return full->SendAgentchecksMetadata(m); });
  }
};

void InstallAgentChecksSources() {
  collector::agentchecks::Sources s;
  s.hostname = [](const util::Context& ctx) { return hostname::GetHostname(ctx); };
  s.uuid = [] { return metadata::common::GetUUID(); };
  s.hostMeta = [](const util::Context& ctx, const std::string& name) {
    hostname::HostnameData hn;
    hn.Hostname = name;
    metadata::host::Meta m = metadata::host::GetMeta(ctx, hn);
    return collector::agentchecks::Meta{m.SocketHostname, m.Timezones,  m.SocketFqdn,    m.EC2Hostname, m.Hostname,
                                        m.HostAliases,    m.InstanceID, m.AgentHostname, m.ClusterName};
  };
  // Each recorded host and source type once, then forgotten; a later
  // record of the same pair replaces the earlier tags.
  s.externalHostTags = [] {
    std::vector<collector::agentchecks::ExternalHostTags> out;
    for (auto& e : collector::python::TakeExternalHostTags()) {
      bool replaced = false;
      for (auto& [host, bySource] : out) {
        if (host == e.hostname && bySource.count(e.sourceType)) {
          bySource[e.sourceType] = e.tags;
          replaced = true;
        }
      }
      if (!replaced) out.push_back({e.hostname, {{e.sourceType, e.tags}}});
    }
    return out;
  };
  s.configErrors = [] { return autodiscovery::GetConfigErrors(); };
  s.jmxStartupError = [] { return status::GetJMXStartupError().LastError; };
  collector::agentchecks::SetSources(std::move(s));
  metadata::RegisterCollector("agent_checks", std::make_shared<AgentChecksCollector>());
}

}  // namespace

void InstallHostSources() {
  metadata::host::UpdateSources([](metadata::host::Sources& s) {
    s.ec2Hostname = [](const util::Context& ctx) { return ec2::GetHostname(ctx); };
    s.ec2InstanceID = [](const util::Context& ctx) { return ec2::GetInstanceID(ctx); };
    s.ec2PublicIPv4 = [](const util::Context& ctx) { return ec2::GetPublicIPv4(ctx); };
    s.gcePublicIPv4 = [](const util::Context& ctx) { return gce::GetPublicIPv4(ctx); };
    s.networkID = [](const util::Context& ctx) { return cloudproviders::GetNetworkID(ctx); };
    s.hostAliases = [](const util::Context& ctx) -> std::expected<std::vector<std::string>, util::Error> {
      return cloudproviders::GetHostAliases(ctx);
    };
    s.ec2Tags = [](const util::Context& ctx) { return ec2::GetTags(ctx); };
    s.gceTags = [](const util::Context& ctx) { return gce::GetTags(ctx); };
    s.kubernetesTags = [](const util::Context& ctx) { return hostinfo::GetTags(ctx); };
    s.metaClusterName = [](const util::Context& ctx, const std::string& name) {
      return kubelet::GetMetaClusterNameText(ctx, name);
    };
    s.clusterName = [](const util::Context& ctx, const std::string& name) {
      return clustername::GetClusterName(ctx, name);
    };
  });
}

namespace {

// What the inventories read of the checks: the configurations `engine`
// loaded and the instances `coll` runs (nothing of a null one).
inventories::AutoConfigFunc LoadedConfigsOf(autodiscovery::AutoConfig* engine) {
  if (engine == nullptr) return {};
  return [engine] {
    std::vector<inventories::LoadedConfig> out;
    engine->MapOverLoadedConfigs([&](const std::map<std::string, integration::Config>& configs) {
      for (const auto& [digest, c] : configs) out.push_back({c.Name, c.Provider});
    });
    return out;
  };
}

inventories::InstanceIDsFunc InstanceIDsOf(collector::CollectorPtr coll) {
  if (!coll) return {};
  return [coll](const std::string& name) { return coll->GetAllInstanceIDs(name); };
}

}  // namespace

util::Error StartMetadata(config::Config& cfg, serializer::MetricSerializer* srl, autodiscovery::AutoConfig* engine,
                          collector::CollectorPtr coll) {
  InstallAgentChecksSources();
  InstallHostSources();
  metadata::SchedulerOptions opts;
  opts.cfg = &cfg;
  opts.errorStop = [] { (void)common::ErrorStopQueue().TrySend(true); };
  Sched() = metadata::NewScheduler(srl, std::move(opts));
  if (util::Error err = metadata::SetupMetadataCollection(*Sched(), metadata::DefaultCollectorNames())) return err;
  if (!cfg.GetBool("inventories_enabled")) {
    log::Info("Metadata inventory collection disabled");
    return {};
  }
  return metadata::SetupInventories(*Sched(), LoadedConfigsOf(engine), InstanceIDsOf(std::move(coll)));
}

void SetupInventoriesExpvarOf(autodiscovery::AutoConfig* engine, collector::CollectorPtr coll) {
  metadata::SetupInventoriesExpvar(LoadedConfigsOf(engine), InstanceIDsOf(std::move(coll)));
}

std::vector<std::string> SourcesLeftUnset() {
  std::vector<std::string> out;
  auto add = [&out](std::string_view component, const std::vector<std::string>& names) {
    for (const auto& n : names) out.push_back(util::Sprintf("%s.%s", component, n));
  };
  add("status", status::MissingSources());
  add("host", metadata::host::MissingSources());
  add("agent_checks", collector::agentchecks::MissingSources());
  // Behind the host payload's cluster name and tags.
  if (!clustername::ClusterNameLookupInstalled()) out.emplace_back("clustername.lookup");
  return out;
}

void ReportSourcesLeftUnset() {
  const std::vector<std::string> unset = SourcesLeftUnset();
  if (unset.empty()) {
    log::Info("Every source of the status record and the metadata payloads is installed");
    return;
  }
  std::string names;
  for (const auto& n : unset) names += (names.empty() ? "" : ", ") + n;
  log::Warnf("Sources left unset, their answers stay empty: %s", names);
}

void StopMetadata() {
  // The inventories task triggers the scheduler: it ends first.
  inventories::StopMetadataUpdatedTask();
  if (Sched()) Sched()->Stop();
}

}  // namespace kelvane::agent::app
