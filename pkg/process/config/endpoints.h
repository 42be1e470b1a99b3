// The endpoints of the process payload client, grouped by destination
// ("scheme://host[:port]") with their keys in order, duplicates kept.
//
//   auto m = config::KeysPerDomains({{"k1", url1}, {"k2", url2}});
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/util/url.h"

namespace kelvane::process::config {

struct Endpoint {
  std::string APIKey;
  util::URL Endpoint;
};

std::map<std::string, std::vector<std::string>> KeysPerDomains(const std::vector<Endpoint>& endpoints);

}  // namespace kelvane::process::config
