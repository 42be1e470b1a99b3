/*
 * Finds the cluster name once per record and the cluster ID once per cached value. The name comes
 * from the configuration, else from the first cloud provider with a non-empty answer, else from
 * the node label, and is lower-cased before it is stored. InstallClusterNameLookup puts this
 * search behind GetClusterName. GetClusterID works apart from that record and keeps its result in
 * the shared cache.
 */
#include "pkg/util/kubernetes/clustername/lookup.h"

#include <cstdlib>
#include <regex>

#include "pkg/config/keys.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/cloudproviders/azure/azure.h"
#include "pkg/util/cloudproviders/gce/gce.h"
#include "pkg/util/ec2/ec2.h"
#include "pkg/util/fleetward/fleetward.h"
#include "pkg/util/kubernetes/clustername/clustername.h"
#include "pkg/util/kubernetes/hostinfo/hostinfo.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::clustername {

bool ValidClusterName(std::string_view name) {
  // The whole name must match, token by token: "a1.b-2" passes, while "ab-" fails because a token
  // must end in a letter or digit. The static pattern is compiled on the first call only.
  static const std::regex re(R"(^([a-z]([a-z0-9\-]*[a-z0-9])?\.)*([a-z]([a-z0-9\-]*[a-z0-9])?)$)");
  return std::regex_match(name.begin(), name.end(), re);
}

std::unique_ptr<clusterNameData> newClusterNameData() {
  auto d = std::make_unique<clusterNameData>();
  d->providers["gce"] = [](const util::Context& ctx) { return gce::GetClusterName(ctx); };
  d->providers["azure"] = [](const util::Context& ctx) { return azure::GetClusterName(ctx); };
  d->providers["ec2"] = [](const util::Context& ctx) { return ec2::GetClusterName(ctx); };
  d->nodeLabel = [](const util::Context& ctx) { return hostinfo::GetNodeClusterNameLabel(ctx); };
  return d;
}

std::string getClusterName(const util::Context& ctx, clusterNameData& data, std::string_view hostname) {
  // The lock is held through the whole search, so callers that arrive meanwhile wait and then read
  // the stored name instead of asking the providers again.
  std::lock_guard lock(data.mutex);
  if (data.initDone) return data.clusterName;
  const auto& cfg = config::Global();
  std::string name = cfg.GetString("cluster_name");
  if (!name.empty()) {
    log::Infof("Got cluster name %s from config", name);
    // The check runs only when the setting is both set and false; with it unset the configured
    // name is taken as it is.
    if (cfg.IsSet("skip_validate_clustername") && !cfg.GetBool("skip_validate_clustername")) {
      std::string alias = std::string(hostname) + "-" + name;
      if (!ValidClusterName(name) || alias.size() > 255) {
        log::Errorf(
            "\"%s\" isn’t a valid cluster name. It must be dot-separated tokens where tokens start with a lowercase "
            "letter followed by lowercase letters, numbers, or hyphens, and cannot end with a hyphen nor have a dot "
            "adjacent to a hyphen and \"%s\" must not exceed 255 chars",
            name, alias);
        log::Error("As a consequence, the cluster name provided by the config will be ignored");
        name.clear();
      }
    }
  }
  if (name.empty()) {
    // The map iterates by key, so azure is asked first, then ec2, then gce; an error or an empty
    // answer moves on to the next.
    for (const auto& [provider, fn] : data.providers) {
      log::Debugf("Trying to auto discover the cluster name from the %s API...", provider);
      auto got = fn(ctx);
      if (!got) {
        log::Debugf("Unable to auto discover the cluster name from the %s API: %s", provider, got.error());
        continue;
      }
      if (got->empty()) continue;
      name = *got;
      log::Infof("Using cluster name %s auto discovered from the %s API", name, provider);
      // A bad ending is only logged: "prod-" is still used.
      if (name.back() == '-' || name.back() == '_') {
        log::Error("Registering an invalid clusterName as they are not allowed to end with `_` or `-`");
      }
      break;
    }
  }
  if (name.empty() && data.nodeLabel) {
    auto label = data.nodeLabel(ctx);
    if (!label) {
      log::Debugf("Unable to auto discover the cluster name from node label : %s", label.error());
    } else {
      name = *label;
    }
  }
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!name.empty() && lower != name) {
    log::Infof("Putting cluster name %q in lowercase, became: %q", name, lower);
    name = lower;
  }
  // An empty result is stored as well, so initDone, not the name, tells whether the search has
  // run.
  data.clusterName = name;
  data.initDone = true;
  return name;
}

void InstallClusterNameLookup() {
  // The record is a static built on the first call, so the lambda needs no capture and a repeated
  // install keeps the name already found.
  static std::unique_ptr<clusterNameData> data = newClusterNameData();
  SetClusterNameImpl([](const util::Context& ctx, std::string_view host) { return getClusterName(ctx, *data, host); });
}

std::expected<std::string, util::Error> GetClusterID() {
  const std::string key = cache::BuildAgentKey("orchestratorClusterID");
  if (auto v = cache::SharedCache().Get(key)) {
    if (auto* s = std::any_cast<std::string>(&*v)) return *s;
  }
  std::string candidate;
  const char* envName = "ZR_ORCHESTRATOR_CLUSTER_ID";
  // A variable that is set but empty counts as present: the Fleetward is not asked and the length
  // check below fails.
  if (const char* env = std::getenv(envName)) {
    candidate = env;
  } else {
    log::Debugf("Cluster ID env variable %s is missing, calling the Fleetward", envName);
    auto fw = fleetward::GetFleetwardClient();
    if (!fw) return std::unexpected(fw.error());
    auto id = (*fw)->GetKubernetesClusterID();
    if (!id) return std::unexpected(id.error());
    candidate = *id;
    log::Debugf("Cluster ID retrieved from the Fleetward, set to %s", candidate);
  }
  if (candidate.size() != 36) return std::unexpected(util::Errorf("Unexpected value for Cluster ID: %s, ignoring it", candidate));
  // Only an ID that passed the length check is cached, so after an error the next call tries
  // afresh.
  cache::SharedCache().Set(key, candidate, cache::Cache::kNoExpiration);
  return candidate;
}

}  // namespace kelvane::clustername
