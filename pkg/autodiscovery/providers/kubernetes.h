// The two config providers that read the node's Kubernetes pods:
//  - "kubelet" (String "kubernetes"): check and log templates from pod
//    annotations, fed by the workload store's pods (source "kubelet"), with
//    the configuration errors of each pod ("namespace/name");
//  - "prometheus_pods" (String "prometheus-pods"): an "openmetrics" template
//    for each container of each pod the `prometheus_scrape.checks` rules
//    select, from the kubelet's pod list at every poll.
//
//   providers::RegisterKubernetesProviders();   // both names in the catalog
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/autodiscovery/providers/kubernetes_common.h"
#include "pkg/autodiscovery/providers/provider.h"
#include "pkg/util/kubernetes/kubelet/kubelet.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"
#include "pkg/workloadmeta/store.h"

namespace kelvane::providers {

class KubeletConfigProvider final : public ConfigProvider {
 public:
  explicit KubeletConfigProvider(workloadmeta::Store& store) : store_(store) {}
  // Ends the listening task.
  ~KubeletConfigProvider() override;

  std::expected<std::vector<integration::Config>, util::Error> Collect(const util::Context& ctx) override;
  std::map<std::string, ErrorMsgSet> GetConfigErrors() override;
  std::expected<bool, util::Error> IsUpToDate(const util::Context& ctx) override;
  std::string String() const override { return "kubernetes"; }

  // The handling of one bundle and the generation (tests).
  void processEvents(const workloadmeta::EventBundle& bundle);
  std::vector<integration::Config> generateConfigs();

 private:
  void listen();

  workloadmeta::Store& store_;
  util::Mutex mu_;
  std::map<std::string, std::shared_ptr<const workloadmeta::KubernetesPod>> podCache_ GUARDED_BY(mu_);
  std::map<std::string, ErrorMsgSet> configErrors_ GUARDED_BY(mu_);
  bool upToDate_ GUARDED_BY(mu_) = false;
  bool streaming_ GUARDED_BY(mu_) = false;
  std::once_flag once_;
  workloadmeta::Subscription sub_;
  std::thread task_;
};

class PrometheusPodsConfigProvider final : public ConfigProvider {
 public:
  explicit PrometheusPodsConfigProvider(std::vector<PrometheusRule> checks) : checks_(std::move(checks)) {}

  std::expected<std::vector<integration::Config>, util::Error> Collect(const util::Context& ctx) override;
  std::map<std::string, ErrorMsgSet> GetConfigErrors() override;
  std::expected<bool, util::Error> IsUpToDate(const util::Context&) override { return false; }
  std::string String() const override { return "prometheus-pods"; }

 private:
  const std::vector<PrometheusRule> checks_;
  util::Mutex mu_;
  // Written by Collect, which may run on several tasks at once.
  std::shared_ptr<kubelet::KubeUtilInterface> kubelet_ GUARDED_BY(mu_);
  std::map<std::string, ErrorMsgSet> configErrors_ GUARDED_BY(mu_);
};

// Reads `prometheus_scrape.checks`; its decoding error, or the rules that
// initialise (the default rule when none is configured).
std::expected<std::vector<PrometheusRule>, util::Error> LoadPrometheusChecks();

// Registers "kubelet" and "prometheus_pods" (templates from workloads: not trusted).
void RegisterKubernetesProviders();

}  // namespace kelvane::providers
