// The client of the Azure instance metadata service: host name in the
// style of `azure_hostname_style`, host alias (VM ID), host identifiers,
// AKS cluster name, NTP server.
//
//   auto name = azure::GetHostname(ctx);     // "web1", or "web1.rg1.s1" with "full"
//
// Every read carries "Metadata: true" and a 300 ms limit; items keep their
// last good value. The host name and identifiers stay settable so that
// the host-name tests can replace them.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::config {
class Config;
}

namespace kelvane::azure {

[[nodiscard]] std::expected<std::string, util::Error> getHostnameWithConfig(const util::Context& ctx,
                                                                           const config::Config& cfg);
[[nodiscard]] std::expected<std::vector<std::string>, util::Error> fetchHostnameIdentifiers(const util::Context& ctx);

using HostnameFunc = std::function<std::expected<std::string, util::Error>(const util::Context&)>;
using IdentifiersFunc = std::function<std::expected<std::vector<std::string>, util::Error>(const util::Context&)>;

HostnameFunc& hostnameImpl();
IdentifiersFunc& identifiersImpl();
inline HostnameFunc SetHostnameImpl(HostnameFunc f) { return std::exchange(hostnameImpl(), std::move(f)); }
inline IdentifiersFunc SetIdentifiersImpl(IdentifiersFunc f) { return std::exchange(identifiersImpl(), std::move(f)); }

// The host-name provider "azure": the VM name in the style of
// `azure_hostname_style`.
[[nodiscard]] inline std::expected<std::string, util::Error> GetHostname(const util::Context& ctx) {
  return hostnameImpl()(ctx);
}
// "urn:azure:" with the VM's resource ID, as written and upper-cased.
[[nodiscard]] inline std::expected<std::vector<std::string>, util::Error> HostnameIdentifiers(
    const util::Context& ctx) {
  return identifiersImpl()(ctx);
}

// The VM ID (fetcher "Azure vmID").
[[nodiscard]] std::expected<std::string, util::Error> GetHostAlias(const util::Context& ctx);
bool IsRunningOn(const util::Context& ctx);
std::vector<std::string> GetNTPHosts(const util::Context& ctx);
// The cluster of an AKS node resource group ("MC_<group>_<cluster>_<region>").
[[nodiscard]] std::expected<std::string, util::Error> GetClusterName(const util::Context& ctx);
[[nodiscard]] std::expected<std::string, util::Error> parseClusterName(const std::string& resource_group);

// Registers "Azure Metadata availability".
void RegisterDiagnosis();

}  // namespace kelvane::azure
