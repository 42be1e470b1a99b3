/*
 * Renders a container as compact JSON, its keys in the order they are assigned here, leaving out
 * optional fields that are empty.
 */
#include "pkg/util/containers/topology.h"

#include "pkg/util/nlohmann/json.h"

namespace kelvane::containers::spec {

std::string ToJSON(const Container& c) {
  nlohmann::ordered_json j;
  j["name"] = c.Name;
  j["runtime"] = c.Runtime;
  j["id"] = c.ID;
  if (!c.Image.empty()) j["image"] = c.Image;
  // Set before the loop, so a container without mounts still gives [].
  j["mounts"] = nlohmann::ordered_json::array();
  for (const auto& m : c.Mounts) {
    nlohmann::ordered_json o;
    o["destination"] = m.Destination;
    if (!m.Type.empty()) o["type"] = m.Type;
    if (!m.Source.empty()) o["source"] = m.Source;
    if (!m.Options.empty()) o["options"] = m.Options;
    j["mounts"].push_back(std::move(o));
  }
  if (!c.State.empty()) j["state"] = c.State;
  // Invalid UTF-8 becomes U+FFFD; the default strict handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kelvane::containers::spec
