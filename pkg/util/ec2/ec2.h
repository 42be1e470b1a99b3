// What the host-name code asks of the EC2 metadata: the default-name
// prefixes and the instance ID. Until the metadata client is built in, the
// instance-ID lookup is settable (at start-up or in tests) and answers an
// error by default.
#pragma once

#include <cctype>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/config/keys.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/log/log.h"

namespace kelvane::ec2 {

// The prefix test on the lower-cased name: "ip-" and "domu", plus
// "ec2amaz-" when `windows` is set.
inline bool isDefaultHostname(std::string_view name, bool windows) {
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.starts_with("ip-") || lower.starts_with("domu")) return true;
  return windows && lower.starts_with("ec2amaz-");
}

inline bool IsDefaultHostname(std::string_view name) {
  return isDefaultHostname(name, config::Global().GetBool("ec2_use_windows_prefix_detection"));
}

// Starts with "ec2amaz-" but not with a plain default prefix.
inline bool IsWindowsDefaultHostname(std::string_view name) {
  return !isDefaultHostname(name, false) && isDefaultHostname(name, true);
}

using InstanceIDFunc = std::function<std::expected<std::string, util::Error>(const util::Context&)>;

inline InstanceIDFunc& instanceIDImpl() {
  static InstanceIDFunc f = [](const util::Context&) -> std::expected<std::string, util::Error> {
    return std::unexpected(util::Error("EC2 metadata is not available"));
  };
  return f;
}
inline InstanceIDFunc SetInstanceIDImpl(InstanceIDFunc f) { return std::exchange(instanceIDImpl(), std::move(f)); }

[[nodiscard]] inline std::expected<std::string, util::Error> GetInstanceID(const util::Context& ctx) {
  return instanceIDImpl()(ctx);
}

// The host-name provider "ec2": the instance ID.
[[nodiscard]] inline std::expected<std::string, util::Error> HostnameProvider(const util::Context& ctx) {
  log::Debug("GetHostname trying EC2 metadata...");
  return GetInstanceID(ctx);
}

}  // namespace kelvane::ec2
