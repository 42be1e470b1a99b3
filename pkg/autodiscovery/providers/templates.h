// Check and log templates from workload labels and annotations: the keys
// <prefix>check_names, init_configs, instances (JSON arrays, one element
// per check) and logs (a JSON array of log sources) become templates bound
// to one AD identifier.
//
//   auto [configs, errors] = providers::extractTemplatesFromMap("containerd://3f2a", annotations,
//                                                              "ad.kelvane.com/web.");
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pkg/autodiscovery/integration/integration.h"
#include "pkg/util/error.h"

namespace kelvane::providers {

// Check templates first, then the log template; each malformed part adds
// one error ("could not extract checks config: %v", "could not extract
// logs config: %v") and the other part is still read.
std::pair<std::vector<integration::Config>, std::vector<util::Error>> extractTemplatesFromMap(
    const std::string& id, const std::map<std::string, std::string>& m, const std::string& prefix);

}  // namespace kelvane::providers
