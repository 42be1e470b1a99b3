// The addresses payloads are sent to: the main URL of an intake (explicit
// URL key, else `site`, else the built-in site), the map from destination
// URL to its API keys (the main URL with `api_key`, plus
// `additional_endpoints`), and the rewrite that puts the agent's version
// into a built-in intake host.
//
//   std::string main = config::GetMainInfraEndpoint();       // "https://app.kelvane.com"
//   auto keys = config::GetMultipleEndpoints();               // {url: [key, ...]}
//   auto versioned = config::AddAgentVersionToDomain(main, "viz");
//   // "https://2-19-1-viz.agent.kelvane.com"
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::config {

class Config;

// The built-in site domain, used when `site` is empty.
inline constexpr std::string_view kDefaultSite = "kelvane.com";
// The main intake's prefix: scheme and first host label.
inline constexpr std::string_view kInfraURLPrefix = "https://app.";

// Destination URL (as configured or computed) to its API keys: trimmed,
// never empty, without duplicates, in first-seen order.
using EndpointMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// The URL key's value when it is set and not empty; else the prefix and
// the trimmed `site`; else the prefix and DefaultSite.
std::string GetMainEndpointWithConfig(const Config& cfg, std::string_view prefix, std::string_view url_key);
// The same, trying `legacy_key` after `url_key`.
std::string GetMainEndpointWithConfigBackwardCompatible(const Config& cfg, std::string_view prefix,
                                                        std::string_view url_key, std::string_view legacy_key);
// On the process-wide configuration.
std::string GetMainEndpoint(std::string_view prefix, std::string_view url_key);

// The main intake URL (infraURLPrefix, `kel_url`).
std::string GetMainInfraEndpoint();
std::string getMainInfraEndpointWithConfig(const Config& cfg);

// The endpoint map. Errors: "could not parse main endpoint: %s" and
// "could not parse url from 'additional_endpoints' %s: %s"; no map then.
[[nodiscard]] std::expected<EndpointMap, util::Error> getMultipleEndpointsWithConfig(const Config& cfg);
[[nodiscard]] std::expected<EndpointMap, util::Error> GetMultipleEndpoints();

// "%d-%d-%d-%s.agent" with the agent's version and `app`.
std::string getDomainPrefix(std::string_view app);

// `url` with the first label of a built-in intake host replaced by
// getDomainPrefix(app); any other URL unchanged. A URL that does not parse
// gives the parse error.
[[nodiscard]] std::expected<std::string, util::Error> AddAgentVersionToDomain(std::string_view url,
                                                                              std::string_view app);

}  // namespace kelvane::config
