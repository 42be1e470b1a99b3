/*
 * Groups API keys under the scheme and host of their endpoint, so URLs that differ only in path
 * share one entry.
 */
#include "pkg/process/config/endpoints.h"

namespace kelvane::process::config {

std::map<std::string, std::vector<std::string>> KeysPerDomains(const std::vector<Endpoint>& endpoints) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& e : endpoints) out[e.Endpoint.scheme + "://" + e.Endpoint.host].push_back(e.APIKey);
  return out;
}

}  // namespace kelvane::process::config
