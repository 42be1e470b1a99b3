// Check and log templates from workload labels and annotations: the keys
// <prefix>check_names, init_configs, instances (JSON arrays, one element
// per check) and logs (a JSON array of log sources) become templates bound
// to one AD identifier.
//
//   auto [configs, errors] = providers::extractTemplatesFromMap("containerd://3f2a", annotations,
//                                                              "ad.kelvane.com/web.");
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "pkg/autodiscovery/integration/integration.h"
#include "pkg/util/error.h"

namespace kelvane::providers {

// Templates read from labels or annotations, and the errors of the parts
// that could not be read: both may be filled at once.
struct [[nodiscard]] ExtractedTemplates {
  std::vector<integration::Config> configs;
  std::vector<util::Error> errors;
};

// Check templates first, then the log template; each malformed part adds
// one error ("could not extract checks config: %v", "could not extract
// logs config: %v") and the other part is still read.
ExtractedTemplates extractTemplatesFromMap(const std::string& id, const std::map<std::string, std::string>& m,
                                           const std::string& prefix);

// The check names of a "check_names" value (a JSON list of texts);
// "check_names is empty" for an empty value.
[[nodiscard]] std::expected<std::vector<std::string>, util::Error> parseCheckNames(const std::string& text);
// An "init_configs" or "instances" value: a JSON list with one entry per
// check, each an object or a list of objects.
[[nodiscard]] std::expected<std::vector<std::vector<integration::Data>>, util::Error> parseJSONValue(
    const std::string& text);
// One config per check name and instance, bound to `id`; none (logged)
// when the lists differ in length or an init config is not one object.
std::vector<integration::Config> buildTemplates(const std::string& id, const std::vector<std::string>& names,
                                                const std::vector<std::vector<integration::Data>>& inits,
                                                const std::vector<std::vector<integration::Data>>& instances);

}  // namespace kelvane::providers
