// The Docker engine's host name, as the host-name provider "docker" gives
// it. The implementation is settable so that the host-name package does not
// link the Docker client: the agent installs docker::EngineHostname
// (docker.h) at process start; tests install their own. Before that it
// answers an error.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <utility>

#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::docker {

using HostnameFunc = std::function<std::expected<std::string, util::Error>(const util::Context&)>;

inline HostnameFunc& hostnameImpl() {
  static HostnameFunc f = [](const util::Context&) -> std::expected<std::string, util::Error> {
    return std::unexpected(util::Error("docker client is not available"));
  };
  return f;
}
// Replaces the implementation; returns the previous one.
inline HostnameFunc SetHostnameImpl(HostnameFunc f) { return std::exchange(hostnameImpl(), std::move(f)); }

// The name in the engine's system information.
[[nodiscard]] inline std::expected<std::string, util::Error> HostnameProvider(const util::Context& ctx) {
  return hostnameImpl()(ctx);
}

}  // namespace kelvane::docker
