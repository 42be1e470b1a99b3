// The Azure VM's host name and host identifiers. Until the metadata client
// is built in, both are settable (at start-up or in tests) and answer an
// error by default.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::azure {

using HostnameFunc = std::function<std::expected<std::string, util::Error>(const util::Context&)>;
using IdentifiersFunc = std::function<std::expected<std::vector<std::string>, util::Error>(const util::Context&)>;

inline HostnameFunc& hostnameImpl() {
  static HostnameFunc f = [](const util::Context&) -> std::expected<std::string, util::Error> {
    return std::unexpected(util::Error("Azure metadata is not available"));
  };
  return f;
}
inline IdentifiersFunc& identifiersImpl() {
  static IdentifiersFunc f = [](const util::Context&) -> std::expected<std::vector<std::string>, util::Error> {
    return std::unexpected(util::Error("Azure metadata is not available"));
  };
  return f;
}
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

}  // namespace kelvane::azure
