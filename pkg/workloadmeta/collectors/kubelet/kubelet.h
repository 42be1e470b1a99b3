// The workload collector "kubelet": on a Kubernetes node it reports the
// kubelet's pods and their created containers (source "kubelet"), only
// what changed at each pull, and unsets what the pod watcher expired.
//
//   workloadmeta::collectors::kubelet::Register();   // adds "kubelet" to DefaultCatalog()
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/util/clock.h"
#include "pkg/util/kubernetes/kubelet/podwatcher.h"
#include "pkg/workloadmeta/store.h"

namespace kelvane::workloadmeta::collectors::kubelet {

namespace kl = ::kelvane::kubelet;

inline constexpr const char* kCollectorName = "kubelet";

class Collector final : public workloadmeta::Collector {
 public:
  explicit Collector(util::Clock& clock = util::RealClock()) : clock_(clock) {}
  util::Error Start(const util::Context& ctx, Store& store) override;
  util::Error Pull(const util::Context& ctx) override;

  // Uses `watcher` instead of one over the process-wide client (tests).
  void SetWatcherForTest(std::unique_ptr<kl::PodWatcher> watcher, Store& store);

 private:
  util::Clock& clock_;
  std::unique_ptr<kl::PodWatcher> watcher_;
  Store* store_ = nullptr;
  util::Time lastExpire_{};
  util::Duration expireFreq_ = std::chrono::seconds(15);
};

std::vector<CollectorEvent> parsePods(const std::vector<kl::PodPtr>& pods);
std::vector<CollectorEvent> parseExpires(const std::vector<std::string>& expired);
std::map<std::string, std::string> extractEnvFromSpec(const std::vector<kl::EnvVar>& env);

// Adds the factory to DefaultCatalog(); idempotent.
void Register();

}  // namespace kelvane::workloadmeta::collectors::kubelet
