// The client of the EC2 instance-metadata service and of the EC2 API's
// DescribeTags: instance ID, metadata host name, addresses, VPC ID, host
// tags, cluster name, NTP server, default-name tests.
//
//   auto id = ec2::GetInstanceID(ctx);        // "i-0abc...", or the last good one
//   auto tags = ec2::GetTags(ctx);            // {"env:prod", ...} (signed API call)
//
// Every item goes through its own cached fetcher; the session token (with
// `ec2_prefer_imdsv2`) serves for its lifetime less 15 seconds. The
// instance-ID look-up stays settable so that the host-name tests can
// replace it.
#pragma once

#include <cctype>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The metadata client's instance ID (fetcher "EC2 InstanceID").
[[nodiscard]] std::expected<std::string, util::Error> fetchInstanceID(const util::Context& ctx);

using InstanceIDFunc = std::function<std::expected<std::string, util::Error>(const util::Context&)>;

inline InstanceIDFunc& instanceIDImpl() {
  static InstanceIDFunc f = [](const util::Context& ctx) { return fetchInstanceID(ctx); };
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

// The plain-list test, whatever `ec2_use_windows_prefix_detection` says.
inline bool IsDefaultHostnameForIntake(std::string_view name) { return isDefaultHostname(name, false); }

// The metadata host name (fetcher "EC2 Hostname", capped).
[[nodiscard]] std::expected<std::string, util::Error> GetHostname(const util::Context& ctx);
// The one local IPv4 address (fetcher "EC2 Local IPv4 Address").
[[nodiscard]] std::expected<std::vector<std::string>, util::Error> GetLocalIPv4();
// Fetcher "EC2 Public IPv4 Address".
[[nodiscard]] std::expected<std::string, util::Error> GetPublicIPv4(const util::Context& ctx);
// The one VPC of the instance's interfaces (fetcher "VPC IDs").
[[nodiscard]] std::expected<std::string, util::Error> GetNetworkID(const util::Context& ctx);
// Whether the metadata host name can be read.
bool IsRunningOn(const util::Context& ctx);
// The EC2 NTP server when running on EC2, else none.
std::vector<std::string> GetNTPHosts(const util::Context& ctx);
// The instance's tags as "key:value" through DescribeTags; the last good
// list when a later read fails.
[[nodiscard]] std::expected<std::vector<std::string>, util::Error> GetTags(const util::Context& ctx);
// The name in the first "kubernetes.io/cluster/<name>" tag.
[[nodiscard]] std::expected<std::string, util::Error> GetClusterName(const util::Context& ctx);
[[nodiscard]] std::expected<std::string, util::Error> extractClusterName(const std::vector<std::string>& tags);

// Registers "EC2 Metadata availability".
void RegisterDiagnosis();

// Tests only: forgets the session token.
void ResetTokenForTest();

}  // namespace kelvane::ec2
