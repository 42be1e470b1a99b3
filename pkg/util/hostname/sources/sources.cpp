/*
 * Fills the host-name registry and the set of cloud facts with lambdas that forward to the Docker,
 * kubelet, ECS and Fargate code. Apart from the swarm check, those lookups happen when a lambda is
 * run and not at registration.
 */
#include "pkg/util/hostname/sources/sources.h"

#include <mutex>

#include "pkg/config/features.h"
#include "pkg/util/docker/hostname.h"
#include "pkg/util/ecs/ecs.h"
#include "pkg/util/fargate/fargate.h"
#include "pkg/util/hostname/cloud/cloud.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/hostname/kubelet/kubelet.h"
#include "pkg/util/hostname/provider.h"
#include "pkg/util/kubernetes/clustername/clustername.h"
#include "pkg/util/kubernetes/kubelet/kubelet.h"

namespace kelvane::hostname::sources {

void RegisterContainers() {
  // A provider that was replaced after the first call is not overwritten by a later one.
  static std::once_flag once;
  std::call_once(once, [] {
    // The Docker client itself is installed apart (docker/hostname.h).
    RegisterHostnameProvider("docker",
                             [](const util::Context& ctx, const Options*) { return docker::HostnameProvider(ctx); });
    // Asked once, at registration, so a swarm joined later does not add the provider.
    if (config::IsDockerSwarm()) {
      RegisterHostnameProvider("dockerswarm",
                               [](const util::Context& ctx, const Options*) -> std::expected<std::string, util::Error> {
                                 return clustername::GetClusterName(ctx, "");
                               });
    }
    RegisterHostnameProvider("kubelet", [](const util::Context& ctx, const Options* opts) {
      return kubelet::HostnameProvider(ctx, opts);
    });
    // The facts of the cloud sources stay as they were set.
    CloudSources s = RegisterCloudSources({});
    // Three fields of the returned set are changed before it is registered again; the rest go back
    // as they came.
    s.isECSInstance = [] { return ecs::IsECSInstance(); };
    s.isFargateInstance = [](const util::Context& ctx) { return fargate::IsFargateInstance(ctx); };
    // A missing kubelet client gives an error and not false, so that "unknown" stays apart from
    // "no".
    s.isAgentKubeHostNetwork = [](const util::Context& ctx) -> std::expected<bool, util::Error> {
      auto ku = kubelet::GetKubeUtil();
      if (!ku) return std::unexpected(ku.error());
      return (*ku)->IsAgentHostNetwork(ctx);
    };
    (void)RegisterCloudSources(std::move(s));
  });
}

// The container step edits the cloud set it finds, so it runs after the cloud one.
void Register() {
  cloud::Register();
  RegisterContainers();
}

}  // namespace kelvane::hostname::sources
