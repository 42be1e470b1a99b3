/*
 * Keeps a mapping from namespace to pod to service names and converts it to and from JSON. A set
 * is written as an object whose keys are the names, so the parser takes the keys back and ignores
 * the values under them. ParseMetadataResponse uses the same parser for the services of a node.
 * Input of the wrong shape comes back as an error or is passed over, depending on the level at
 * which it occurs.
 */
#include "pkg/fleetward/api/v1/types.h"

#include "pkg/util/nlohmann/json.h"

namespace kelvane::fleetward::v1 {

// The bool tells an unknown pod from a known one with an empty set. Names come out in ascending
// order, since the set is ordered.
std::pair<std::vector<std::string>, bool> NamespacesPodsStringsSet::Get(std::string_view ns,
                                                                        std::string_view pod) const {
  auto n = find(std::string(ns));
  if (n == end()) return {{}, false};
  auto p = n->second.find(std::string(pod));
  if (p == n->second.end()) return {{}, false};
  return {std::vector<std::string>(p->second.begin(), p->second.end()), true};
}

void NamespacesPodsStringsSet::Set(const std::string& ns, const std::string& pod,
                                   const std::vector<std::string>& values) {
  // operator[] makes the missing levels, so an empty list of values still leaves a pod that Get
  // reports as found.
  auto& set = (*this)[ns][pod];
  set.insert(values.begin(), values.end());
}

// Removes the names from every pod of the namespace and prunes what becomes empty. With web-1 {a}
// and web-2 {a, b}, deleting a drops web-1 and leaves web-2 {b}.
void NamespacesPodsStringsSet::Delete(const std::string& ns, const std::vector<std::string>& values) {
  auto n = find(ns);
  if (n == end()) return;
  for (auto p = n->second.begin(); p != n->second.end();) {
    for (const auto& v : values) p->second.erase(v);
    // erase returns the next valid iterator; advancing p after its element is gone would be
    // undefined.
    p = p->second.empty() ? n->second.erase(p) : std::next(p);
  }
  if (n->second.empty()) erase(n);
}

NamespacesPodsStringsSet& NamespacesPodsStringsSet::DeepCopy(const NamespacesPodsStringsSet* other) {
  if (!other) return *this;
  for (const auto& [ns, pods] : *other) {
    auto& mine = (*this)[ns];
    for (const auto& [pod, set] : pods) {
      StringSet merged = mine[pod];
      merged.insert(set.begin(), set.end());
      mine[pod] = std::move(merged);
    }
  }
  return *this;
}

nlohmann::json ToJSON(const NamespacesPodsStringsSet& s) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [ns, pods] : s) {
    nlohmann::json& jp = j[ns] = nlohmann::json::object();
    for (const auto& [pod, set] : pods) {
      nlohmann::json& js = jp[pod] = nlohmann::json::object();
      for (const auto& v : set) js[v] = nlohmann::json::object();
    }
  }
  return j;
}

std::string NamespacesPodsStringsSet::String() const { return ToJSON(*this).dump(); }

std::expected<NamespacesPodsStringsSet, util::Error> ParseNamespacesPodsStringsSet(const nlohmann::json& j) {
  NamespacesPodsStringsSet out;
  if (j.is_null()) return out;
  if (!j.is_object()) return std::unexpected(util::MakeError("json: cannot unmarshal into NamespacesPodsStringsSet"));
  for (const auto& [ns, pods] : j.items()) {
    // A null namespace gets no entry at all, while a null pod further down still gets an empty
    // set.
    if (pods.is_null()) continue;
    if (!pods.is_object()) return std::unexpected(util::MakeError("json: cannot unmarshal into MapStringSet"));
    auto& mine = out[ns];
    for (const auto& [pod, set] : pods.items()) {
      auto& s = mine[pod];
      if (set.is_null()) continue;
      if (!set.is_object()) return std::unexpected(util::MakeError("json: cannot unmarshal into a string set"));
      for (const auto& [name, _] : set.items()) s.insert(name);
    }
  }
  return out;
}

std::expected<MetadataResponse, util::Error> ParseMetadataResponse(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  // With exceptions off, malformed text yields a discarded value, which is not an object either,
  // so one check covers both cases.
  if (!j.is_object()) return std::unexpected(util::MakeError("json: cannot unmarshal the metadata response"));
  MetadataResponse out;
  if (auto n = j.find("Nodes"); n != j.end() && n->is_object()) {
    for (const auto& [node, bundle] : n->items()) {
      if (bundle.is_null()) {
        // The node keeps its key with a null pointer, so readers of Nodes must test the pointer
        // before using it.
        out.Nodes[node] = nullptr;
        continue;
      }
      auto b = std::make_shared<MetadataResponseBundle>();
      if (bundle.is_object()) {
        if (auto s = bundle.find("services"); s != bundle.end()) {
          auto parsed = ParseNamespacesPodsStringsSet(*s);
          // One malformed services mapping fails the whole response, not just its node.
          if (!parsed) return std::unexpected(parsed.error());
          b->Services = std::move(*parsed);
        }
      }
      out.Nodes[node] = b;
    }
  }
  if (auto w = j.find("Warnings"); w != j.end() && w->is_array()) {
    for (const auto& x : *w) {
      if (x.is_string()) out.Warnings.push_back(x.get<std::string>());
    }
  }
  if (auto e = j.find("Errors"); e != j.end() && e->is_string()) out.Errors = e->get<std::string>();
  return out;
}

}  // namespace kelvane::fleetward::v1
