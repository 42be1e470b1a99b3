#include "pkg/util/kubernetes/apiserver/servicemapper.h"

#include "pkg/util/nlohmann/json.h"

#include <unordered_map>
#include <unordered_set>

#include "pkg/config/keys.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/kubernetes/apiserver/apiserver.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::apiserver {

namespace {
constexpr auto kBundleLifetime = std::chrono::seconds(120);

std::string FreshnessKey(const std::string& nodeName) {
  return cache::BuildAgentKey("KubernetesMetadataMapping", nodeName, "freshness");
}

std::string Str(const Object& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Every ready address of every subset, with the Endpoints object's name.
template <class F>
void ForEachAddress(const std::vector<Object>& endpoints, F&& f, bool traceEmpty) {
  for (const auto& ep : endpoints) {
    std::string svc = NameOf(ep);
    auto subsets = ep.find("subsets");
    if (subsets == ep.end() || !subsets->is_array()) continue;
    for (const auto& subset : *subsets) {
      auto addrs = subset.find("addresses");
      if (addrs == subset.end() || !addrs->is_array()) {
        if (traceEmpty) log::Tracef("A subset of endpoints from %s could not be evaluated", svc);
        continue;
      }
      for (const auto& a : *addrs) f(svc, a);
    }
  }
}
}  // namespace

std::string NodeMetadataMappingKey(const std::string& nodeName) {
  return cache::BuildAgentKey("KubernetesMetadataMapping", nodeName);
}

metadataMapperBundle::metadataMapperBundle() : mapOnIP(config::Global().GetBool("kubernetes_map_services_on_ip")) {}

metadataMapperBundle& metadataMapperBundle::DeepCopy(const metadataMapperBundle* other) {
  if (!other) return *this;
  Services.DeepCopy(&other->Services);
  mapOnIP = other->mapOnIP;
  return *this;
}

util::Error metadataMapperBundle::mapServices(const std::string& nodeName, const std::vector<kubelet::PodPtr>& pods,
                                              const std::vector<Object>& endpoints) {
  util::Error err = mapOnIP ? MapOnIP(Services, nodeName, pods, endpoints) : MapOnRef(Services, nodeName, pods, endpoints);
  if (err) return err;
  log::Tracef("The services matched %q", Services.String());
  return {};
}

util::Error MapOnIP(fleetward::v1::NamespacesPodsStringsSet& out, const std::string& nodeName,
                    const std::vector<kubelet::PodPtr>& pods, const std::vector<Object>& endpoints) {
  if (pods.empty()) return util::Errorf("empty podlist received for nodeName %q", nodeName);
  if (nodeName.empty()) log::Debug("Service mapper was given an empty node name. Mapping might be incorrect.");
  std::map<std::pair<std::string, std::string>, std::string> ipOf;
  for (const auto& p : pods) {
    if (p->Status.PodIP.empty()) {
      log::Debugf("PodIP is empty, ignoring pod %s in namespace %s", p->Metadata.Name, p->Metadata.Namespace);
      continue;
    }
    ipOf[{p->Metadata.Namespace, p->Metadata.Name}] = p->Status.PodIP;
  }
  std::unordered_map<std::string, std::vector<std::string>> byIP;
  ForEachAddress(
      endpoints,
      [&](const std::string& svc, const Object& a) {
        auto n = a.find("nodeName");
        if (n == a.end() || !n->is_string() || n->get<std::string>() != nodeName) return;
        byIP[Str(a, "ip")].push_back(svc);
      },
      true);
  for (const auto& [key, ip] : ipOf) {
    auto it = byIP.find(ip);
    if (it != byIP.end()) out.Set(key.first, key.second, it->second);
  }
  return {};
}

util::Error MapOnRef(fleetward::v1::NamespacesPodsStringsSet& out, const std::string&,
                     const std::vector<kubelet::PodPtr>& pods, const std::vector<Object>& endpoints) {
  std::unordered_set<std::string> uids;
  for (const auto& p : pods) uids.insert(p->Metadata.UID);
  struct Ref {
    std::string ns, name;
    std::vector<std::string> svcs;
  };
  std::map<std::string, Ref> byUID;
  ForEachAddress(
      endpoints,
      [&](const std::string& svc, const Object& a) {
        auto ref = a.find("targetRef");
        if (ref == a.end() || !ref->is_object()) {
          log::Debugf("Empty TargetRef on endpoint %s of service %s, skipping", Str(a, "ip"), svc);
          return;
        }
        if (Str(*ref, "kind") != "Pod") return;
        std::string name = Str(*ref, "name"), ns = Str(*ref, "namespace"), uid = Str(*ref, "uid");
        if (name.empty() || ns.empty()) {
          log::Debugf("Incomplete reference for object %s on service %s, skipping", uid, svc);
          return;
        }
        if (!uids.contains(uid)) return;
        auto& r = byUID[uid];
        r.ns = ns;
        r.name = name;
        r.svcs.push_back(svc);
      },
      false);
  for (const auto& [uid, r] : byUID) out.Set(r.ns, r.name, r.svcs);
  return {};
}

// ---- store ---------------------------------------------------------------------------------

std::pair<BundlePtr, bool> metaBundleStore::get(const std::string& nodeName) const {
  util::MutexLock lock(mu_);
  std::string key = NodeMetadataMappingKey(nodeName);
  auto v = cache_.Get(key);
  if (!v) return {nullptr, false};
  if (auto* b = std::any_cast<BundlePtr>(&*v)) return {*b, true};
  log::Errorf("invalid cache format for the cacheKey: %s", key);
  return {nullptr, false};
}

std::shared_ptr<metadataMapperBundle> metaBundleStore::copyOrNewLocked(const std::string& nodeName) const {
  auto fresh = std::make_shared<metadataMapperBundle>();
  std::string key = NodeMetadataMappingKey(nodeName);
  if (auto v = cache_.Get(key)) {
    if (auto* b = std::any_cast<BundlePtr>(&*v)) {
      fresh->DeepCopy(b->get());
    } else {
      log::Errorf("invalid cache format for the cacheKey: %s", key);
    }
  }
  return fresh;
}

std::shared_ptr<metadataMapperBundle> metaBundleStore::getCopyOrNew(const std::string& nodeName) const {
  util::MutexLock lock(mu_);
  return copyOrNewLocked(nodeName);
}

void metaBundleStore::set(const std::string& nodeName, BundlePtr b) {
  util::MutexLock lock(mu_);
  cache_.Set(NodeMetadataMappingKey(nodeName), std::move(b), cache::Cache::kNoExpiration);
}

void metaBundleStore::remove(const std::string& nodeName) {
  util::MutexLock lock(mu_);
  cache_.Delete(NodeMetadataMappingKey(nodeName));
}

void metaBundleStore::Update(const std::string& nodeName, const std::function<void(metadataMapperBundle&)>& change) {
  util::MutexLock lock(mu_);
  auto b = copyOrNewLocked(nodeName);
  change(*b);
  cache_.Set(NodeMetadataMappingKey(nodeName), BundlePtr(std::move(b)), cache::Cache::kNoExpiration);
}

metaBundleStore& MetaBundleStore() {
  static metaBundleStore s(cache::SharedCache());
  return s;
}

// ---- the polled mapping ----------------------------------------------------------------------

util::Error APIClient::NodeMetadataMapping(const std::string& nodeName, const std::vector<kubelet::PodPtr>& pods) {
  auto l = Cl->List(kEndpoints, "");
  if (!l) {
    log::Errorf("Could not collect endpoints from the API Server: %q", l.error().message());
    return l.error();
  }
  if (l->items.empty()) {
    log::Debug("No endpoints collected from the API server");
    return {};
  }
  log::Debug("Successfully collected endpoints");
  processKubeServices({nodeName}, pods, l->items);
  return {};
}

void processKubeServices(const std::vector<std::string>& nodes, const std::vector<kubelet::PodPtr>& pods,
                         const std::vector<Object>& endpoints) {
  if (nodes.empty() || pods.empty() || endpoints.empty()) return;
  log::Debugf("Identified: %d node, %d pod, %d endpoints", nodes.size(), pods.size(), endpoints.size());
  auto& c = cache::SharedCache();
  const int64_t count = static_cast<int64_t>(pods.size());
  for (const auto& node : nodes) {
    std::string key = NodeMetadataMappingKey(node), fkey = FreshnessKey(node);
    auto cached = c.Get(key);
    auto fresh = c.Get(fkey);
    auto bundle = std::make_shared<metadataMapperBundle>();
    if (!cached) c.Set(fkey, count, kBundleLifetime);
    if (cached) {
      const int64_t* n = fresh ? std::any_cast<int64_t>(&*fresh) : nullptr;
      if (!fresh || !n || *n != count) {
        c.Set(fkey, count, kBundleLifetime);
        log::Debugf("Refreshing cache for %s", key);
      } else if (auto* b = std::any_cast<BundlePtr>(&*cached)) {
        bundle->DeepCopy(b->get());
      }
    }
    if (auto err = bundle->mapServices(node, pods, endpoints)) {
      log::Errorf("Could not map the services on node %s: %s", node, err);
      continue;
    }
    c.Set(key, BundlePtr(std::move(bundle)), kBundleLifetime);
  }
}

std::expected<std::vector<std::string>, util::Error> GetPodMetadataNames(const std::string& nodeName,
                                                                         const std::string& ns,
                                                                         const std::string& podName) {
  std::string key = NodeMetadataMappingKey(nodeName);
  auto v = cache::SharedCache().Get(key);
  if (!v) {
    log::Tracef("no metadata was found for the pod %s on node %s", podName, nodeName);
    return std::vector<std::string>{};
  }
  auto* b = std::any_cast<BundlePtr>(&*v);
  if (!b) return std::unexpected(util::Errorf("invalid cache format for the cacheKey: %s", key));
  auto [svcs, found] = (*b)->ServicesForPod(ns, podName);
  if (!found) {
    log::Tracef("no cached services list found for the pod %s on the node %s", podName, nodeName);
    return std::vector<std::string>{};
  }
  log::Tracef("CacheKey: %s, with %d services", key, svcs.size());
  std::vector<std::string> tags;
  for (const auto& s : svcs) tags.push_back("kube_service:" + s);
  return tags;
}

std::expected<std::map<std::string, std::string>, util::Error> GetNamespaceLabels(const std::string& ns) {
  if (!config::Global().GetBool("kubernetes_collect_metadata_tags")) {
    return std::unexpected(log::Errorf("Metadata collection is disabled on the Fleetward"));
  }
  auto cl = GetAPIClient();
  if (!cl) return std::unexpected(cl.error());
  auto inf = (*cl)->InformerFactory->InformerFor(kNamespaces);
  if (!inf->HasSynced()) {
    // Its first user starts it and gives it the sync time to fill.
    (*cl)->InformerFactory->Start(util::Background());
    auto [ctx, cancel] = util::WithTimeout(
        util::Background(), std::chrono::seconds(config::Global().GetInt("kube_cache_sync_timeout_seconds")));
    (void)(*cl)->InformerFactory->WaitForCacheSync(ctx);
    cancel();
  }
  auto o = inf->GetLister().Get("", ns);
  if (!o) {
    if (IsNotFound(o.error())) return std::unexpected(util::Errorf("cannot get namespace %s from the informer's cache", ns));
    return std::unexpected(o.error());
  }
  std::map<std::string, std::string> out;
  const Object& obj = **o;
  if (auto m = obj.find("metadata"); m != obj.end() && m->is_object()) {
    if (auto l = m->find("labels"); l != m->end() && l->is_object()) {
      for (auto& [k, v] : l->items()) {
        if (v.is_string()) out[k] = v.get<std::string>();
      }
    }
  }
  return out;
}

}  // namespace kelvane::apiserver
