#include "pkg/workloadmeta/collectors/kubemetadata/kubemetadata.h"

#include <algorithm>

#include "pkg/config/features.h"
#include "pkg/config/keys.h"
#include "pkg/errors/errors.h"
#include "pkg/util/kubernetes/apiserver/servicemapper.h"
#include "pkg/util/log/log.h"
#include "pkg/util/retry/retry.h"
#include "pkg/util/strfmt.h"

namespace kelvane::workloadmeta::collectors::kubemetadata {

util::Error Collector::Start(const util::Context&, Store& s) {
  if (!config::IsFeaturePresent(config::kKubernetes)) {
    return errors::NewDisabled("workloadmeta-kube_metadata", "Agent is not running on Kubernetes");
  }
  store = &s;
  auto ku = kubelet::GetKubeUtil();
  if (!ku) return ku.error();
  kubeUtil = *ku;
  const auto& cfg = config::Global();
  bool fallback = false;
  if (cfg.GetBool("fleetward.enabled")) {
    fleetwardEnabled = false;
    auto fw = fleetward::GetFleetwardClient();
    if (fw) {
      fleetwardClient = *fw;
      fleetwardEnabled = true;
    } else {
      log::Errorf("Could not initialise the communication with the fleetward: %s", fw.error());
      if (retry::IsErrWillRetry(fw.error())) return fw.error();
      if (retry::IsErrPermaFail(fw.error()) && !cfg.GetBool("fleetward.tagging_fallback")) return fw.error();
      log::Error("Permanent failure in communication with the fleetward, will fallback to local service mapper");
      fallback = true;
    }
  }
  if (!cfg.GetBool("fleetward.enabled") || fallback) {
    auto cl = apiserver::GetAPIClient();
    if (!cl) return cl.error();
    apiClient = *cl;
  }
  updateFreq = std::chrono::seconds(cfg.GetInt("kubernetes_metadata_tag_update_freq"));
  expire = std::make_unique<Expire>(std::chrono::minutes(5));
  collectNamespaceLabels = !cfg.GetStringMapString("kubernetes_namespace_labels_as_tags").empty();
  if (!metadataLookup) metadataLookup = &apiserver::GetPodMetadataNames;
  if (!namespaceLookup) namespaceLookup = &apiserver::GetNamespaceLabels;
  return {};
}

bool Collector::isFleetwardEnabled() const {
  return fleetwardEnabled && fleetwardClient && fleetwardClient->Version().String() != "0.0.0";
}

util::Error Collector::Pull(const util::Context& ctx) {
  auto next = std::chrono::duration_cast<std::chrono::seconds>((lastUpdate + updateFreq).time_since_epoch()).count() -
              std::chrono::duration_cast<std::chrono::seconds>(util::Now().time_since_epoch()).count();
  if (next >= 1) {
    log::Tracef("skipping, next effective Pull will be in %d seconds", next);
    return {};
  }
  auto pods = kubeUtil->GetLocalPodList(ctx);
  if (!pods) return pods.error();
  if (!isFleetwardEnabled()) {
    if (auto err = addToCacheMetadataMapping(*pods)) log::Debugf("Cannot add the metadataMapping to cache: %v", err);
  }
  auto events = parsePods(ctx, *pods);
  if (!events) return events.error();
  for (const auto& id : expire->ComputeExpires()) {
    events->push_back({EventTypeUnset, std::string(SourceKubeMetadata), std::make_shared<EntityIDEntity>(id)});
  }
  store->Notify(std::move(*events));
  lastUpdate = util::Now();
  return {};
}

std::expected<std::vector<std::string>, util::Error> Collector::getMetadata(
    const fleetward::v1::NamespacesPodsStringsSet* bulk, const kubelet::Pod& pod) {
  if (isFleetwardEnabled() && bulk) {
    auto [names, found] = bulk->Get(pod.Metadata.Namespace, pod.Metadata.Name);
    std::sort(names.begin(), names.end());
    return names;
  }
  if (isFleetwardEnabled()) {
    auto r = fleetwardClient->GetKubernetesMetadataNames(pod.Spec.NodeName, pod.Metadata.Namespace, pod.Metadata.Name);
    if (!r) {
      return std::unexpected(util::Errorf("could not pull the metadata map of pod %s on node %s, %v", pod.Metadata.Name,
                                          pod.Spec.NodeName, r.error()));
    }
    return r;
  }
  auto r = metadataLookup(pod.Spec.NodeName, pod.Metadata.Namespace, pod.Metadata.Name);
  if (!r) return std::unexpected(util::Errorf("could not fetch cluster level tags of pod: %s, %v", pod.Metadata.Name, r.error()));
  return r;
}

std::expected<std::vector<CollectorEvent>, util::Error> Collector::parsePods(const util::Context& ctx,
                                                                            const std::vector<kubelet::PodPtr>& pods) {
  std::optional<fleetward::v1::NamespacesPodsStringsSet> bulk;
  if (isFleetwardEnabled()) {
    auto v = fleetwardClient->Version();
    if (v.Major >= 1 && v.Minor >= 3) {
      auto node = kubeUtil->GetNodename(ctx);
      if (!node) {
        log::Errorf("Could not retrieve the Nodename, err: %v", node.error());
        return std::unexpected(node.error());
      }
      auto m = fleetwardClient->GetPodsMetadataForNode(*node);
      if (!m) {
        log::Debugf("Could not pull the metadata map of pods on node %s from the Zephrel Fleetward: %s", *node, m.error());
        return std::unexpected(m.error());
      }
      bulk = std::move(*m);
    }
  }
  std::vector<CollectorEvent> events;
  auto now = util::Now();
  for (const auto& pod : pods) {
    if (pod->Spec.HostNetwork || !kubelet::IsPodReady(*pod) || pod->Metadata.UID.empty()) continue;
    std::vector<std::string> names;
    auto md = getMetadata(bulk ? &*bulk : nullptr, *pod);
    if (md) {
      names = std::move(*md);
    } else {
      log::Debugf("Could not fetch metadata for pod %s/%s: %w", pod->Metadata.Namespace, pod->Metadata.Name, md.error());
    }
    std::vector<std::string> services;
    for (const auto& n : names) {
      std::vector<std::string> parts;
      size_t start = 0;
      while (true) {
        size_t c = n.find(':', start);
        parts.push_back(n.substr(start, c == std::string::npos ? std::string::npos : c - start));
        if (c == std::string::npos) break;
        start = c + 1;
      }
      if (parts.size() == 1) services.push_back(parts[0]);
      if (parts.size() == 2) services.push_back(parts[1]);
    }
    StringMap nsLabels;
    if (collectNamespaceLabels) {
      std::expected<std::map<std::string, std::string>, util::Error> l;
      if (isFleetwardEnabled()) {
        l = fleetwardClient->GetNamespaceLabels(pod->Metadata.Namespace);
      } else {
        l = namespaceLookup(pod->Metadata.Namespace);
      }
      if (l) {
        for (auto& [k, v] : *l) nsLabels[k] = v;
      } else {
        log::Debugf("Could not fetch namespace labels for pod %s/%s: %w", pod->Metadata.Namespace, pod->Metadata.Name,
                    l.error());
      }
    }
    EntityID id{std::string(KindKubernetesPod), pod->Metadata.UID};
    (void)expire->Update(id, now);
    auto p = std::make_shared<KubernetesPod>();
    p->Kind = id.Kind;
    p->ID = id.ID;
    p->KubeServices = std::move(services);
    p->NamespaceLabels = std::move(nsLabels);
    events.push_back({EventTypeSet, std::string(SourceKubeMetadata), std::move(p)});
  }
  return events;
}

util::Error Collector::addToCacheMetadataMapping(const std::vector<kubelet::PodPtr>& pods) {
  if (pods.empty()) {
    log::Debug("Empty kubelet pod list");
    return {};
  }
  std::vector<kubelet::PodPtr> withIP;
  std::string node;
  for (const auto& p : pods) {
    if (p->Status.PodIP.empty()) continue;
    withIP.push_back(p);
    if (node.empty() && !p->Spec.NodeName.empty()) node = p->Spec.NodeName;
  }
  if (!apiClient) return util::MakeError("no API server client");
  return apiClient->NodeMetadataMapping(node, withIP);
}

void Register() {
  DefaultCatalog().emplace(kCollectorName, [] { return std::make_unique<Collector>(); });
}

}  // namespace kelvane::workloadmeta::collectors::kubemetadata
