/*
 * Builds a host name from the node name that the kubelet reports and the cluster name, joined by a
 * dash. The provider and the meta text get the cluster name through one helper, which returns the
 * compliant and the given spelling as a pair so that callers can see whether anything was
 * replaced. Each path asks a replaceable feature check first. Without the feature the provider
 * succeeds with an empty name and leaves it to the validation in its callers to refuse it.
 */
#include "pkg/util/hostname/kubelet/kubelet.h"

#include "pkg/config/derived.h"
#include "pkg/config/features.h"
#include "pkg/util/kubernetes/clustername/clustername.h"
#include "pkg/util/kubernetes/kubelet/kubelet.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::kubelet {

namespace {

// A function-local static, so the check exists by its first use whatever the order of static
// initialisation.
FeatureCheck& featureCheck() {
  static FeatureCheck f = [] { return config::IsFeaturePresent(config::kKubernetes); };
  return f;
}

}  // namespace

// Hands back the check that was in place, so that a test can restore it. The swap takes no lock.
FeatureCheck SetKubernetesFeatureCheckForTest(FeatureCheck check) {
  return std::exchange(featureCheck(), std::move(check));
}

// Every character but the underscore is kept: "my_cluster" gives ("my-cluster", "my_cluster").
std::pair<std::string, std::string> makeClusterNameRFC1123Compliant(std::string_view cluster_name) {
  std::string compliant(cluster_name);
  for (auto& c : compliant) {
    if (c == '_') c = '-';
  }
  return {compliant, std::string(cluster_name)};
}

std::pair<std::string, std::string> getRFC1123CompliantClusterName(const util::Context& ctx, std::string_view hostname) {
  if (!featureCheck()()) return {};
  return makeClusterNameRFC1123Compliant(clustername::GetClusterName(ctx, hostname));
}

std::expected<std::string, util::Error> HostnameProvider(const util::Context& ctx, const hostname::Options*) {
  if (!featureCheck()()) return std::string();
  auto ku = GetKubeUtil();
  if (!ku) return std::unexpected(ku.error());
  auto node = (*ku)->GetNodename(ctx);
  if (!node) {
    return std::unexpected(util::Errorf("couldn't fetch the host nodename from the kubelet: %s", node.error()));
  }
  auto [compliant, given] = getRFC1123CompliantClusterName(ctx, *node);
  // The bare node name is returned here, so that no dash is left hanging at its end.
  if (compliant.empty()) {
    log::Debug("Now using plain kubernetes nodename as an alias: no cluster name was set and none could be autodiscovered");
    return *node;
  }
  if (compliant != given) {
    log::Debugf("hostAlias: cluster name: '%s' contains `_`, replacing it with `-` to be RFC1123 compliant", given);
  }
  return *node + "-" + compliant;
}

std::expected<std::string, util::Error> GetHostAlias(const util::Context& ctx) {
  auto name = HostnameProvider(ctx, nullptr);
  if (!name) return std::unexpected(util::Errorf("couldn't extract a host alias from the kubelet: %s", name.error()));
  if (auto err = config::ValidHostname(*name)) {
    return std::unexpected(util::Errorf("couldn't extract a host alias from the kubelet: %s", err));
  }
  return name;
}

std::string GetMetaClusterNameText(const util::Context& ctx, std::string_view hostname) {
  auto [compliant, given] = getRFC1123CompliantClusterName(ctx, hostname);
  // Also true when both are empty, so an unknown cluster gives an empty text and no empty
  // brackets.
  if (compliant == given) return compliant;
  return util::Sprintf("%s (original name: %s)", compliant, given);
}

}  // namespace kelvane::kubelet
