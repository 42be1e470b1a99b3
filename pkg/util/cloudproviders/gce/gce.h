// The GCE instance host name, as the host-name provider "gce" gives it.
// Until the metadata client is built in, the implementation is settable
// (at start-up or in tests) and answers an error by default.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <utility>

#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::gce {

using HostnameFunc = std::function<std::expected<std::string, util::Error>(const util::Context&)>;

inline HostnameFunc& hostnameImpl() {
  static HostnameFunc f = [](const util::Context&) -> std::expected<std::string, util::Error> {
    return std::unexpected(util::Error("unable to retrieve hostname from GCE: GCE metadata is not available"));
  };
  return f;
}
inline HostnameFunc SetHostnameImpl(HostnameFunc f) { return std::exchange(hostnameImpl(), std::move(f)); }

[[nodiscard]] inline std::expected<std::string, util::Error> HostnameProvider(const util::Context& ctx) {
  return hostnameImpl()(ctx);
}

}  // namespace kelvane::gce
