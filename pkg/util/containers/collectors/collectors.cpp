/*
 * Picks one working container source out of a process-wide catalog and wraps four clients (Docker,
 * kubelet, ECS Fargate, Garden) as such sources. Registration stores factories and priorities; a
 * Detector later builds its own collectors from them, so the catalog must be filled before a
 * Detector is constructed. GetPreferred then probes the waiting collectors on each call until none
 * is left, moving them from candidates to detected or dropping them, and hands out the best one. A
 * wrapper's List relies on the client that a successful Detect stored.
 */
#include "pkg/util/containers/collectors/collectors.h"

#include "pkg/config/features.h"
#include "pkg/util/cloudfoundry/garden.h"
#include "pkg/util/docker/listing.h"
#include "pkg/util/kubernetes/kubelet/kubelet.h"
#include "pkg/util/ecs/ecs.h"
#include "pkg/util/ecs/task.h"
#include "pkg/util/log/log.h"
#include "pkg/util/retry/retry.h"

namespace kelvane::containers::collectors {

// A function-local static is built on first use, so registering works even from another file's
// static initialiser. Nothing here locks the map.
std::map<std::string, CollectorFactory>& Catalog() {
  static std::map<std::string, CollectorFactory> c;
  return c;
}

std::map<std::string, int>& CollectorPriority() {
  static std::map<std::string, int> p;
  return p;
}

// A second registration under the same name replaces both factory and priority; detectors already
// constructed keep the collectors they built.
void RegisterCollector(const std::string& name, CollectorFactory f, int priority) {
  Catalog()[name] = std::move(f);
  CollectorPriority()[name] = priority;
}

const util::Error& ErrNothingYet() {
  static const util::Error e = util::Error::Make<retry::Error>(util::Error("No collector detected"), util::Error(),
                                                               "detector", retry::Status::WillRetry);
  return e;
}

const util::Error& ErrPermaFail() {
  static const util::Error e = util::Error::Make<retry::Error>(util::Error("No collector available"), util::Error(),
                                                               "detector", retry::Status::PermaFail);
  return e;
}

Detector::Detector(const std::string& name) {
  for (const auto& [n, f] : Catalog()) {
    if (!name.empty() && n != name) continue;
    // An empty factory is skipped. One that runs must return a collector, as GetPreferred calls
    // Detect on it without a null check.
    if (f) candidates_[n] = f();
  }
}

// The returned pointer is borrowed. A collector that loses its place goes back to detected_ and
// lives until the last candidate is settled, so callers should ask again rather than keep an old
// pointer.
Detector::Preferred Detector::GetPreferred() {
  if (!done_) {
    for (auto it = candidates_.begin(); it != candidates_.end();) {
      util::Error err = it->second->Detect();
      if (!err) {
        log::Infof("Collector %s successfully detected", it->first);
        detected_[it->first] = std::move(it->second);
        // erase returns the next iterator; the moved-from entry must go, or the next call would
        // probe a null collector.
        it = candidates_.erase(it);
      } else if (retry::IsErrWillRetry(err)) {
        log::Debugf("Will retry collector %s later: %s", it->first, err);
        ++it;
      } else {
        log::Debugf("Collector %s failed to detect: %s", it->first, err);
        it = candidates_.erase(it);
      }
    }
    // Highest priority, then the name that sorts first (the map is sorted).
    std::string best = preferredName_;
    // Uses find, so that ranking never inserts into the shared map; a name without a priority
    // counts as 0.
    auto prio = [](const std::string& n) {
      auto it = CollectorPriority().find(n);
      return it == CollectorPriority().end() ? 0 : it->second;
    };
    // The current choice gets no bonus for being first: with "docker" (0) in use, a later
    // "cloudfoundry" (0) replaces it by name, and "kubelet" (1) replaces either.
    for (const auto& [n, _] : detected_) {
      if (best.empty() || prio(n) > prio(best) || (prio(n) == prio(best) && n < best)) best = n;
    }
    if (!best.empty() && best != preferredName_ && detected_.contains(best)) {
      log::Infof("Using collector %s", best);
      if (preferred_) detected_[preferredName_] = std::move(preferred_);
      preferred_ = std::move(detected_[best]);
      detected_.erase(best);
      preferredName_ = best;
    }
    // With no candidate left the ranking cannot change, so the losers are freed and later calls
    // skip probing. An unknown name or an empty catalog gets here on the first call and yields
    // ErrPermaFail.
    if (candidates_.empty()) {
      detected_.clear();
      done_ = true;
    }
  }
  if (preferred_) return {preferred_.get(), preferredName_, {}};
  return {nullptr, "", done_ ? ErrPermaFail() : ErrNothingYet()};
}

namespace {

class DockerCollector final : public Collector {
 public:
  util::Error Detect() override {
    if (!config::IsFeaturePresent(config::kDocker)) return util::Error("Docker feature is deactivated");
    auto du = docker::GetDockerUtil();
    if (!du) return du.error();
    // Not owned here. List dereferences it, so Detect must have succeeded first.
    du_ = *du;
    return {};
  }
  std::expected<ContainerList, util::Error> List() override {
    return docker::ListContainers(*du_, util::Background(), {.IncludeExited = false, .FlagExcluded = false});
  }
  util::Error UpdateMetrics(const ContainerList& list) override { return docker::UpdateContainerMetrics(list); }

 private:
  docker::DockerUtil* du_ = nullptr;
};

class KubeletCollector final : public Collector {
 public:
  util::Error Detect() override {
    if (!config::IsFeaturePresent(config::kKubernetes)) return util::Error("Kubernetes feature is deactivated");
    auto ku = kubelet::GetKubeUtil();
    // Returned as it came: GetPreferred reads the retry status from this error to decide between
    // keeping and dropping the collector.
    if (!ku) return ku.error();
    ku_ = std::move(*ku);
    return {};
  }
  std::expected<ContainerList, util::Error> List() override { return ku_->ListContainers(util::Background()); }
  util::Error UpdateMetrics(const ContainerList& list) override { return ku_->UpdateContainerMetrics(list); }

 private:
  std::shared_ptr<kubelet::KubeUtilInterface> ku_;
};

class ECSFargateCollector final : public Collector {
 public:
  util::Error Detect() override {
    // A plain error carries no will-retry status, so one failed probe drops this source for the
    // detector's lifetime.
    if (!ecs::IsFargateInstance(util::Background())) return util::Error("failed to connect to task metadata API");
    return {};
  }
  std::expected<ContainerList, util::Error> List() override { return ecs::ListContainersInCurrentTask(); }
  util::Error UpdateMetrics(const ContainerList& list) override { return ecs::UpdateContainerMetrics(list); }
};

// A cell is named by `cloud_foundry: true`: elsewhere there is no Garden to
// wait for (its client would retry for minutes, and the listing would read
// as failing all that time).
class CFCollector final : public Collector {
 public:
  util::Error Detect() override {
    if (!config::IsFeaturePresent(config::kCloudFoundry)) return util::Error("Cloud Foundry feature is deactivated");
    auto g = cloudfoundry::GetGardenUtil();
    if (!g) return g.error();
    garden_ = *g;
    return {};
  }
  std::expected<ContainerList, util::Error> List() override { return garden_->ListContainers(); }
  util::Error UpdateMetrics(const ContainerList& list) override { return garden_->UpdateContainerMetrics(list); }

 private:
  cloudfoundry::GardenUtil* garden_ = nullptr;
};

}  // namespace

void RegisterKubeletCollector() {
  RegisterCollector(
      "kubelet", [] { return std::make_unique<KubeletCollector>(); }, 1);
}

void RegisterCFCollector() {
  RegisterCollector("cloudfoundry", [] { return std::make_unique<CFCollector>(); }, 0);
}

// Shares priority 1 with "kubelet" and wins that tie, as "ecs_fargate" sorts first.
void RegisterECSFargateCollector() {
  RegisterCollector("ecs_fargate", [] { return std::make_unique<ECSFargateCollector>(); }, 1);
}

void RegisterDockerCollector() {
  RegisterCollector(
      "docker", [] { return std::make_unique<DockerCollector>(); }, 0);
}

}  // namespace kelvane::containers::collectors
