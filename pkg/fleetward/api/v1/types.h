// The records the fleetward sibling answers with, also the shape of the
// node agent's own service mapping: namespace -> pod name -> set of
// service names.
//
//   v1::NamespacesPodsStringsSet m;
//   m.Set("shop", "web-1", {"web-svc"});
//   auto [svcs, found] = m.Get("shop", "web-1");
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::fleetward::v1 {

using StringSet = std::set<std::string>;
// Pod name -> service names.
using MapStringSet = std::map<std::string, StringSet>;

class NamespacesPodsStringsSet : public std::map<std::string, MapStringSet> {
 public:
  std::pair<std::vector<std::string>, bool> Get(std::string_view ns, std::string_view pod) const;
  void Set(const std::string& ns, const std::string& pod, const std::vector<std::string>& values);
  void Delete(const std::string& ns, const std::vector<std::string>& values);
  // Merges `other` in (set unions); nullptr leaves this unchanged.
  NamespacesPodsStringsSet& DeepCopy(const NamespacesPodsStringsSet* other);
  std::string String() const;
};

struct MetadataResponseBundle {
  NamespacesPodsStringsSet Services;
};

struct MetadataResponse {
  std::map<std::string, std::shared_ptr<MetadataResponseBundle>> Nodes;
  std::vector<std::string> Warnings;
  std::string Errors;
};

// JSON forms ("services": namespace -> pod -> {name: {}}; "Nodes",
// "Warnings", "Errors").
std::expected<NamespacesPodsStringsSet, util::Error> ParseNamespacesPodsStringsSet(const nlohmann::json& j);
std::expected<MetadataResponse, util::Error> ParseMetadataResponse(std::string_view body);
nlohmann::json ToJSON(const NamespacesPodsStringsSet& s);

}  // namespace kelvane::fleetward::v1
