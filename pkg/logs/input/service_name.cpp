/*
 * Asks the tagger for a container's standard tags and picks its service from them; a failed lookup
 * looks the same to the caller as no service.
 */
#include "pkg/logs/input/service_name.h"

#include "pkg/tagger/tagger.h"
#include "pkg/util/log/log.h"

namespace kelvane::logs::input {

std::string ServiceNameFromTags(const std::string& containerName, const std::string& taggerEntity) {
  auto tags = tagger::StandardTags(taggerEntity);
  if (!tags) {
    log::Debugf("Couldn't get standard tags for container '%s': %v", containerName, tags.error());
    return {};
  }
  for (const auto& t : *tags) {
    // The prefix is eight characters, so "service:web" gives "web".
    if (t.starts_with("service:")) return t.substr(8);
  }
  return {};
}

}  // namespace kelvane::logs::input
