#include <chrono>
#include <mutex>

#include "pkg/util/nlohmann/json.h"

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/errors/errors.h"
#include "pkg/expvar/expvar.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/containers/containers.h"
#include "pkg/util/containers/filter.h"
#include "pkg/util/json_depth.h"
#include "pkg/util/kubernetes/kubelet/kubeutil_impl.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"

namespace kelvane::kubelet {

namespace {

util::Error NotSupported() { return util::Error("not supported by this client"); }

util::Duration Seconds(int64_t n) { return std::chrono::seconds(n); }

util::Error PodListError(const util::Error& inner) { return errors::NewRetriable("podlist", inner); }

// The shared holder of a fetched list in the process-wide cache.
using CachedPodList = std::shared_ptr<const std::vector<PodPtr>>;

void PublishQueriesOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto v = std::make_shared<expvar::Func>([] { return std::to_string(KubeletQueries()); });
    if (util::Error err = expvar::Publish("kubeletQueries", v)) log::Debugf("%v", err);
  });
}

}  // namespace

// ---- Defaults of the interface ------------------------------------------------

std::expected<std::vector<PodPtr>, util::Error> KubeUtilInterface::ForceGetLocalPodList(const util::Context&) {
  return std::unexpected(NotSupported());
}
std::expected<std::vector<PodPtr>, util::Error> KubeUtilInterface::GetLocalPodList(const util::Context&) {
  return std::unexpected(NotSupported());
}
std::expected<NodeInfo, util::Error> KubeUtilInterface::GetNodeInfo(const util::Context&) {
  return std::unexpected(NotSupported());
}
std::expected<PodPtr, util::Error> KubeUtilInterface::GetPodForContainerID(const util::Context&, std::string_view) {
  return std::unexpected(NotSupported());
}
std::expected<PodPtr, util::Error> KubeUtilInterface::GetPodForEntityID(const util::Context&, std::string_view) {
  return std::unexpected(NotSupported());
}
std::expected<PodPtr, util::Error> KubeUtilInterface::GetPodFromUID(const util::Context&, std::string_view) {
  return std::unexpected(NotSupported());
}
std::expected<std::string, util::Error> KubeUtilInterface::GetRawMetrics(const util::Context&) {
  return std::unexpected(NotSupported());
}
std::expected<RawQuery, util::Error> KubeUtilInterface::QueryKubelet(const util::Context&, const std::string&) {
  return std::unexpected(NotSupported());
}
std::expected<std::vector<RawPod>, util::Error> KubeUtilInterface::GetRawLocalPodList(const util::Context&) {
  return std::unexpected(NotSupported());
}
std::expected<ContainerList, util::Error> KubeUtilInterface::ListContainers(const util::Context&) {
  return std::unexpected(NotSupported());
}
util::Error KubeUtilInterface::UpdateContainerMetrics(const ContainerList&) { return NotSupported(); }

std::expected<ContainerSpec, util::Error> KubeUtilInterface::GetSpecForContainerName(const Pod& pod,
                                                                                     std::string_view name) {
  for (const auto* list : {&pod.Spec.Containers, &pod.Spec.InitContainers}) {
    for (const auto& s : *list) {
      if (s.Name == name) return s;
    }
  }
  return std::unexpected(errors::NewNotFound(util::Sprintf("container %s in pod", name)));
}

std::expected<ContainerStatus, util::Error> KubeUtilInterface::GetStatusForContainerID(const Pod& pod,
                                                                                       std::string_view containerID) {
  for (const auto& c : pod.Status.AllContainers) {
    if (c.ID == containerID) return c;
  }
  return std::unexpected(errors::NewNotFound(util::Sprintf("container %s in pod", containerID)));
}

// ---- Free helpers --------------------------------------------------------------

std::expected<std::string, util::Error> ParseMetricFromRaw(std::string_view raw, std::string_view metric) {
  constexpr size_t kMaxLine = 64 * 1024;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t nl = raw.find('\n', pos);
    std::string_view line = raw.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? raw.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) break;
    if (line.empty() || line.front() == '#') continue;
    if (line.find(metric) != std::string_view::npos) return std::string(line);
  }
  return std::unexpected(util::Errorf("%s metric not found in payload", metric));
}

std::expected<PodPtr, util::Error> SearchPodForContainerID(const std::vector<PodPtr>& pods,
                                                           std::string_view containerID) {
  if (containerID.empty()) return std::unexpected(util::Error("containerID is empty"));
  std::string_view sought = containerID;
  if (size_t sep = containerID.find("://"); sep != std::string_view::npos) sought = containerID.substr(sep + 3);
  for (const auto& pod : pods) {
    for (const auto& c : pod->Status.AllContainers) {
      if (c.ID.empty()) continue;
      if (ContainerIDPart(c.ID) == sought) return pod;
    }
  }
  return std::unexpected(errors::NewNotFound(util::Sprintf("container %s in PodList", sought)));
}

std::map<std::string, std::string> RawConnectionInfoFor(const KubeletClient& client) {
  std::map<std::string, std::string> info;
  const auto& c = client.config();
  info["url"] = client.kubeletURL();
  if (c.scheme == "https") {
    info["verify_tls"] = c.tlsVerify ? "true" : "false";
    if (!c.caPath.empty()) info["ca_cert"] = c.caPath;
    if (!c.clientCertPath.empty() && !c.clientKeyPath.empty()) {
      info["client_crt"] = c.clientCertPath;
      info["client_key"] = c.clientKeyPath;
    }
    if (!c.token.empty()) info["token"] = c.token;
  }
  return info;
}

// ---- KubeUtil -------------------------------------------------------------------

KubeUtil::KubeUtil(const config::Config& cfg) : cfg_(cfg) {
  podListCacheDuration_ = Seconds(cfg.GetInt("kubelet_cache_pods_duration"));
  const int64_t wait = cfg.GetInt("kubelet_wait_on_missing_container");
  waitOnMissingContainer_ = wait > 0 ? Seconds(wait) : util::Duration::zero();
  podExpirationDuration_ = Seconds(cfg.GetInt("kubernetes_pod_expiration_duration"));
}

util::Error KubeUtil::Init() {
  auto filter = containers::GetSharedMetricFilter();
  if (!filter) return filter.error();
  filter_ = *filter;
  auto client = GetKubeletClient(util::Background(), cfg_);
  if (!client) return client.error();
  SetClientForTest(std::move(*client));
  return {};
}

void KubeUtil::SetClientForTest(std::unique_ptr<KubeletClient> client) {
  kubeletClient_ = std::move(client);
  FillConnectionInfo();
}

void KubeUtil::FillConnectionInfo() { rawConnectionInfo_ = RawConnectionInfoFor(*kubeletClient_); }

std::string KubeUtil::GetKubeletAPIEndpoint() const { return kubeletClient_ ? kubeletClient_->kubeletURL() : ""; }

std::expected<RawQuery, util::Error> KubeUtil::QueryKubelet(const util::Context& ctx, const std::string& path) {
  if (!kubeletClient_) return std::unexpected(util::Error("kubelet client is not initialised"));
  auto r = kubeletClient_->Query(ctx, path);
  if (!r) return std::unexpected(r.error());
  return RawQuery{std::move(r->body), r->status};
}

std::expected<std::string, util::Error> KubeUtil::GetRawMetrics(const util::Context& ctx) {
  const std::string path = "/metrics";
  auto r = QueryKubelet(ctx, path);
  if (!r) {
    return std::unexpected(
        util::Errorf("error performing kubelet query %s%s: %s", GetKubeletAPIEndpoint(), path, r.error()));
  }
  if (r->status != 200) {
    return std::unexpected(
        util::Errorf("unexpected status code %d on %s%s: %s", r->status, GetKubeletAPIEndpoint(), path, r->body));
  }
  return std::move(r->body);
}

std::expected<std::vector<PodPtr>, util::Error> KubeUtil::GetLocalPodList(const util::Context& ctx) {
  auto& cache = cache::SharedCache();
  if (auto hit = cache.Get(kPodListCacheKey)) {
    if (const auto* list = std::any_cast<CachedPodList>(&*hit); list && *list) return **list;
    (void)log::Errorf("Invalid pod list cache format, forcing a cache miss");
  }
  const std::string path = "/pods";
  auto r = QueryKubelet(ctx, path);
  if (!r) {
    return std::unexpected(PodListError(
        util::Errorf("error performing kubelet query %s%s: %w", GetKubeletAPIEndpoint(), path, r.error())));
  }
  if (r->status != 200) {
    return std::unexpected(PodListError(
        util::Errorf("unexpected status code %d on %s%s: %s", r->status, GetKubeletAPIEndpoint(), path, r->body)));
  }
  auto pods = DecodePodList(r->body, podExpirationDuration_, util::Now());
  if (!pods) {
    return std::unexpected(
        PodListError(util::Errorf("unable to unmarshal podlist, invalid or null: %w", pods.error())));
  }
  auto shared = std::make_shared<const std::vector<PodPtr>>(std::move(*pods));
  cache.Set(kPodListCacheKey, CachedPodList(shared), podListCacheDuration_);
  return *shared;
}

std::expected<std::vector<RawPod>, util::Error> DecodeRawPodList(std::string_view body) {
  // The raw pods are kept and written back out by walks that recurse once per level.
  if (util::Error err = util::CheckJSONDepth(body)) {
    return std::unexpected(util::Errorf("unable to decode the pod list: %v", err));
  }
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    return std::unexpected(util::Errorf("unable to decode the pod list: %s", "the body is not a JSON document"));
  }
  const auto* kind = doc.is_object() && doc.contains("kind") && doc["kind"].is_string() ? &doc["kind"] : nullptr;
  if (!kind) return std::unexpected(util::Errorf("unable to decode the pod list: %s", "Object 'Kind' is missing"));
  const auto* version = doc.contains("apiVersion") && doc["apiVersion"].is_string() ? &doc["apiVersion"] : nullptr;
  const std::string gvk =
      (version ? version->get<std::string>() + ", Kind=" : std::string("Kind=")) + kind->get<std::string>();
  if (kind->get<std::string>() != "PodList" || !version || version->get<std::string>() != "v1") {
    return std::unexpected(util::Errorf("pod list type assertion failed on %v", gvk));
  }
  std::vector<RawPod> out;
  auto items = doc.find("items");
  if (items == doc.end() || items->is_null()) return out;
  if (!items->is_array()) {
    return std::unexpected(util::Errorf("unable to decode the pod list: %s", "items is not a list"));
  }
  out.reserve(items->size());
  for (auto& item : *items) {
    if (!item.is_object()) {
      return std::unexpected(util::Errorf("unable to decode the pod list: %s", "an item is not an object"));
    }
    out.push_back(std::make_shared<const nlohmann::json>(std::move(item)));
  }
  return out;
}

std::expected<std::vector<RawPod>, util::Error> KubeUtil::GetRawLocalPodList(const util::Context& ctx) {
  const std::string path = "/pods";
  auto r = QueryKubelet(ctx, path);
  if (!r) {
    return std::unexpected(
        util::Errorf("error performing kubelet query %s%s: %s", GetKubeletAPIEndpoint(), path, r.error()));
  }
  if (r->status != 200) {
    return std::unexpected(
        util::Errorf("unexpected status code %d on %s%s: %s", r->status, GetKubeletAPIEndpoint(), path, r->body));
  }
  return DecodeRawPodList(r->body);
}

std::expected<std::vector<PodPtr>, util::Error> KubeUtil::ForceGetLocalPodList(const util::Context& ctx) {
  cache::SharedCache().Delete(kPodListCacheKey);
  return GetLocalPodList(ctx);
}

std::expected<PodPtr, util::Error> KubeUtil::GetPodForContainerID(const util::Context& ctx,
                                                                  std::string_view containerID) {
  // An empty ID never matches: no refresh and no wait for it.
  if (containerID.empty()) return std::unexpected(util::Error("containerID is empty"));
  auto pods = GetLocalPodList(ctx);
  if (!pods) return std::unexpected(pods.error());
  auto pod = SearchPodForContainerID(*pods, containerID);
  if (pod) return pod;
  util::Error last = pod.error();
  if (errors::IsNotFound(last)) {
    log::Debugf("Cannot get container %q: %s, retrying without cache...", containerID, last);
    pods = ForceGetLocalPodList(ctx);
    if (!pods) return std::unexpected(pods.error());
    pod = SearchPodForContainerID(*pods, containerID);
    if (pod) return pod;
    last = pod.error();
  }
  if (waitOnMissingContainer_ == util::Duration::zero()) {
    log::Tracef("Still cannot get container %q, wait disabled", containerID);
    return std::unexpected(last);
  }
  const auto deadline = std::chrono::steady_clock::now() + waitOnMissingContainer_;
  while (true) {
    log::Tracef("Still cannot get container %q: %s, retrying in 250ms", containerID, last);
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    const auto until = std::min(next, deadline);
    (void)ctx.Done().RecvUntil(until);
    if (util::Error err = ctx.Err()) return std::unexpected(last);
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(last);
    pods = ForceGetLocalPodList(ctx);
    if (!pods) {
      last = pods.error();
      continue;
    }
    pod = SearchPodForContainerID(*pods, containerID);
    if (pod) return pod;
    last = pod.error();
  }
}

std::expected<PodPtr, util::Error> KubeUtil::GetPodFromUID(const util::Context& ctx, std::string_view uid) {
  if (uid.empty()) return std::unexpected(util::Error("pod UID is empty"));
  auto find = [&](const std::vector<PodPtr>& pods) -> PodPtr {
    for (const auto& p : pods) {
      if (p->Metadata.UID == uid) return p;
    }
    return nullptr;
  };
  auto pods = GetLocalPodList(ctx);
  if (!pods) return std::unexpected(pods.error());
  if (auto p = find(*pods)) return p;
  pods = ForceGetLocalPodList(ctx);
  if (!pods) return std::unexpected(pods.error());
  if (auto p = find(*pods)) return p;
  return std::unexpected(errors::NewNotFound(util::Sprintf("pod %s in podlist", uid)));
}

std::expected<PodPtr, util::Error> KubeUtil::GetPodForEntityID(const util::Context& ctx, std::string_view entityID) {
  if (entityID.starts_with(KubePodPrefix)) return GetPodFromUID(ctx, entityID.substr(KubePodPrefix.size()));
  return GetPodForContainerID(ctx, entityID);
}

std::expected<bool, util::Error> KubeUtil::IsAgentHostNetwork(const util::Context& ctx) {
  auto cid = containers::GetAgentCID();
  if (!cid) return std::unexpected(cid.error());
  auto pod = GetPodForContainerID(ctx, *cid);
  if (!pod) return std::unexpected(pod.error());
  return (*pod)->Spec.HostNetwork;
}

std::expected<NodeInfo, util::Error> KubeUtil::GetNodeInfo(const util::Context& ctx) {
  auto pods = GetLocalPodList(ctx);
  if (!pods) return std::unexpected(util::Errorf("error getting pod list from kubelet: %s", pods.error()));
  for (const auto& p : *pods) {
    if (!p->Status.HostIP.empty() && !p->Spec.NodeName.empty()) return NodeInfo{p->Status.HostIP, p->Spec.NodeName};
  }
  return std::unexpected(util::Errorf("failed to get node info, pod list length: %d", pods->size()));
}

std::expected<std::string, util::Error> KubeUtil::GetNodename(const util::Context& ctx) {
  auto pods = GetLocalPodList(ctx);
  if (!pods) return std::unexpected(util::Errorf("error getting pod list from kubelet: %s", pods.error()));
  for (const auto& p : *pods) {
    if (!p->Spec.NodeName.empty()) return p->Spec.NodeName;
  }
  return std::unexpected(util::Errorf("failed to get the kubernetes nodename, pod list length: %d", pods->size()));
}

// ---- The singleton ---------------------------------------------------------------

namespace {

util::Mutex singletonMu;
std::shared_ptr<KubeUtil> singleton GUARDED_BY(singletonMu);

// The process-wide client with its retrier set up, made on first use.
std::expected<std::shared_ptr<KubeUtil>, util::Error> SingletonLocked() REQUIRES(singletonMu) {
  if (!singleton) {
    PublishQueriesOnce();
    auto instance = std::make_shared<KubeUtil>(config::Global());
    retry::Config rc{.Name = "kubeutil",
                     .AttemptMethod = [ku = instance.get()] { return ku->Init(); },
                     .Strategy = retry::Strategy::Backoff,
                     .InitialRetryDelay = std::chrono::seconds(1),
                     .MaxRetryDelay = std::chrono::minutes(5)};
    if (util::Error err = instance->initRetry().SetupRetrier(rc)) return std::unexpected(err);
    singleton = std::move(instance);
  }
  return singleton;
}

}  // namespace

retry::Retrier* GetKubeUtilRetrier() {
  util::MutexLock lock(singletonMu);
  auto instance = SingletonLocked();
  return instance ? &(*instance)->initRetry() : nullptr;
}

std::expected<std::shared_ptr<KubeUtilInterface>, util::Error> GetKubeUtilSingleton() {
  util::MutexLock lock(singletonMu);
  auto made = SingletonLocked();
  if (!made) return std::unexpected(made.error());
  const std::shared_ptr<KubeUtil>& instance = *made;
  if (util::Error err = instance->initRetry().TriggerRetry()) {
    log::Debugf("Kube util init error: %s", err);
    util::Error last = instance->initRetry().LastError();
    return std::unexpected(last ? last : err);
  }
  return std::static_pointer_cast<KubeUtilInterface>(instance);
}

}  // namespace kelvane::kubelet
