// The node agent's client of fleetward, the cluster-level sibling agent:
// one process-wide client made on first use and initialised behind the
// retrier "fleetwardClient" (1 s doubling to 5 min). It finds the
// endpoint (`fleetward.url`, else the Kubernetes service variables),
// sends the fleetward token with every request over HTTPS (fleetward
// serves a certificate it made itself, which is accepted unverified),
// reads the peer's version, and then offers one operation per API call.
// The cluster-check calls follow a redirect to the leading replica
// (https only) and use that address until a call to it fails.
//
//   auto fw = fleetward::GetFleetwardClient();
//   if (!fw) return fw.error();
//   auto labels = (*fw)->GetNodeLabels("node-1");
//   auto cfgs = (*fw)->GetClusterCheckConfigs(ctx, "runner-1");
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/autodiscovery/integration/integration.h"
#include "pkg/fleetward/api/v1/types.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/http/http.h"
#include "pkg/util/mutex.h"
#include "pkg/util/retry/retry.h"
#include "pkg/util/thread_annotations.h"
#include "pkg/version/version.h"

namespace kelvane::fleetward {

struct NodeStatus {
  int64_t LastChange = 0;  // "last_change"
};
struct StatusResponse {
  bool IsUpToDate = false;  // "isuptodate"
};
struct ConfigResponse {
  int64_t LastChange = 0;                    // "last_change"
  std::vector<integration::Config> Configs;  // "configs"
};

// JSON forms of the cluster-check records (exposed for the tests).
std::expected<ConfigResponse, util::Error> ParseConfigResponse(std::string_view body);
std::expected<version::Version, util::Error> ParseVersion(std::string_view body);

class FleetwardClientInterface {
 public:
  virtual ~FleetwardClientInterface() = default;
  virtual std::string FleetwardAPIEndpoint() const = 0;
  virtual std::expected<std::map<std::string, std::vector<std::string>>, util::Error> GetCFAppsMetadataForNode(
      const std::string& nodeName) = 0;
  virtual std::expected<ConfigResponse, util::Error> GetClusterCheckConfigs(const util::Context& ctx,
                                                                           const std::string& identifier) = 0;
  virtual std::expected<ConfigResponse, util::Error> GetEndpointsCheckConfigs(const util::Context& ctx,
                                                                             const std::string& nodeName) = 0;
  virtual std::expected<std::string, util::Error> GetKubernetesClusterID() = 0;
  virtual std::expected<std::vector<std::string>, util::Error> GetKubernetesMetadataNames(
      const std::string& nodeName, const std::string& ns, const std::string& podName) = 0;
  virtual std::expected<std::map<std::string, std::string>, util::Error> GetNamespaceLabels(const std::string& ns) = 0;
  virtual std::expected<std::map<std::string, std::string>, util::Error> GetNodeLabels(const std::string& nodeName) = 0;
  virtual std::expected<v1::NamespacesPodsStringsSet, util::Error> GetPodsMetadataForNode(
      const std::string& nodeName) = 0;
  virtual std::expected<version::Version, util::Error> GetVersion() = 0;
  virtual std::expected<StatusResponse, util::Error> PostClusterCheckStatus(const util::Context& ctx,
                                                                           const std::string& identifier,
                                                                           const NodeStatus& status) = 0;
  virtual version::Version Version() const = 0;
};

// The endpoint from the configuration (exposed for the tests).
std::expected<std::string, util::Error> getFleetwardEndpoint();

class FleetwardClient final : public FleetwardClientInterface {
 public:
  FleetwardClient() = default;
  util::Error init();
  retry::Retrier initRetry;

  std::string FleetwardAPIEndpoint() const override { return endpoint_; }
  std::expected<std::map<std::string, std::vector<std::string>>, util::Error> GetCFAppsMetadataForNode(
      const std::string& nodeName) override;
  std::expected<ConfigResponse, util::Error> GetClusterCheckConfigs(const util::Context& ctx,
                                                                   const std::string& identifier) override;
  std::expected<ConfigResponse, util::Error> GetEndpointsCheckConfigs(const util::Context& ctx,
                                                                     const std::string& nodeName) override;
  std::expected<std::string, util::Error> GetKubernetesClusterID() override;
  std::expected<std::vector<std::string>, util::Error> GetKubernetesMetadataNames(const std::string& nodeName,
                                                                                  const std::string& ns,
                                                                                  const std::string& podName) override;
  std::expected<std::map<std::string, std::string>, util::Error> GetNamespaceLabels(const std::string& ns) override;
  std::expected<std::map<std::string, std::string>, util::Error> GetNodeLabels(const std::string& nodeName) override;
  std::expected<v1::NamespacesPodsStringsSet, util::Error> GetPodsMetadataForNode(const std::string& nodeName) override;
  std::expected<version::Version, util::Error> GetVersion() override;
  std::expected<StatusResponse, util::Error> PostClusterCheckStatus(const util::Context& ctx,
                                                                   const std::string& identifier,
                                                                   const NodeStatus& status) override;
  version::Version Version() const override { return version_; }

  // The leader address learned from a redirect, empty when none.
  std::string LeaderURL() const;

 private:
  std::expected<std::string, util::Error> plainGet(const std::string& url);
  // One cluster-check call through the leader client, following redirects.
  std::expected<http::Response, util::Error> leaderDo(const util::Context& ctx, const std::string& method,
                                                     const std::vector<std::string>& parts, const std::string& body);
  template <class T>
  std::expected<T, util::Error> leaderCall(const util::Context& ctx, const std::string& method,
                                           const std::vector<std::string>& parts, const std::string& body,
                                           std::expected<T, util::Error> (*parse)(std::string_view));

  std::string endpoint_;
  version::Version version_;
  std::shared_ptr<http::Client> client_;
  http::Headers headers_;
  mutable util::Mutex m_;
  std::string serviceURL_ GUARDED_BY(m_);
  std::string leaderURL_ GUARDED_BY(m_);
  bool ready_ = false;
};

std::expected<std::shared_ptr<FleetwardClientInterface>, util::Error> GetFleetwardClient();
// Replaces the process-wide getter (tests); returns nothing.
void SetFleetwardClientGetterForTest(
    std::function<std::expected<std::shared_ptr<FleetwardClientInterface>, util::Error>()> getter);
void ResetFleetwardClientForTest();

// The diagnosis "Fleetward availability".
void RegisterFleetwardComponents();

}  // namespace kelvane::fleetward
