// The cloud instance's own facts, from the metadata clients of EC2, GCE,
// Azure, Alibaba and Tencent alone (no container, ECS or Kubernetes
// client): the host-name providers "azure", "ec2" and "gce", the host
// aliases, the network ID, the host payload's cloud sources and the
// providers' availability diagnoses. The agent adds its container and
// cluster facts over these (pkg/util/hostname/sources, cloudproviders.h);
// the tray takes these alone for its own flare.
//
//   cloudproviders::instance::RegisterHostnameSources();   // before the host name is resolved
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

// The providers "azure", "ec2" and "gce" of the host-name resolution, and
// its EC2 facts (instance ID, default-name tests) and Azure identifiers;
// the other cloud sources stay as they were.
void RegisterHostnameSources();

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
