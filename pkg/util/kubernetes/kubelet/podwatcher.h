// Follows the node's pods between pulls: each PullChanges returns only the
// pods that are new or changed (labels and annotations by digest, phase,
// readiness, containers), and Expire reports the pods and containers not
// seen for longer than the expiry, and once the containers of a pod that
// stayed unready for more than 30 seconds.
//
//   auto w = kubelet::NewPodWatcher(std::chrono::seconds(15));
//   auto changed = (*w)->PullChanges(ctx);   // every pod the first time
//   auto gone = (*w)->Expire();              // "kubernetes_pod://<uid>", "containerd://<id>", ...
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/util/clock.h"
#include "pkg/util/context.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"
#include "pkg/util/kubernetes/kubelet/kubelet.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::kubelet {

class PodWatcher {
 public:
  PodWatcher(std::shared_ptr<KubeUtilInterface> kubeUtil, util::Duration expiryDuration,
             util::Clock& clock = util::RealClock())
      : kubeUtil_(std::move(kubeUtil)), expiryDuration_(expiryDuration), clock_(clock) {}

  // The pods that are new or changed since the last pull.
  std::expected<std::vector<PodPtr>, util::Error> PullChanges(const util::Context& ctx);
  // The keys of the entities that expired (in no particular order).
  std::expected<std::vector<std::string>, util::Error> Expire();
  std::expected<PodPtr, util::Error> GetPodForEntityID(const util::Context& ctx, std::string_view entityID) {
    return kubeUtil_->GetPodForEntityID(ctx, entityID);
  }

  // The change computation over a list (tests and benchmarks).
  std::vector<PodPtr> computeChanges(const std::vector<PodPtr>& pods);

 private:
  struct PodState {
    util::Time lastSeen{};
    std::string tagsDigest;
    std::string phase;
    // The pod object the digest was taken of: a pod list served again from
    // the cache hands the same (immutable) objects, whose digest is known.
    PodPtr digested;
  };
  struct ContainerState {
    util::Time lastSeen{};
    std::optional<util::Time> lastSeenReady;
    std::optional<bool> oldReadiness;
  };

  util::Mutex mu_;
  std::shared_ptr<KubeUtilInterface> kubeUtil_;
  util::Duration expiryDuration_;
  util::Clock& clock_;
  // The pods by key ("kubernetes_pod://<uid>") and the containers by ID,
  // with what each was last seen as.
  std::unordered_map<std::string, PodState> pods_ GUARDED_BY(mu_);
  std::unordered_map<std::string, ContainerState> containers_ GUARDED_BY(mu_);
};

// A watcher over the process-wide client; its error while that is not available.
std::expected<std::unique_ptr<PodWatcher>, util::Error> NewPodWatcher(util::Duration expiryDuration);

// FNV-1 (64-bit) of the values in ascending key order, lower-case hex; "" for an empty map.
std::string digestMapValues(const StringMap& m);
// FNV-1 of the labels' digest followed by the annotations' digest.
std::string digestPodMeta(const PodMetadata& meta);

}  // namespace kelvane::kubelet
