// The workload collector "kube_metadata": for each ready pod of the node,
// its services and its namespace's labels (source "kube_metadata"), from
// fleetward when enabled, else from the API server's endpoints; at most
// once per `kubernetes_metadata_tag_update_freq`.
//
//   workloadmeta::collectors::kubemetadata::Register();
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/util/fleetward/fleetward.h"
#include "pkg/util/kubernetes/apiserver/apiserver.h"
#include "pkg/util/kubernetes/kubelet/kubelet.h"
#include "pkg/workloadmeta/collectors/util/expire.h"
#include "pkg/workloadmeta/store.h"

namespace kelvane::workloadmeta::collectors::kubemetadata {

inline constexpr const char* kCollectorName = "kube_metadata";

using MetadataLookup = std::function<std::expected<std::vector<std::string>, util::Error>(
    const std::string& node, const std::string& ns, const std::string& pod)>;
using NamespaceLookup = std::function<std::expected<std::map<std::string, std::string>, util::Error>(const std::string&)>;

class Collector final : public workloadmeta::Collector {
 public:
  util::Error Start(const util::Context& ctx, Store& store) override;
  util::Error Pull(const util::Context& ctx) override;

  std::expected<std::vector<CollectorEvent>, util::Error> parsePods(const util::Context& ctx,
                                                                    const std::vector<kubelet::PodPtr>& pods);
  bool isFleetwardEnabled() const;

  // The parts Start sets (tests).
  Store* store = nullptr;
  std::shared_ptr<kubelet::KubeUtilInterface> kubeUtil;
  std::shared_ptr<apiserver::APIClient> apiClient;
  std::shared_ptr<fleetward::FleetwardClientInterface> fleetwardClient;
  bool fleetwardEnabled = false;
  util::Duration updateFreq{};
  util::Time lastUpdate{};
  std::unique_ptr<Expire> expire;
  bool collectNamespaceLabels = false;
  MetadataLookup metadataLookup;
  NamespaceLookup namespaceLookup;

 private:
  std::expected<std::vector<std::string>, util::Error> getMetadata(const fleetward::v1::NamespacesPodsStringsSet* bulk, const kubelet::Pod& pod);
  util::Error addToCacheMetadataMapping(const std::vector<kubelet::PodPtr>& pods);
};

void Register();

}  // namespace kelvane::workloadmeta::collectors::kubemetadata
