// The providers of the checks that fleetward hands out: "clusterchecks"
// (the cluster checks dispatched to this runner, with a grace period over
// fleetward's outages) and "endpointschecks" (the endpoints checks of this
// node).
//
//   providers::RegisterClusterChecksProviders();
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "pkg/autodiscovery/providers/provider.h"
#include "pkg/util/clock.h"
#include "pkg/util/fleetward/fleetward.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::providers {

// Collect and IsUpToDate may be called at once; both hold mu_ for their whole length, the request
// to fleetward included, so one waits for the other.
class ClusterChecksConfigProvider final : public ConfigProvider {
 public:
  explicit ClusterChecksConfigProvider(const config::ConfigurationProviders& p);
  std::expected<std::vector<integration::Config>, util::Error> Collect(const util::Context& ctx) override;
  std::map<std::string, ErrorMsgSet> GetConfigErrors() override { return {}; }
  std::expected<bool, util::Error> IsUpToDate(const util::Context& ctx) override;
  std::string String() const override { return "cluster-checks"; }

  const std::string& identifier() const { return identifier_; }
  util::Duration graceDuration() const { return graceDuration_; }
  // Replaces the client getter (tests).
  std::function<std::expected<std::shared_ptr<fleetward::FleetwardClientInterface>, util::Error>()> getClient =
      &fleetward::GetFleetwardClient;

 private:
  util::Error initClient() REQUIRES(mu_);
  bool withinGracePeriod() const REQUIRES(mu_);
  util::Mutex mu_;  // the fields: a poll and a request for all configurations may run at once
  std::shared_ptr<fleetward::FleetwardClientInterface> client_ GUARDED_BY(mu_);
  // Written during construction alone, hence read without the lock, as is identifier_.
  util::Duration graceDuration_ = std::chrono::seconds(60);
  // Time of the last answered status post; zero until there is one.
  util::Time heartbeat_ GUARDED_BY(mu_){};
  // Change number of the last successful Collect, 0 before it; posted to fleetward as this
  // runner's state.
  int64_t lastChange_ GUARDED_BY(mu_) = 0;
  std::string identifier_;
  // Set by a failed fetch that returned the empty set, cleared by a successful one; while it is
  // set, a failed fetch is an error.
  bool flushedConfigs_ GUARDED_BY(mu_) = false;
};

// Bound to one node name for life. The client may be null; Collect then obtains it through
// getClient.
class EndpointsChecksConfigProvider final : public ConfigProvider {
 public:
  EndpointsChecksConfigProvider(std::string nodeName, std::shared_ptr<fleetward::FleetwardClientInterface> client)
      : nodeName_(std::move(nodeName)), client_(std::move(client)) {}
  std::expected<std::vector<integration::Config>, util::Error> Collect(const util::Context& ctx) override;
  std::map<std::string, ErrorMsgSet> GetConfigErrors() override { return {}; }
  // No change number is kept, so the answer is always false and a poller is told to collect each
  // time.
  std::expected<bool, util::Error> IsUpToDate(const util::Context&) override { return false; }
  std::string String() const override { return "endpoints-checks"; }
  std::function<std::expected<std::shared_ptr<fleetward::FleetwardClientInterface>, util::Error>()> getClient =
      &fleetward::GetFleetwardClient;

 private:
  util::Mutex mu_;
  std::string nodeName_;
  std::shared_ptr<fleetward::FleetwardClientInterface> client_ GUARDED_BY(mu_);
  bool flushedConfigs_ GUARDED_BY(mu_) = false;
};

// Gives a provider even if fleetward does not answer.
std::expected<ConfigProviderPtr, util::Error> NewClusterChecksConfigProvider(const config::ConfigurationProviders& p);
// Fails if the node name cannot be determined; a missing client is only logged.
std::expected<ConfigProviderPtr, util::Error> NewEndpointsChecksConfigProvider(const config::ConfigurationProviders& p);
void RegisterClusterChecksProviders();

}  // namespace kelvane::providers
