// Which services select which pods of a node: matched from the API
// server's Endpoints, kept per node in the process-wide cache (120 s), and
// read back as pod tags "kube_service:<name>".
//
//   (*cl)->NodeMetadataMapping("node-1", pods);     // on each pull
//   auto tags = apiserver::GetPodMetadataNames("node-1", "shop", "web-1");
//   auto labels = apiserver::GetNamespaceLabels("shop");
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/fleetward/api/v1/types.h"
#include "pkg/util/error.h"
#include "pkg/util/kubernetes/apiserver/kubeclient.h"
#include "pkg/util/kubernetes/kubelet/pod.h"
#include "pkg/util/mutex.h"

namespace kelvane::cache {
class Cache;
}

namespace kelvane::apiserver {

struct metadataMapperBundle {
  metadataMapperBundle();  // empty, mapOnIP from `kubernetes_map_services_on_ip`
  fleetward::v1::NamespacesPodsStringsSet Services;
  bool mapOnIP = false;

  std::pair<std::vector<std::string>, bool> ServicesForPod(const std::string& ns, const std::string& pod) const {
    return Services.Get(ns, pod);
  }
  metadataMapperBundle& DeepCopy(const metadataMapperBundle* other);
  util::Error mapServices(const std::string& nodeName, const std::vector<kubelet::PodPtr>& pods,
                          const std::vector<Object>& endpoints);
};
using BundlePtr = std::shared_ptr<const metadataMapperBundle>;

// The matching rules, writing into `out`.
util::Error MapOnIP(fleetward::v1::NamespacesPodsStringsSet& out, const std::string& nodeName,
                    const std::vector<kubelet::PodPtr>& pods, const std::vector<Object>& endpoints);
util::Error MapOnRef(fleetward::v1::NamespacesPodsStringsSet& out, const std::string& nodeName,
                     const std::vector<kubelet::PodPtr>& pods, const std::vector<Object>& endpoints);

// "agent/KubernetesMetadataMapping/<node>".
std::string NodeMetadataMappingKey(const std::string& nodeName);

// Node name -> bundle over the cache, for the controllers. Its writers
// that read, change and store a bundle hold the store for the whole
// sequence (Update), so that two of them never lose one's change.
class metaBundleStore {
 public:
  explicit metaBundleStore(cache::Cache& c) : cache_(c) {}
  std::pair<BundlePtr, bool> get(const std::string& nodeName) const;
  std::shared_ptr<metadataMapperBundle> getCopyOrNew(const std::string& nodeName) const;
  void set(const std::string& nodeName, BundlePtr b);
  void remove(const std::string& nodeName);
  // Copy of the node's bundle (or a new one), changed by `change`, stored;
  // all under the write lock.
  void Update(const std::string& nodeName, const std::function<void(metadataMapperBundle&)>& change);

 private:
  std::shared_ptr<metadataMapperBundle> copyOrNewLocked(const std::string& nodeName) const REQUIRES(mu_);
  mutable util::Mutex mu_;
  cache::Cache& cache_;
};
metaBundleStore& MetaBundleStore();

void processKubeServices(const std::vector<std::string>& nodes, const std::vector<kubelet::PodPtr>& pods,
                         const std::vector<Object>& endpoints);
std::expected<std::vector<std::string>, util::Error> GetPodMetadataNames(const std::string& nodeName,
                                                                         const std::string& ns,
                                                                         const std::string& podName);
std::expected<std::map<std::string, std::string>, util::Error> GetNamespaceLabels(const std::string& ns);

}  // namespace kelvane::apiserver
