#include "pkg/util/cloudproviders/cloudproviders.h"

#include <functional>
#include <span>

#include "pkg/config/derived.h"
#include "pkg/config/keys.h"
#include "pkg/metadata/inventories/inventories.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/cloudproviders/alibaba/alibaba.h"
#include "pkg/util/cloudproviders/azure/azure.h"
#include "pkg/util/cloudfoundry/garden.h"
#include "pkg/util/cloudproviders/gce/gce.h"
#include "pkg/util/cloudproviders/tencent/tencent.h"
#include "pkg/util/ec2/ec2.h"
#include "pkg/util/ecs/ecs.h"
#include "pkg/util/hostname/kubelet/kubelet.h"
#include "pkg/util/log/log.h"
#include "pkg/util/sort_uniq.h"
#include "pkg/util/strfmt.h"

namespace kelvane::cloudproviders {
namespace {

struct cloudProviderDetector {
  std::string name;
  std::function<bool(const util::Context&)> callback;
};
struct cloudProviderNTPDetector {
  std::string name;
  std::function<std::vector<std::string>(const util::Context&)> callback;
};

std::string QuoteList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += " ";
    out += util::QuoteToASCII(v[i]);
  }
  return out + "]";
}

}  // namespace

void DetectCloudProvider(const util::Context& ctx) {
  const cloudProviderDetector detectors[] = {
      {"AWS", ecs::IsRunningOn}, {"AWS", ec2::IsRunningOn},         {"GCP", gce::IsRunningOn},
      {"Azure", azure::IsRunningOn}, {"Alibaba", alibaba::IsRunningOn}, {"Tencent", tencent::IsRunningOn},
  };
  for (const auto& d : detectors) {
    if (ctx.Err()) break;
    if (d.callback(ctx)) {
      inventories::SetAgentMetadata("cloud_provider", d.name);
      log::Infof("Cloud provider %s detected", d.name);
      return;
    }
  }
  log::Info("No cloud provider detected");
}

std::vector<std::string> GetCloudProviderNTPHosts(const util::Context& ctx) {
  const cloudProviderNTPDetector detectors[] = {
      {"AWS", ecs::GetNTPHosts},           {"AWS", ec2::GetNTPHosts},         {"GCP", gce::GetNTPHosts},
      {"Azure", azure::GetNTPHosts},  {"Alibaba", alibaba::GetNTPHosts}, {"Tencent", tencent::GetNTPHosts},
  };
  for (const auto& d : detectors) {
    std::vector<std::string> servers = d.callback(ctx);
    if (servers.empty()) continue;
    if (auto replaced = config::Global().GetStringSlice("test_endpoints.ntp_hosts"); !replaced.empty()) {
      servers.assign(replaced.begin(), replaced.end());
    }
    log::Infof("Using NTP servers from %s cloud provider: %s", d.name, QuoteList(servers));
    return servers;
  }
  return {};
}

std::vector<std::string> GetHostAliases(const util::Context& ctx) {
  std::vector<std::string> aliases = config::GetValidHostAliases();
  if (auto a = alibaba::GetHostAlias(ctx); !a) {
    log::Debugf("no Alibaba Host Alias: %s", a.error());
  } else if (!a->empty()) {
    aliases.push_back(*a);
  }
  if (auto a = azure::GetHostAlias(ctx); !a) {
    log::Debugf("no Azure Host Alias: %s", a.error());
  } else if (!a->empty()) {
    aliases.push_back(*a);
  }
  if (auto g = gce::GetHostAliases(ctx)) aliases.insert(aliases.end(), g->begin(), g->end());
  if (auto cf = cloudfoundry::GetHostAliases(ctx); !cf) {
    log::Debugf("no Cloud Foundry Host Alias: %s", cf.error());
  } else {
    aliases.insert(aliases.end(), cf->begin(), cf->end());
  }
  if (auto a = kubelet::GetHostAlias(ctx); !a) {
    log::Debugf("no Kubernetes Host Alias (through kubelet API): %s", a.error());
  } else if (!a->empty()) {
    aliases.push_back(*a);
  }
  if (auto a = tencent::GetHostAlias(ctx); !a) {
    log::Debugf("no Tencent Host Alias: %s", a.error());
  } else if (!a->empty()) {
    aliases.push_back(*a);
  }
  const size_t kept = util::SortUniqInPlace(std::span(aliases)).size();
  aliases.resize(kept);
  return aliases;
}

std::expected<std::string, util::Error> GetNetworkID(const util::Context& ctx) {
  const std::string key = cache::BuildAgentKey("networkID");
  if (auto v = cache::SharedCache().Get(key)) {
    if (const auto* s = std::any_cast<std::string>(&*v)) return *s;
  }
  auto store = [&](const std::string& id) { cache::SharedCache().Set(key, id, cache::Cache::kNoExpiration); };
  if (std::string configured = config::Global().GetString("network.id"); !configured.empty()) {
    store(configured);
    log::Debugf("GetNetworkID: using configured network ID: %s", configured);
    return configured;
  }
  log::Debug("GetNetworkID trying GCE");
  if (auto id = gce::GetNetworkID(ctx)) {
    store(*id);
    log::Debugf("GetNetworkID: using network ID from GCE metadata: %s", *id);
    return *id;
  }
  log::Debug("GetNetworkID trying EC2");
  if (auto id = ec2::GetNetworkID(ctx)) {
    store(*id);
    log::Debugf("GetNetworkID: using network ID from EC2 metadata: %s", *id);
    return *id;
  }
  return std::unexpected(util::Error("could not detect network ID"));
}

void RegisterDiagnoses() {
  ec2::RegisterDiagnosis();
  gce::RegisterDiagnosis();
  azure::RegisterDiagnosis();
  alibaba::RegisterDiagnosis();
  tencent::RegisterDiagnosis();
  ecs::RegisterDiagnoses();
}

}  // namespace kelvane::cloudproviders
