/*
 * Fetches the labels of the agent's own node and turns the mapped ones into host tags. The kubelet
 * supplies the node name, with which the labels are then read from the API server or the
 * Fleetward. GetTags matches those labels against the label-to-tag table, and
 * GetNodeClusterNameLabel picks a single one. An error at any step is passed on to the caller.
 */
#include "pkg/util/kubernetes/hostinfo/hostinfo.h"

#include <cstdlib>

#include "pkg/config/keys.h"
#include "pkg/tagger/utils/utils.h"
#include "pkg/util/fleetward/fleetward.h"
#include "pkg/util/kubernetes/apiserver/apiserver.h"
#include "pkg/util/kubernetes/kubelet/kubelet.h"
#include "pkg/util/log/log.h"

namespace kelvane::hostinfo {

namespace {
constexpr const char* kRolePrefix = "node-role.kubernetes.io/";

std::expected<std::map<std::string, std::string>, util::Error> apiserverNodeLabels(const std::string& nodeName) {
  // With neither a kubeconfig nor the in-cluster environment no attempt can
  // succeed: say so now rather than wait out the retrier's back-off (the
  // host payload asks up to ten times at start).
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  if (config::Global().GetString("kubernetes_kubeconfig_path").empty() && (!host || !*host)) {
    return std::unexpected(util::MakeError(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined"));
  }
  // The ten seconds cover only the wait for the client; the context is cancelled before the labels
  // are requested.
  auto [ctx, cancel] = util::WithTimeout(util::Background(), std::chrono::seconds(10));
  auto cl = apiserver::WaitForAPIClient(ctx);
  cancel();
  if (!cl) return std::unexpected(cl.error());
  return (*cl)->NodeLabels(nodeName);
}
}  // namespace

std::expected<std::map<std::string, std::string>, util::Error> GetNodeLabels(const util::Context& ctx) {
  auto ku = kubelet::GetKubeUtil();
  if (!ku) return std::unexpected(ku.error());
  // Both label sources need the node name, so a kubelet that cannot give it ends the lookup before
  // either is tried.
  auto node = (*ku)->GetNodename(ctx);
  if (!node) return std::unexpected(node.error());
  if (!config::Global().GetBool("fleetward.enabled")) return apiserverNodeLabels(*node);
  auto fw = fleetward::GetFleetwardClient();
  if (!fw) return std::unexpected(fw.error());
  return (*fw)->GetNodeLabels(*node);
}

std::expected<std::string, util::Error> GetNodeClusterNameLabel(const util::Context& ctx) {
  auto labels = GetNodeLabels(ctx);
  if (!labels) return std::unexpected(labels.error());
  auto it = labels->find("alpha.eksctl.io/cluster-name");
  // An absent label is a success with an empty string; errors are kept for a failed fetch.
  return it == labels->end() ? std::string() : it->second;
}

// Lays the configured entries over the default one, so a configured "kubernetes.io/role" replaces
// "kube_node_role".
std::map<std::string, std::string> getLabelsToTags() {
  std::map<std::string, std::string> m{{"kubernetes.io/role", "kube_node_role"}};
  for (const auto& [k, v] : config::Global().GetStringMapString("kubernetes_node_labels_as_tags")) {
    std::string key = k;
    // "Team" becomes "team"; of keys that differ only in case, the one iterated last wins.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    m[key] = v;
  }
  return m;
}

// Moves the role from the label's name into its value, so that one table entry covers all roles:
// "node-role.kubernetes.io/master" with an empty value becomes "kubernetes.io/role" with "master".
// Other labels pass unchanged.
std::pair<std::string, std::string> LabelPreprocessor(const std::string& name, const std::string& value) {
  if (name.starts_with(kRolePrefix)) return {"kubernetes.io/role", name.substr(std::string_view(kRolePrefix).size())};
  return {name, value};
}

std::vector<std::string> extractTags(const std::map<std::string, std::string>& nodeLabels,
                                     const std::map<std::string, std::string>& labelsToTags) {
  auto tags = tagger::utils::NewTagList();
  // The table is prepared once, ahead of the loop, and both parts go into the call for every
  // label.
  auto [table, globs] = tagger::utils::InitMetadataAsTags(labelsToTags);
  for (const auto& [name, value] : nodeLabels) {
    auto [n, v] = LabelPreprocessor(name, value);
    tagger::utils::AddMetadataAsTags(n, v, table, globs, tags);
  }
  return tags.Compute().low;
}

std::expected<std::vector<std::string>, util::Error> GetTags(const util::Context& ctx) {
  auto table = getLabelsToTags();
  auto labels = GetNodeLabels(ctx);
  if (!labels) return std::unexpected(labels.error());
  return extractTags(*labels, table);
}

}  // namespace kelvane::hostinfo
