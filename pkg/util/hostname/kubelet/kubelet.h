// The host-name provider "kubelet": the Kubernetes node name, followed by
// "-" and the cluster name (in RFC 1123 form) when one is known. It also
// gives the host alias.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/hostname/provider.h"

namespace kelvane::kubelet {

// Empty name and no error without the feature "kubernetes".
[[nodiscard]] std::expected<std::string, util::Error> HostnameProvider(const util::Context& ctx,
                                                                       const hostname::Options* options);
// The provider's answer when it is a valid host name; else "couldn't
// extract a host alias from the kubelet: %s".
[[nodiscard]] std::expected<std::string, util::Error> GetHostAlias(const util::Context& ctx);
// The compliant cluster name, or "%s (original name: %s)" when it differs.
std::string GetMetaClusterNameText(const util::Context& ctx, std::string_view hostname);

// "_" replaced by "-": (compliant, given).
std::pair<std::string, std::string> makeClusterNameRFC1123Compliant(std::string_view cluster_name);
std::pair<std::string, std::string> getRFC1123CompliantClusterName(const util::Context& ctx, std::string_view hostname);

// Whether the feature "kubernetes" was detected; replaceable for tests.
using FeatureCheck = std::function<bool()>;
FeatureCheck SetKubernetesFeatureCheckForTest(FeatureCheck check);

}  // namespace kelvane::kubelet
