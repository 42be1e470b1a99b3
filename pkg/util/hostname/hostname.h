// The agent's host name, decided once per process from an ordered list of
// sources (configuration, a file, cloud metadata, the container runtime,
// the operating system), with the source that gave it and why each other
// source failed, published as the variable map "hostname" ("provider",
// "errors").
//
//   auto name = hostname::GetHostname(util::Background());
//   if (!name) return name.error();   // no source gave a name
//
// The result is kept in the shared cache without expiry: every later call
// answers the same, a failure included.
//
// The library links no cloud-metadata, container-runtime or Kubernetes
// client: a program that wants those sources registers them at start-up
// (pkg/util/hostname/sources), the providers "azure", "docker", "ec2",
// "gce", "kubelet" (and "dockerswarm") and the `CloudSources` below; the
// tray the cloud ones alone (pkg/util/cloudproviders/instance).
// Without them the resolution asks the configuration, the file and the
// operating system only.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/expvar/expvar.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::hostname {

struct HostnameData {
  std::string Hostname;  // empty on a Fargate task
  std::string Provider;  // "configuration", "file", "gce", "fqdn", "container", "os", "aws", "azure"
  std::vector<std::string> Identifiers;  // Azure URNs only

  friend bool operator==(const HostnameData&, const HostnameData&) = default;
};

// The resolution; the error is set only when no name was found.
[[nodiscard]] std::expected<HostnameData, util::Error> GetHostnameData(const util::Context& ctx);
[[nodiscard]] std::expected<std::string, util::Error> GetHostname(const util::Context& ctx);

// The fully qualified name of `host` through address lookups (first IPv4
// address, then its reverse name); `host` itself when a lookup fails.
std::string Fqdn(std::string_view host);

// The published map "hostname" with "provider" (String) and "errors" (Map).
expvar::Map& PublishedHostnameVars();

// What the resolution asks of the host; tests replace them.
struct HostServices {
  std::function<std::expected<std::string, util::Error>()> osHostname;
  std::function<std::expected<std::string, util::Error>()> systemFQDN;
  std::function<std::expected<std::string, util::Error>(const util::Context&)> agentUTSMode;
  std::function<bool()> isContainerized;
  std::function<bool(std::string_view feature)> isFeaturePresent;
};
HostServices DefaultHostServices();
// Replaces the services; returns the previous ones. Start-up and tests only.
HostServices SetHostServices(HostServices services);
// The cloud and cluster facts the resolution asks besides the providers;
// an unset member counts as absent.
struct CloudSources {
  // The EC2 instance ID. Absent: no EC2 instance ID, so a configured name
  // counts as the intake's.
  std::function<std::expected<std::string, util::Error>(const util::Context&)> ec2InstanceID;
  // EC2's default-name tests (ec2::IsDefaultHostname, ...). Absent: false.
  std::function<bool(std::string_view name)> ec2IsDefaultHostname;
  std::function<bool(std::string_view name)> ec2IsWindowsDefaultHostname;
  std::function<bool(std::string_view name)> ec2IsDefaultHostnameForIntake;
  // Whether the host is an ECS instance. Absent: false.
  std::function<bool()> isECSInstance;
  // Whether the agent runs as a Fargate task (ECS or EKS). Absent: the
  // `eks_fargate` key alone.
  std::function<bool(const util::Context&)> isFargateInstance;
  // Whether the agent's pod uses the host's network. Absent: unknown,
  // which counts as the host's network.
  std::function<std::expected<bool, util::Error>(const util::Context&)> isAgentKubeHostNetwork;
  // The Azure host identifiers (URNs). Absent: none.
  std::function<std::expected<std::vector<std::string>, util::Error>(const util::Context&)> azureHostIdentifiers;
};
// Replaces the cloud sources; returns the previous ones. Start-up and
// tests only: they are read without a lock.
CloudSources RegisterCloudSources(CloudSources sources);
// The registered EC2 instance ID, else the error "EC2 metadata is not
// available".
[[nodiscard]] std::expected<std::string, util::Error> EC2InstanceID(const util::Context& ctx);

// Forgets the cached resolution (tests only).
void ResetHostnameCacheForTest();

}  // namespace kelvane::hostname
