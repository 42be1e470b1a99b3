/*
 * Combines the separate cloud clients into answers for the host as a whole: its aliases, its
 * network ID, the sources of the host metadata and the diagnoses. InstallHostSources hands the
 * metadata code callbacks that run a look-up only when called, two of them leading back to
 * GetHostAliases and GetNetworkID here. Both set-up functions do their work once per process. The
 * network ID is kept in the shared cache, while the aliases are gathered anew on each call.
 */
#include "pkg/util/cloudproviders/instance/instance.h"

#include <any>
#include <mutex>
#include <span>

#include "pkg/config/config.h"
#include "pkg/config/derived.h"
#include "pkg/metadata/host/host.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/cloudproviders/alibaba/alibaba.h"
#include "pkg/util/cloudproviders/azure/azure.h"
#include "pkg/util/cloudproviders/gce/gce.h"
#include "pkg/util/cloudproviders/tencent/tencent.h"
#include "pkg/util/ec2/ec2.h"
#include "pkg/util/log/log.h"
#include "pkg/util/sort_uniq.h"

namespace kelvane::cloudproviders::instance {

void InstallHostSources() {
  static std::once_flag once;
  std::call_once(once, [] {
    metadata::host::UpdateSources([](metadata::host::Sources& s) {
      // Fills only sources that are still empty, so one set earlier, for instance by a test, is
      // kept.
      auto keep = [](auto& source, auto fn) {
        if (!source) source = std::move(fn);
      };
      keep(s.ec2Hostname, [](const util::Context& ctx) { return ec2::GetHostname(ctx); });
      keep(s.ec2InstanceID, [](const util::Context& ctx) { return ec2::GetInstanceID(ctx); });
      keep(s.ec2PublicIPv4, [](const util::Context& ctx) { return ec2::GetPublicIPv4(ctx); });
      keep(s.gcePublicIPv4, [](const util::Context& ctx) { return gce::GetPublicIPv4(ctx); });
      keep(s.networkID, [](const util::Context& ctx) { return GetNetworkID(ctx); });
      // The return type is spelled out because GetHostAliases gives a plain vector and the source
      // expects a std::expected.
      keep(s.hostAliases, [](const util::Context& ctx) -> std::expected<std::vector<std::string>, util::Error> {
        return GetHostAliases(ctx);
      });
    });
  });
}

// The flag keeps a second call from registering the same five diagnoses again.
void RegisterDiagnoses() {
  static std::once_flag once;
  std::call_once(once, [] {
    ec2::RegisterDiagnosis();
    gce::RegisterDiagnosis();
    azure::RegisterDiagnosis();
    alibaba::RegisterDiagnosis();
    tencent::RegisterDiagnosis();
  });
}

// Starts with the configured aliases and adds what each cloud reports. A provider that fails is
// logged at debug level and skipped, so one cloud's error does not cost the aliases of the others.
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
  // No else branch: gce::GetHostAliases logs its own failures and returns a list that may be
  // empty.
  if (auto g = gce::GetHostAliases(ctx)) aliases.insert(aliases.end(), g->begin(), g->end());
  if (auto a = tencent::GetHostAlias(ctx); !a) {
    log::Debugf("no Tencent Host Alias: %s", a.error());
  } else if (!a->empty()) {
    aliases.push_back(*a);
  }
  // Sorts, moves the distinct names to the front and cuts off the rest: {"b", "a", "b"} becomes
  // {"a", "b"}. The order of the providers is lost.
  aliases.resize(util::SortUniqInPlace(std::span(aliases)).size());
  return aliases;
}

// Tries the cache, then `network.id`, GCE and EC2, and stores the first hit without expiry. While
// that entry exists, a later change of `network.id` has no effect.
std::expected<std::string, util::Error> GetNetworkID(const util::Context& ctx) {
  const std::string key = cache::BuildAgentKey("networkID");
  if (auto v = cache::SharedCache().Get(key)) {
    // The pointer form of any_cast gives null for another type, so such an entry counts as a miss
    // and does not throw.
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
  // Failure is not stored, so the next call goes through all the sources again.
  return std::unexpected(util::Error("could not detect network ID"));
}

}  // namespace kelvane::cloudproviders::instance
