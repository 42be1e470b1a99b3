// The labels of the node the agent runs on and the host tags made of them
// (by default "kubernetes.io/role" becomes "kube_node_role").
//
//   auto tags = hostinfo::GetTags(ctx);     // ["kube_node_role:worker", ...]
#pragma once

#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::hostinfo {

// From the API server, or from fleetward with `fleetward.enabled`.
std::expected<std::map<std::string, std::string>, util::Error> GetNodeLabels(const util::Context& ctx);
// The value of "alpha.eksctl.io/cluster-name", empty when absent.
std::expected<std::string, util::Error> GetNodeClusterNameLabel(const util::Context& ctx);
std::expected<std::vector<std::string>, util::Error> GetTags(const util::Context& ctx);

// The label-to-tag table and the mapping (exposed for the tests).
std::map<std::string, std::string> getLabelsToTags();
std::vector<std::string> extractTags(const std::map<std::string, std::string>& nodeLabels,
                                     const std::map<std::string, std::string>& labelsToTags);
std::pair<std::string, std::string> LabelPreprocessor(const std::string& name, const std::string& value);

}  // namespace kelvane::hostinfo
