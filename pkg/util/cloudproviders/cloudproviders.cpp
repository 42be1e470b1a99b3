#include "pkg/util/cloudproviders/cloudproviders.h"

#include <functional>
#include <mutex>
#include <span>

#include "pkg/config/derived.h"
#include "pkg/config/keys.h"
#include "pkg/metadata/inventories/inventories.h"
#include "pkg/util/cloudfoundry/garden.h"
#include "pkg/util/cloudproviders/alibaba/alibaba.h"
#include "pkg/util/cloudproviders/azure/azure.h"
#include "pkg/util/cloudproviders/gce/gce.h"
#include "pkg/util/cloudproviders/instance/instance.h"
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
  std::vector<std::string> aliases = instance::GetHostAliases(ctx);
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
  const size_t kept = util::SortUniqInPlace(std::span(aliases)).size();
  aliases.resize(kept);
  return aliases;
}

std::expected<std::string, util::Error> GetNetworkID(const util::Context& ctx) { return instance::GetNetworkID(ctx); }

void RegisterDiagnoses() {
  static std::once_flag once;
  std::call_once(once, [] {
    instance::RegisterDiagnoses();
    ecs::RegisterDiagnoses();
  });
}

}  // namespace kelvane::cloudproviders
