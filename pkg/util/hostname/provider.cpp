#include "pkg/util/hostname/provider.h"

#include "pkg/config/derived.h"
#include "pkg/config/features.h"
#include "pkg/util/cloudproviders/azure/azure.h"
#include "pkg/util/cloudproviders/gce/gce.h"
#include "pkg/util/docker/hostname.h"
#include "pkg/util/ec2/ec2.h"
#include "pkg/util/hostname/file/file.h"
#include "pkg/util/hostname/kubelet/kubelet.h"
#include "pkg/util/kubernetes/clustername/clustername.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::hostname {

namespace {

using Registry = std::map<std::string, Provider, std::less<>>;

Registry MakeRegistry() {
  Registry r;
  r["azure"] = [](const util::Context& ctx, const Options*) { return azure::GetHostname(ctx); };
  r["docker"] = [](const util::Context& ctx, const Options*) { return docker::HostnameProvider(ctx); };
  if (config::IsDockerSwarm()) {
    r["dockerswarm"] = [](const util::Context& ctx, const Options*) -> std::expected<std::string, util::Error> {
      return clustername::GetClusterName(ctx, "");
    };
  }
  r["ec2"] = [](const util::Context& ctx, const Options*) { return ec2::HostnameProvider(ctx); };
  r["file"] = [](const util::Context& ctx, const Options* opts) { return file::HostnameProvider(ctx, opts); };
  r["gce"] = [](const util::Context& ctx, const Options*) { return gce::HostnameProvider(ctx); };
  r["kubelet"] = [](const util::Context& ctx, const Options* opts) { return kubelet::HostnameProvider(ctx, opts); };
  return r;
}

Registry& registry() {
  static Registry r = MakeRegistry();
  return r;
}

}  // namespace

void RegisterHostnameProvider(std::string_view name, Provider provider) {
  registry().insert_or_assign(std::string(name), std::move(provider));
}

std::optional<Provider> GetProvider(std::string_view name) {
  auto& r = registry();
  if (auto it = r.find(name); it != r.end()) return it->second;
  return std::nullopt;
}

std::expected<std::string, util::Error> GetHostname(const util::Context& ctx, std::string_view provider_name,
                                                    const Options* options) {
  auto provider = GetProvider(provider_name);
  if (!provider) return std::unexpected(util::Errorf("hostname provider %s not found", provider_name));
  log::Debugf("GetHostname trying provider '%s' ...", provider_name);
  auto name = (*provider)(ctx, options);
  if (!name) return name;
  if (config::ValidHostname(*name)) {
    return std::unexpected(util::Errorf("Invalid hostname '%s' from %s provider", *name, provider_name));
  }
  return name;
}

}  // namespace kelvane::hostname
