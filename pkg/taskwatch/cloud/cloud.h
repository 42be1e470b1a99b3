// taskwatch's own instance-metadata clients for EC2, GCE, Azure, Alibaba
// and Tencent: the older, simpler form that its host-name resolution is
// built on.
//
//   auto id = cloud::ec2::GetInstanceID();     // asks the service every time
//   auto alias = cloud::gce::GetHostAlias();    // "web1.my-project"
//   cloud::RegisterHostnameSources();           // at start-up, in place of the agent's clients
//
// Unlike the agent's clients they keep no last good value (every call asks
// the endpoint and a failure is returned even after successes), take no
// caller context and use a plain HTTP client with only a time limit, so
// the agent's transport and proxy settings do not apply. They read the
// same paths with the same headers, `cloud_provider_metadata` gate, length
// cap (`metadata_endpoints_max_hostname_size`) and default-name lists, and
// their endpoints are replaced in tests by `test_endpoints.<provider>_metadata`
// as the agent's are.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::taskwatch::cloud {

namespace ec2 {
// Plain GET with a 100 ms limit; answered with 401, a session token
// ("X-aws-ec2-metadata-token-ttl-seconds: 60") is taken and the read sent
// once more with it. The token is not kept.
[[nodiscard]] std::expected<std::string, util::Error> GetInstanceID();
[[nodiscard]] std::expected<std::string, util::Error> GetHostname();
// The host-name provider "ec2": the instance ID.
[[nodiscard]] std::expected<std::string, util::Error> HostnameProvider();
// The agent's default-name tests ("ip-", "domu"; "ec2amaz-" on Windows).
bool IsDefaultHostname(std::string_view name);
bool IsWindowsDefaultHostname(std::string_view name);
bool IsDefaultHostnameForIntake(std::string_view name);
// There are no host tags here: passes the gate, then always fails with
// "unable to parse cluster name from EC2 tags".
[[nodiscard]] std::expected<std::string, util::Error> GetClusterName();
}  // namespace ec2

namespace gce {
// "Metadata-Flavor: Google", `gce_metadata_timeout` milliseconds.
[[nodiscard]] std::expected<std::string, util::Error> GetHostname();
// The one alias: the instance name (or the hostname's first label when
// the name cannot be read), ".", the project ID.
[[nodiscard]] std::expected<std::string, util::Error> GetHostAlias();
[[nodiscard]] std::expected<std::string, util::Error> GetClusterName();
}  // namespace gce

namespace azure {
// "Metadata: true", 300 ms. The host name is the `name` of the VM metadata
// (warning "Can't get Azure VM metadata: %v" when it cannot be read).
[[nodiscard]] std::expected<std::string, util::Error> GetHostname();
// The VM ID.
[[nodiscard]] std::expected<std::string, util::Error> GetHostAlias();
// The cluster of an AKS node resource group.
[[nodiscard]] std::expected<std::string, util::Error> GetClusterName();
}  // namespace azure

namespace alibaba {
// The instance ID, 300 ms.
[[nodiscard]] std::expected<std::string, util::Error> GetHostAlias();
}  // namespace alibaba

namespace tencent {
// The instance ID, 300 ms; off unless "tencent" is listed.
[[nodiscard]] std::expected<std::string, util::Error> GetInstanceID();
[[nodiscard]] inline std::expected<std::string, util::Error> GetHostAlias() { return GetInstanceID(); }
}  // namespace tencent

// Puts these clients behind the host-name providers "ec2", "gce" and
// "azure" and the EC2 facts, in place of the agent's (the shared set-up,
// pkg/setup, installs the others first). Later calls do nothing.
void RegisterHostnameSources();

// Registers the five "<provider> Metadata availability" diagnoses over
// these clients; a failing one also logs its error at error level.
void RegisterDiagnoses();

}  // namespace kelvane::taskwatch::cloud
