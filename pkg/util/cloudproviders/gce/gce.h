// The client of the GCE metadata server: host name, host aliases, cluster
// name, public IPv4, network, host tags, NTP server.
//
//   auto name = gce::GetHostname(ctx);       // "web1.c.proj.internal"
//   auto tags = gce::GetTags(ctx);           // {"zone:europe-west1-b", ...}
//
// Every read carries "Metadata-Flavor: Google" and the `gce_metadata_timeout`
// limit; items keep their last good value. The host-name look-up stays
// settable so that the host-name tests can replace it.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::gce {

// Fetcher "GCP Hostname".
[[nodiscard]] std::expected<std::string, util::Error> GetHostname(const util::Context& ctx);

using HostnameFunc = std::function<std::expected<std::string, util::Error>(const util::Context&)>;

inline HostnameFunc& hostnameImpl() {
  static HostnameFunc f = [](const util::Context& ctx) { return GetHostname(ctx); };
  return f;
}
inline HostnameFunc SetHostnameImpl(HostnameFunc f) { return std::exchange(hostnameImpl(), std::move(f)); }

// The host-name provider "gce".
[[nodiscard]] inline std::expected<std::string, util::Error> HostnameProvider(const util::Context& ctx) {
  return hostnameImpl()(ctx);
}

// The host name and "<instance name>.<project>"; never fails.
[[nodiscard]] std::expected<std::vector<std::string>, util::Error> GetHostAliases(const util::Context& ctx);
[[nodiscard]] std::expected<std::string, util::Error> GetClusterName(const util::Context& ctx);
[[nodiscard]] std::expected<std::string, util::Error> GetPublicIPv4(const util::Context& ctx);
// The one network of the instance's interfaces.
[[nodiscard]] std::expected<std::string, util::Error> GetNetworkID(const util::Context& ctx);
// Instance tags, zone, machine type, ids, project and the attributes not
// in `exclude_gce_tags`; the last good list when a later read fails.
[[nodiscard]] std::expected<std::vector<std::string>, util::Error> GetTags(const util::Context& ctx);
// The tags of one metadata document ("/?recursive=true").
[[nodiscard]] std::expected<std::vector<std::string>, util::Error> buildTags(std::string_view document);
bool IsRunningOn(const util::Context& ctx);
std::vector<std::string> GetNTPHosts(const util::Context& ctx);

// Registers "GCE Metadata availability".
void RegisterDiagnosis();

}  // namespace kelvane::gce
