// The host part of the host metadata payload: the operating system and
// processor summary, the host meta block (names, aliases, cloud
// identifiers), the host tags, container runtimes, network, logs
// transport, install method and proxy behaviour.
//
//   host::Tags tags = host::GetHostTags(ctx, /*cached=*/false);   // tags.System sorted, unique
//   host::Payload p = host::GetPayload(ctx, hostnameData);
//   p.WriteFields(writer);                                       // inside the v5 document
//
// Cloud, cluster and engine facts come from `Sources`, functions the
// program installs; nothing here leaves the host on its own.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/hostname/hostname.h"

namespace kelvane::util {
class JsonWriter;
}

namespace kelvane::metadata::host {

// The host's own tags ("host-tags").
struct Tags {
  std::vector<std::string> System;               // "system": sorted, unique
  std::vector<std::string> GoogleCloudPlatform;  // "google cloud platform", left out when empty
};
Tags GetHostTags(const util::Context& ctx, bool cached);
// Adds `tags` to `target`, splitting the values of the tag names that have
// a separator configured (`tag_value_split_separator`).
void AppendAndSplitTags(std::vector<std::string>& target, const std::vector<std::string>& tags,
                        const std::map<std::string, std::string>& separators);

// The "meta" block.
struct Meta {
  std::string SocketHostname;
  std::vector<std::string> Timezones;
  std::string SocketFqdn;
  std::string EC2Hostname;
  std::string Hostname;
  std::vector<std::string> HostAliases;
  std::string InstanceID;
  std::string AgentHostname;  // left out when empty
  std::string ClusterName;    // left out when empty
};
// The last meta built, else a new one (without "hostname").
Meta GetMeta(const util::Context& ctx, const hostname::HostnameData& hn);

struct SystemStats {
  int32_t CpuCores = 0;
  std::string Machine;
  std::string Platform;
  std::string PythonV;
  std::string Processor;
  // "nixV": the host's os-release PRETTY_NAME and VERSION_ID, as the status
  // page's "platform" and "platformVersion"; empty when it cannot be read.
  std::vector<std::string> NixV{"", ""};
};

struct InstallMethod {
  std::optional<std::string> Tool;
  std::string ToolVersion;
  std::optional<std::string> InstallerVersion;
};
// Reads the "install_info" file strictly; any error gives tool null,
// tool_version "undefined", installer_version null. Records the values as
// agent metadata.
InstallMethod GetInstallMethod(const std::string& path);

struct NetworkMeta {
  std::string NetworkID;
  std::string PublicIPv4;  // left out when empty
};

// The host part of the payload.
struct Payload {
  std::string Os;
  std::string AgentFlavor;
  std::string PythonVersion;
  SystemStats Stats;
  Meta HostMeta;
  Tags HostTags;
  std::map<std::string, std::string> ContainerMeta;  // left out when empty
  std::optional<NetworkMeta> Network;                // null when unknown
  std::string LogsTransport;
  InstallMethod Install;
  bool NoProxyNonexactMatch = false;
  // Whether the HTTP layer recorded a request whose proxy would change.
  bool ProxyBehaviorChanged = false;

  // Writes the eleven keys, from "os" to "proxy-info", into an open object.
  void WriteFields(util::JsonWriter& w) const;
};
Payload GetPayload(const util::Context& ctx, const hostname::HostnameData& hn);
// The last host part built, else a new one.
Payload GetPayloadFromCache(const util::Context& ctx, const hostname::HostnameData& hn);

std::string GetPythonVersion();

// Container runtime facts: providers registered by name; each is asked
// concurrently, and a build waits at most `timeout` for them.
using MetadataProvider = std::function<std::expected<std::map<std::string, std::string>, util::Error>()>;
void RegisterContainerMetadataProvider(const std::string& name, MetadataProvider p);
std::map<std::string, std::string> GetContainerMeta(std::chrono::milliseconds timeout);

// What the payload asks of clouds, clusters and container engines, each
// installed by the program. One nobody installed answers "not available"
// (an error, an empty text) and is named by MissingSources, which the agent
// checks once it has started.
using TextSource = std::function<std::expected<std::string, util::Error>(const util::Context&)>;
using TagSource = std::function<std::expected<std::vector<std::string>, util::Error>(const util::Context&)>;
struct Sources {
  TextSource ec2Hostname;
  TextSource ec2InstanceID;
  TextSource ec2PublicIPv4;
  TextSource gcePublicIPv4;
  TextSource networkID;
  std::function<std::expected<std::vector<std::string>, util::Error>(const util::Context&)> hostAliases;
  // The meta block's "cluster-name" text for the socket host name `name`.
  std::function<std::string(const util::Context&, const std::string& name)> metaClusterName;
  // The cluster name of the host tags, for the resolved host name `name`.
  std::function<std::string(const util::Context&, const std::string& name)> clusterName;
  // Environment tag sources, each "key:value" tags or an error.
  TagSource ec2Tags, gceTags, kubernetesTags, dockerTags;
};
// Installs the sources (tests); returns the previous ones.
Sources SetSources(Sources s);
// Changes the installed sources in place: each component adds its own.
void UpdateSources(const std::function<void(Sources&)>& edit);
// The names of the sources nothing installed, e.g. "clusterName".
std::vector<std::string> MissingSources();

// Tests: forget the cached host information and stats.
void ResetCacheForTest();

}  // namespace kelvane::metadata::host
