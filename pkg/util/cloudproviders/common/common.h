// What every instance-metadata client shares: the enable gate, the one
// GET with the length cap for names and identifiers, the endpoint with
// its test-only replacement, and the process-wide tag cache.
//
//   if (!config::IsCloudProviderEnabled("GCP")) return std::unexpected(common::ErrDisabled());
//   auto base = common::Endpoint("gce_metadata", "http://169.254.169.254");
//   auto body = http::Get(ctx, base + path, {{"Metadata-Flavor", "Google"}}, timeout);
//   auto name = common::CapLength(*body, base + path);
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"

namespace kelvane::cloudproviders::common {

// "cloud provider is disabled by configuration"
util::Error ErrDisabled();

// `fixed_base` (scheme, host and port of the service), or the value of
// `test_endpoints.<test_key>` when that is set: it replaces scheme, host
// and port, and warns once per key that a test endpoint is in use.
std::string Endpoint(std::string_view test_key, std::string_view fixed_base);

// `body` unless it is longer than `metadata_endpoints_max_hostname_size`
// bytes: "<endpoint> gave a response with length > to <max>".
std::expected<std::string, util::Error> CapLength(std::string body, std::string_view endpoint);

// The last good host tags of a provider ("agent/<provider>/GetTags"),
// kept for the life of the process.
void StoreTags(std::string_view provider, const std::vector<std::string>& tags);
std::optional<std::vector<std::string>> CachedTags(std::string_view provider);

// One GET as http::Get does it (a new client over the agent's transport,
// "status code %d trying to GET %s" for a status other than 200); the
// status received, when one was, is left in `status`.
std::expected<std::string, util::Error> Get(const util::Context& ctx, std::string_view url,
                                            const std::map<std::string, std::string>& headers,
                                            util::Duration timeout, int* status = nullptr);

// Whether `url` names a loopback host (127.0.0.0/8, ::1, "localhost").
bool IsLoopbackURL(std::string_view url);

}  // namespace kelvane::cloudproviders::common
