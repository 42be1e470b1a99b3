// The agent's client of the node's kubelet: one process-wide object, made
// on first use and connected lazily behind the retrier "kubeutil" (1 s
// doubling to 5 min; after one success no further attempt). It finds a
// reachable kubelet (verified HTTPS with a bearer token, the same over
// unverified HTTPS when allowed, HTTP without the token), then serves the
// cached pod list and the lookups over it.
//
//   auto ku = kubelet::GetKubeUtil();             // the client, or the retrier's last error
//   if (!ku) return ku.error();
//   auto pods = (*ku)->GetLocalPodList(ctx);      // cached for kubelet_cache_pods_duration
//   auto pod = (*ku)->GetPodForContainerID(ctx, "containerd://3f2a");
//
// Tests replace the getter with SetKubeUtilGetter.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/util/containers/model.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/kubernetes/kubelet/pod.h"

namespace kelvane::retry {
class Retrier;
}

namespace kelvane::kubelet {

struct NodeInfo {
  std::string hostIP;
  std::string nodeName;
};

// The node's containers as listed-container records.
using ContainerList = std::vector<std::shared_ptr<containers::Container>>;
// One pod object of "/pods" as the kubelet wrote it: nothing dropped,
// nothing added.
using RawPod = std::shared_ptr<const nlohmann::json>;

struct RawQuery {
  std::string body;
  int status = 0;
};

// What callers reach the kubelet through. Everything but the two host-name
// queries has a default that answers "not supported by this client", so
// that fakes implement only what they need.
class KubeUtilInterface {
 public:
  virtual ~KubeUtilInterface() = default;
  // Drops the cached pod list and fetches it again.
  [[nodiscard]] virtual std::expected<std::vector<PodPtr>, util::Error> ForceGetLocalPodList(const util::Context& ctx);
  virtual std::string GetKubeletAPIEndpoint() const { return {}; }
  // The node's pods, from the cache while it is fresh. Pods are shared:
  // never change them.
  [[nodiscard]] virtual std::expected<std::vector<PodPtr>, util::Error> GetLocalPodList(const util::Context& ctx);
  [[nodiscard]] virtual std::expected<NodeInfo, util::Error> GetNodeInfo(const util::Context& ctx);
  // The node name of the first local pod that names one.
  [[nodiscard]] virtual std::expected<std::string, util::Error> GetNodename(const util::Context& ctx) = 0;
  [[nodiscard]] virtual std::expected<PodPtr, util::Error> GetPodForContainerID(const util::Context& ctx,
                                                                                std::string_view containerID);
  [[nodiscard]] virtual std::expected<PodPtr, util::Error> GetPodForEntityID(const util::Context& ctx,
                                                                             std::string_view entityID);
  [[nodiscard]] virtual std::expected<PodPtr, util::Error> GetPodFromUID(const util::Context& ctx,
                                                                         std::string_view uid);
  // The pods of one uncached "/pods" answer, in its order, unfiltered.
  [[nodiscard]] virtual std::expected<std::vector<RawPod>, util::Error> GetRawLocalPodList(const util::Context& ctx);
  // "url", and over HTTPS "verify_tls", "ca_cert", "client_crt", "client_key", "token".
  virtual std::map<std::string, std::string> GetRawConnectionInfo() const { return {}; }
  [[nodiscard]] virtual std::expected<std::string, util::Error> GetRawMetrics(const util::Context& ctx);
  // A copy of the pod's container definition named `name` (containers, then init containers).
  [[nodiscard]] virtual std::expected<ContainerSpec, util::Error> GetSpecForContainerName(const Pod& pod,
                                                                                          std::string_view name);
  // A copy of the status whose whole ID (runtime prefix included) is `containerID`.
  [[nodiscard]] virtual std::expected<ContainerStatus, util::Error> GetStatusForContainerID(
      const Pod& pod, std::string_view containerID);
  // Whether the pod of the agent's own container uses the host network.
  [[nodiscard]] virtual std::expected<bool, util::Error> IsAgentHostNetwork(const util::Context& ctx) = 0;
  // The running and ended containers of the node's pods that the metrics
  // filter keeps and the container provider knows, with its figures.
  [[nodiscard]] virtual std::expected<ContainerList, util::Error> ListContainers(const util::Context& ctx);
  // One GET of the kubelet URL followed by `path`; the status is not interpreted.
  [[nodiscard]] virtual std::expected<RawQuery, util::Error> QueryKubelet(const util::Context& ctx,
                                                                          const std::string& path);
  // Refreshes the provider's figures of `list` in place.
  virtual util::Error UpdateContainerMetrics(const ContainerList& list);
};

using KubeUtilGetter = std::function<std::expected<std::shared_ptr<KubeUtilInterface>, util::Error>()>;

// The process-wide client; on failure the retrier's last error (a retry
// error of "kubeutil" that wraps the last attempt's error).
std::expected<std::shared_ptr<KubeUtilInterface>, util::Error> GetKubeUtilSingleton();

// The retrier behind the process-wide client: its next-retry time says
// when asking again makes sense. Null when it cannot be set up.
retry::Retrier* GetKubeUtilRetrier();

inline KubeUtilGetter& kubeUtilGetter() {
  static KubeUtilGetter g = [] { return GetKubeUtilSingleton(); };
  return g;
}
// Replaces the getter; returns the previous one.
inline KubeUtilGetter SetKubeUtilGetter(KubeUtilGetter g) { return std::exchange(kubeUtilGetter(), std::move(g)); }

[[nodiscard]] inline std::expected<std::shared_ptr<KubeUtilInterface>, util::Error> GetKubeUtil() {
  return kubeUtilGetter()();
}

// The first line of a metrics text that names `metric` and is no comment;
// "%s metric not found in payload" otherwise.
std::expected<std::string, util::Error> ParseMetricFromRaw(std::string_view raw, std::string_view metric);

// The searches over a pod list that the lookups use.
std::expected<PodPtr, util::Error> SearchPodForContainerID(const std::vector<PodPtr>& pods,
                                                           std::string_view containerID);

}  // namespace kelvane::kubelet
