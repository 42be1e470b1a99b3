// The programs' shared set-up: the services a program installs at start,
// before its own entry runs, and which program takes which. Every program
// (agent, spanhub, taskwatch, lumora) calls Install for itself first thing
// in main, so that a shared service is added here once and reaches every
// program the table gives it to:
//
//   int main(int argc, char** argv) {
//     kelvane::setup::Install<kelvane::setup::Program::kSpanhub>();
//     ...
//   }
//
// Each service is installed by a library of its own (the subfolders), which
// a program links only when its row takes the service: a program links and
// starts nothing of a service it never reaches. Installing registers only
// (hooks, providers, catalog entries); what runs is started later by the
// component that is on.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace kelvane::setup {

enum class Program : uint8_t { kAgent, kSpanhub, kTaskwatch, kLumora };

enum class Service : uint8_t {
  // Secret handles of the configuration resolved through the secrets
  // backend at every load (secrets/).
  kSecrets,
  // The host-name providers "azure", "ec2", "gce" and their facts (cloud/).
  kCloudHostname,
  // The host-name providers "docker" with the engine's client, "kubelet",
  // "dockerswarm", the agent container's UTS mode, the ECS, Fargate and
  // host-network facts (containers/).
  kContainerHostname,
  // The Kubernetes cluster-name lookup: the "kubelet" host name and the
  // cluster tags take the cluster name (kubernetes/).
  kClusterName,
  // The workload metadata store's collectors "docker", "containerd",
  // "ecs" and "kubelet" (workloads/).
  kWorkloadCollectors,
  // The tag collector "workloadmeta" over that store: container, pod and
  // task tags (workloads/).
  kWorkloadTags,
  // The tag collector "cloudfoundry" of Garden cells (cloudfoundry/).
  kCloudFoundryTags,
  // The tag collector "static" of EKS Fargate (fargate/).
  kStaticTags,
  // The container listing's cgroup figures and the Cloud Foundry cell's
  // containers (listing/).
  kCloudFoundryContainers,
  // The cloud instance's own facts for a program without the container and
  // cluster code: the host payload's EC2 and GCE sources, aliases and
  // network ID, and the five cloud metadata diagnoses (instance/). The
  // agent installs its fuller sources with its metadata.
  kCloudInstance,
};
inline constexpr size_t kServiceCount = static_cast<size_t>(Service::kCloudInstance) + 1;

// What each service is called in logs and tests.
std::string_view Name(Service s);
std::string_view Name(Program p);

// A set of services.
class Services {
 public:
  constexpr Services() = default;
  constexpr Services(std::initializer_list<Service> list) {
    for (Service s : list) bits_ |= Bit(s);
  }
  [[nodiscard]] constexpr bool Has(Service s) const { return (bits_ & Bit(s)) != 0; }
  friend constexpr bool operator==(Services, Services) = default;

 private:
  static constexpr uint32_t Bit(Service s) { return uint32_t{1} << static_cast<unsigned>(s); }
  uint32_t bits_ = 0;
};

// Which services each program takes: what its own code reaches.
constexpr Services ServicesOf(Program p) {
  using enum Service;
  switch (p) {
    case Program::kAgent:
      return {kSecrets,      kCloudHostname,    kContainerHostname,     kClusterName, kWorkloadCollectors,
              kWorkloadTags, kCloudFoundryTags, kCloudFoundryContainers};
    case Program::kSpanhub:
      return {kSecrets,      kCloudHostname,   kContainerHostname, kClusterName, kWorkloadCollectors,
              kWorkloadTags, kCloudFoundryTags};
    case Program::kTaskwatch:
      // Its tagger is of the older form: Garden and Fargate's static tags.
      return {kSecrets,          kCloudHostname, kContainerHostname,     kClusterName,
              kCloudFoundryTags, kStaticTags,    kCloudFoundryContainers};
    case Program::kLumora:
      // The tray resolves no secrets and has no container code; its flare
      // resolves the host name, the cloud's among the sources, and tells of
      // the cloud instance as the agent's does.
      return {kCloudHostname, kCloudInstance};
  }
  return {};
}

// Installs one service; each is defined by the library of its subfolder.
template <Service S>
void InstallService();
template <>
void InstallService<Service::kSecrets>();
template <>
void InstallService<Service::kCloudHostname>();
template <>
void InstallService<Service::kContainerHostname>();
template <>
void InstallService<Service::kClusterName>();
template <>
void InstallService<Service::kWorkloadCollectors>();
template <>
void InstallService<Service::kWorkloadTags>();
template <>
void InstallService<Service::kCloudFoundryTags>();
template <>
void InstallService<Service::kStaticTags>();
template <>
void InstallService<Service::kCloudFoundryContainers>();
template <>
void InstallService<Service::kCloudInstance>();

namespace internal {
template <Program P, size_t... I>
void InstallAll(std::index_sequence<I...>) {
  // In the order of the services: the host-name sources before the lookups
  // that complete them.
  (
      [] {
        if constexpr (ServicesOf(P).Has(static_cast<Service>(I))) InstallService<static_cast<Service>(I)>();
      }(),
      ...);
}
}  // namespace internal

// Installs every service of the program's row; later calls do nothing more.
template <Program P>
void Install() {
  internal::InstallAll<P>(std::make_index_sequence<kServiceCount>());
}

}  // namespace kelvane::setup
