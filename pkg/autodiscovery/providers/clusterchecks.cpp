/*
 * Fetches the checks fleetward assigns to a runner or a node and tells when they must be fetched
 * again. For cluster checks, Collect stores the change number that IsUpToDate then posts, and
 * fleetward's answer says whether the runner is behind; endpoints checks have no such exchange.
 * Both providers look up a missing client on demand and share a rule for failed fetches: the first
 * one returns an empty set, the following ones an error, until a fetch succeeds.
 */
#include "pkg/autodiscovery/providers/clusterchecks.h"

#include "pkg/config/keys.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/kubernetes/kubelet/kubelet.h"
#include "pkg/util/log/log.h"

namespace kelvane::providers {

// A configured runner id wins over everything. Without one, a non-empty bosh_id replaces the host
// name under cloud_foundry, and an empty one only logs a warning.
ClusterChecksConfigProvider::ClusterChecksConfigProvider(const config::ConfigurationProviders& p) {
  const auto& cfg = config::Global();
  identifier_ = cfg.GetString("clc_runner_id");
  if (identifier_.empty()) {
    if (auto hn = hostname::GetHostnameData(util::Background())) identifier_ = hn->Hostname;
    if (cfg.GetBool("cloud_foundry")) {
      if (std::string bosh = cfg.GetString("bosh_id"); !bosh.empty()) {
        identifier_ = bosh;
      } else {
        log::Warn("configuration variable cloud_foundry is set to true, but bosh_id is empty, can't retrieve node name");
      }
    }
  }
  // Zero or a negative value keeps the default of 60 s.
  if (p.GraceTimeSeconds > 0) graceDuration_ = std::chrono::seconds(p.GraceTimeSeconds);
}

// A failure stores nothing, so the next call asks the getter again.
util::Error ClusterChecksConfigProvider::initClient() {
  if (client_) return {};
  auto c = getClient();
  if (!c) return c.error();
  client_ = *c;
  return {};
}

bool ClusterChecksConfigProvider::withinGracePeriod() const { return util::Now() < heartbeat_ + graceDuration_; }

std::expected<bool, util::Error> ClusterChecksConfigProvider::IsUpToDate(const util::Context& ctx) {
  util::MutexLock lock(mu_);
  if (auto err = initClient()) return std::unexpected(err);
  auto st = client_->PostClusterCheckStatus(ctx, identifier_, {.LastChange = lastChange_});
  if (!st) {
    // No grace before the first answer, as heartbeat_ is still unset. With an answer at second 100
    // and 60 s of grace, a failure at 159 counts as up to date, one at 160 is an error.
    if (heartbeat_ != util::Time{} && withinGracePeriod()) {
      log::Debugf("Catching error during grace period: %s", st.error());
      return true;
    }
    return std::unexpected(st.error());
  }
  // Renewed by any answer, even one that says the runner is behind.
  heartbeat_ = util::Now();
  if (st->IsUpToDate) {
    log::Tracef("Up to date with change %d", lastChange_);
  } else {
    log::Tracef("Not up to date with change %d", lastChange_);
  }
  return st->IsUpToDate;
}

std::expected<std::vector<integration::Config>, util::Error> ClusterChecksConfigProvider::Collect(
    const util::Context& ctx) {
  util::MutexLock lock(mu_);
  if (auto err = initClient()) return std::unexpected(err);
  auto r = client_->GetClusterCheckConfigs(ctx, identifier_);
  if (!r) {
    if (flushedConfigs_) return std::unexpected(r.error());
    flushedConfigs_ = true;
    return std::vector<integration::Config>{};
  }
  flushedConfigs_ = false;
  lastChange_ = r->LastChange;
  log::Tracef("Storing last change %d", lastChange_);
  return std::move(r->Configs);
}

std::expected<std::vector<integration::Config>, util::Error> EndpointsChecksConfigProvider::Collect(
    const util::Context& ctx) {
  util::MutexLock lock(mu_);
  // The factory may have passed a null client; it is looked up here then.
  if (!client_) {
    auto c = getClient();
    if (!c) return std::unexpected(c.error());
    client_ = *c;
  }
  auto r = client_->GetEndpointsCheckConfigs(ctx, nodeName_);
  if (!r) {
    if (flushedConfigs_) return std::unexpected(r.error());
    flushedConfigs_ = true;
    return std::vector<integration::Config>{};
  }
  flushedConfigs_ = false;
  return std::move(r->Configs);
}

std::expected<ConfigProviderPtr, util::Error> NewClusterChecksConfigProvider(const config::ConfigurationProviders& p) {
  // The status post is best effort: its error is dropped and the provider is returned all the
  // same.
  auto c = std::make_shared<ClusterChecksConfigProvider>(p);
  // Fleetward learns about this runner at once.
  (void)c->IsUpToDate(util::Background());
  return c;
}

namespace {
std::expected<std::string, util::Error> NodeName() {
  const auto& cfg = config::Global();
  if (cfg.GetBool("cloud_foundry")) {
    std::string bosh = cfg.GetString("bosh_id");
    if (bosh.empty()) {
      return std::unexpected(util::MakeError(
          "configuration variable cloud_foundry is set to true, but bosh_id is empty, can't retrieve node name"));
    }
    return bosh;
  }
  auto ku = kubelet::GetKubeUtil();
  if (!ku) {
    log::Errorf("Cannot get kubeUtil object: %s", ku.error());
    return std::unexpected(ku.error());
  }
  return (*ku)->GetNodename(util::Background());
}
}  // namespace

std::expected<ConfigProviderPtr, util::Error> NewEndpointsChecksConfigProvider(const config::ConfigurationProviders&) {
  auto node = NodeName();
  if (!node) {
    log::Errorf("Cannot get node name: %s", node.error());
    return std::unexpected(node.error());
  }
  // Stays null if no client can be had yet: unlike a missing node name, this does not fail the
  // creation.
  std::shared_ptr<fleetward::FleetwardClientInterface> client;
  if (auto c = fleetward::GetFleetwardClient()) {
    client = *c;
  } else {
    log::Warnf("Cannot get fleetward client: %v", c.error());
  }
  return std::make_shared<EndpointsChecksConfigProvider>(*node, client);
}

void RegisterClusterChecksProviders() {
  RegisterProvider("clusterchecks", &NewClusterChecksConfigProvider, /*trusted=*/false);
  RegisterProvider("endpointschecks", &NewEndpointsChecksConfigProvider, /*trusted=*/false);
}

}  // namespace kelvane::providers
