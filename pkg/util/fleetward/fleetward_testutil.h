// A stand-in fleetward client for tests: every call fails with `failure`
// unless the test filled in its answer.
//
//   auto fw = std::make_shared<fleetward::FakeFleetwardClient>();
//   fw->endpoint = "https://fw:5005";
//   fw->version = version::Version{...};              // GetVersion answers it
//   fw->cfApps = {{"h1", {"app_name:a"}}};            // GetCFAppsMetadataForNode
//   fleetward::SetFleetwardClientGetterForTest([fw] { return fw; });
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/util/fleetward/fleetward.h"

namespace kelvane::fleetward {

class FakeFleetwardClient final : public FleetwardClientInterface {
 public:
  std::string endpoint = "https://fleetward.test:5005";
  std::optional<version::Version> version;
  std::optional<std::map<std::string, std::vector<std::string>>> cfApps;
  std::string failure = "fleetward stand-in: no answer";
  // The node names GetCFAppsMetadataForNode was asked for.
  std::vector<std::string> cfNodes;

  std::string FleetwardAPIEndpoint() const override { return endpoint; }
  std::expected<std::map<std::string, std::vector<std::string>>, util::Error> GetCFAppsMetadataForNode(
      const std::string& nodeName) override {
    cfNodes.push_back(nodeName);
    if (!cfApps) return Fail<std::map<std::string, std::vector<std::string>>>();
    return *cfApps;
  }
  std::expected<ConfigResponse, util::Error> GetClusterCheckConfigs(const util::Context&, const std::string&) override {
    return Fail<ConfigResponse>();
  }
  std::expected<ConfigResponse, util::Error> GetEndpointsCheckConfigs(const util::Context&,
                                                                     const std::string&) override {
    return Fail<ConfigResponse>();
  }
  std::expected<std::string, util::Error> GetKubernetesClusterID() override { return Fail<std::string>(); }
  std::expected<std::vector<std::string>, util::Error> GetKubernetesMetadataNames(const std::string&,
                                                                                  const std::string&,
                                                                                  const std::string&) override {
    return Fail<std::vector<std::string>>();
  }
  std::expected<std::map<std::string, std::string>, util::Error> GetNamespaceLabels(const std::string&) override {
    return Fail<std::map<std::string, std::string>>();
  }
  std::expected<std::map<std::string, std::string>, util::Error> GetNodeLabels(const std::string&) override {
    return Fail<std::map<std::string, std::string>>();
  }
  std::expected<v1::NamespacesPodsStringsSet, util::Error> GetPodsMetadataForNode(const std::string&) override {
    return Fail<v1::NamespacesPodsStringsSet>();
  }
  std::expected<version::Version, util::Error> GetVersion() override {
    if (!version) return Fail<version::Version>();
    return *version;
  }
  std::expected<StatusResponse, util::Error> PostClusterCheckStatus(const util::Context&, const std::string&,
                                                                   const NodeStatus&) override {
    return Fail<StatusResponse>();
  }
  version::Version Version() const override { return version.value_or(version::Version{}); }

 private:
  template <class T>
  std::expected<T, util::Error> Fail() const {
    return std::unexpected(util::Error(failure));
  }
};

}  // namespace kelvane::fleetward
