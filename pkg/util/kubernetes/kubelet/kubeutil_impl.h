// Internal: the one implementation of KubeUtilInterface, for the singleton
// and for tests that build one over a chosen configuration or client.
//
//   auto ku = std::make_shared<kubelet::KubeUtil>(config::Global());
//   if (auto err = ku->Init()) ...          // selects the kubelet endpoint
#pragma once

#include <map>
#include <memory>
#include <string>

#include "pkg/util/duration.h"
#include "pkg/util/kubernetes/kubelet/client.h"
#include "pkg/util/kubernetes/kubelet/kubelet.h"
#include "pkg/util/retry/retry.h"

namespace kelvane::config {
class Config;
}
namespace kelvane::containers {
class Filter;
}

namespace kelvane::kubelet {

inline constexpr std::string_view kPodListCacheKey = "KubeletPodListCacheKey";

class KubeUtil final : public KubeUtilInterface {
 public:
  // Reads the durations of `cfg`; connects nothing.
  explicit KubeUtil(const config::Config& cfg);

  // One initialisation attempt: client selection and the connection info.
  util::Error Init();
  // Uses `client` instead of selecting one (tests).
  void SetClientForTest(std::unique_ptr<KubeletClient> client);

  retry::Retrier& initRetry() { return initRetry_; }

  std::expected<std::vector<PodPtr>, util::Error> ForceGetLocalPodList(const util::Context& ctx) override;
  std::string GetKubeletAPIEndpoint() const override;
  std::expected<std::vector<PodPtr>, util::Error> GetLocalPodList(const util::Context& ctx) override;
  std::expected<NodeInfo, util::Error> GetNodeInfo(const util::Context& ctx) override;
  std::expected<std::string, util::Error> GetNodename(const util::Context& ctx) override;
  std::expected<PodPtr, util::Error> GetPodForContainerID(const util::Context& ctx,
                                                          std::string_view containerID) override;
  std::expected<PodPtr, util::Error> GetPodForEntityID(const util::Context& ctx, std::string_view entityID) override;
  std::expected<PodPtr, util::Error> GetPodFromUID(const util::Context& ctx, std::string_view uid) override;
  std::map<std::string, std::string> GetRawConnectionInfo() const override { return rawConnectionInfo_; }
  std::expected<std::string, util::Error> GetRawMetrics(const util::Context& ctx) override;
  std::expected<std::vector<RawPod>, util::Error> GetRawLocalPodList(const util::Context& ctx) override;
  std::expected<bool, util::Error> IsAgentHostNetwork(const util::Context& ctx) override;
  std::expected<ContainerList, util::Error> ListContainers(const util::Context& ctx) override;
  std::expected<RawQuery, util::Error> QueryKubelet(const util::Context& ctx, const std::string& path) override;
  util::Error UpdateContainerMetrics(const ContainerList& list) override;

 private:
  void FillConnectionInfo();

  retry::Retrier initRetry_;
  const config::Config& cfg_;
  // Written by Init only, before the object is handed out.
  std::unique_ptr<KubeletClient> kubeletClient_;
  std::map<std::string, std::string> rawConnectionInfo_;
  util::Duration podListCacheDuration_{};
  util::Duration waitOnMissingContainer_{};
  util::Duration podExpirationDuration_{};
  // The shared metrics filter; set by Init (tests may leave it empty).
  std::shared_ptr<const containers::Filter> filter_;
};

// The container listing's steps, over a given pod list and provider.
// A waiting container gives no record (an empty pointer) and no error.
std::expected<std::shared_ptr<containers::Container>, util::Error> ParseContainerInPod(const ContainerStatus& status,
                                                                                       const Pod& pod, util::Time now);
std::string ParseContainerReadiness(const ContainerStatus& status, const Pod& pod, util::Time now);
std::vector<containers::NetworkAddress> ParseContainerNetworkAddresses(const ContainerStatus& status, const Pod& pod);
void GetPodContainerDetails(containers::ContainerImplementation& provider, containers::Container& c);
void GetPodContainerMetrics(containers::ContainerImplementation& provider, containers::Container& c);
ContainerList ListPodContainers(const std::vector<PodPtr>& pods, const containers::Filter* filter,
                                containers::ContainerImplementation& provider, util::Time now);
// The items of a "/pods" body, each as the kubelet wrote it.
std::expected<std::vector<RawPod>, util::Error> DecodeRawPodList(std::string_view body);

// The connection info map of a selected client.
std::map<std::string, std::string> RawConnectionInfoFor(const KubeletClient& client);

}  // namespace kelvane::kubelet
