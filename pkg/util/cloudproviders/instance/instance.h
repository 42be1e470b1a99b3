// The cloud instance's own facts, from the metadata clients of EC2, GCE,
// Azure, Alibaba and Tencent alone (no container, ECS or Kubernetes
// client): the host aliases, the network ID, the host payload's cloud
// sources and the providers' availability diagnoses. The agent adds its
// container and cluster facts over these (cloudproviders.h); the tray takes
// these alone for its own flare. The host-name providers of the cloud are
// the shared set-up's (pkg/util/hostname/cloud, pkg/setup).
//
//   cloudproviders::instance::InstallHostSources();
//   cloudproviders::instance::RegisterDiagnoses();
//
// Each installing function does its work on its first call only.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::cloudproviders::instance {

// The host payload's EC2 name, instance ID and public IPv4, GCE's public
// IPv4, the network ID and the host aliases below, each where nothing
// installed one before (the agent's fuller sources stay).
void InstallHostSources();

// The diagnoses "EC2 Metadata availability", "GCE Metadata availability",
// "Azure Metadata availability", "Alibaba Metadata availability" and
// "Tencent Metadata availability".
void RegisterDiagnoses();

// The configured aliases and those of Alibaba, Azure, GCE and Tencent,
// sorted and unique.
std::vector<std::string> GetHostAliases(const util::Context& ctx);

// `network.id`, else the GCE network, else the EC2 VPC; cached once found.
[[nodiscard]] std::expected<std::string, util::Error> GetNetworkID(const util::Context& ctx);

}  // namespace kelvane::cloudproviders::instance
