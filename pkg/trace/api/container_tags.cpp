/*
 * Looks up a container's high-cardinality tags and joins them with commas. A lookup error is only
 * logged and gives an empty text, so callers can't tell it from no tags.
 */
#include "pkg/tagger/tagger.h"
#include "pkg/trace/api/api.h"
#include "pkg/util/log/log.h"

namespace kelvane::trace::api {

std::string getContainerTags(const std::string& containerID) {
  if (containerID.empty()) return {};
  auto tags = tagger::Tag("container_id://" + containerID, tagger::collectors::HighCardinality);
  std::string joined;
  if (tags) {
    for (const auto& t : *tags) {
      if (!joined.empty()) joined += ',';
      joined += t;
    }
  }
  log::Tracef("Getting container tags for ID %q: %v", containerID, tags ? joined : tags.error().message());
  return joined;
}

}  // namespace kelvane::trace::api
