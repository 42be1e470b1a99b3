// The cloud answers the rest of the agent needs without caring which cloud
// it runs on: the provider (recorded in the inventories as
// "cloud_provider"), its NTP servers, the host aliases and the network ID.
//
//   cloudproviders::DetectCloudProvider(ctx);             // once, in the background, at start
//   auto servers = cloudproviders::GetCloudProviderNTPHosts(ctx);
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::cloudproviders {

// Asks the providers in order (ECS, EC2, GCE, Azure, Alibaba, Tencent)
// and records the first that answers.
void DetectCloudProvider(const util::Context& ctx);
// The NTP servers of the first provider that has some; empty outside any
// cloud. `test_endpoints.ntp_hosts`, when set, replaces the provider's list.
std::vector<std::string> GetCloudProviderNTPHosts(const util::Context& ctx);
// Configured aliases and those of Alibaba, Azure, GCE, Cloud Foundry,
// Kubernetes and Tencent, sorted and unique (instance::GetHostAliases
// with the container and cluster ones).
std::vector<std::string> GetHostAliases(const util::Context& ctx);
// `network.id`, else the GCE network, else the EC2 VPC; cached once found.
[[nodiscard]] std::expected<std::string, util::Error> GetNetworkID(const util::Context& ctx);

// Registers the availability diagnosis of every provider, ECS's among
// them; later calls do nothing.
void RegisterDiagnoses();

}  // namespace kelvane::cloudproviders
