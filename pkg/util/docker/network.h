// Host addresses as containers see them, network modes, and the address
// repair of the container listing.
//
//   auto ips = docker::GetDockerHostIPs();                   // cached two hours
//   auto mode = docker::GetContainerNetworkMode(du, ctx, id);  // "host", "bridge", "container:<id>", "awsvpc", ...
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/util/containers/model.h"
#include "pkg/util/docker/docker.h"

namespace kelvane::docker {

struct HostIPProvider {
  std::string name;
  std::function<std::expected<std::vector<std::string>, util::Error>()> provider;
};

// The first source without error wins (even with an empty list).
std::vector<std::string> tryProviders(const std::vector<HostIPProvider>& chain);
// "config" (taskwatch_config.host_ips), "ec2 metadata endpoint", "container provider".
std::vector<HostIPProvider> DefaultHostIPChain();
// Under "agent/hostIPs" in the shared cache for 7200 s.
std::vector<std::string> GetDockerHostIPs();

std::expected<std::string, util::Error> parseContainerNetworkMode(const HostConfig* h);
// The mode, with "awsvpc" for a container in the namespace of an ECS pause container.
std::expected<std::string, util::Error> GetContainerNetworkMode(DockerUtil& du, const util::Context& ctx,
                                                                const std::string& id);

// The host interfaces that carry the container's networks (matched against
// the routes of its process), ordered by network name; the default
// eth0/bridge for host and none modes.
std::vector<DockerNetwork> findDockerNetworks(const std::string& id, int pid, const ContainerSummary& c);
// A container in another's namespace takes that one's list.
void resolveDockerNetworks(std::map<std::string, std::vector<DockerNetwork>>& mappings);

// The Rancher label's address ("io.rancher.container.ip", a CIDR block).
std::optional<std::string> FindRancherIPInLabels(const StringMap& labels);

bool isMissingIP(const std::string& ip);
// The addresses of an ECS "awsvpc" container, from its task metadata v3 URL.
std::expected<std::vector<containers::NetworkAddress>, util::Error> GetContainerNetworkAddresses(
    const std::string& ecsURL);
// The ECS agent's container (`ecs_agent_container_name`) as ECS agent URLs:
// "http://<address>:51678/" per network with an address, then its host name.
std::expected<std::vector<std::string>, util::Error> ECSAgentContainerURLs();
// The container's "ECS_CONTAINER_METADATA_URI" (text up to a next "=").
std::expected<std::string, util::Error> getECSMetadataURL(const std::vector<std::string>& env);
std::vector<containers::NetworkAddress> correctMissingIPs(const std::vector<containers::NetworkAddress>& addrs,
                                                          const std::vector<std::string>& hostIPs);
// Port keys "80/tcp" (a key without protocol is tcp).
std::vector<containers::NetworkAddress> crossIPsWithPorts(const std::vector<containers::NetworkAddress>& addrs,
                                                          const std::vector<std::string>& portKeys);

}  // namespace kelvane::docker

namespace kelvane::docker {

// "", "host", "container:<id>" or "unknown" with an error.
std::expected<std::string, util::Error> parseContainerUTSMode(const HostConfig* h, const std::string& utsMode);
std::expected<std::string, util::Error> GetContainerUTSMode(const util::Context& ctx, const std::string& id);
// The UTS mode of the agent's own container.
std::expected<std::string, util::Error> GetAgentContainerUTSMode(const util::Context& ctx);

}  // namespace kelvane::docker
