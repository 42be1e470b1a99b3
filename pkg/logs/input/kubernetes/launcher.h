// The Kubernetes pod log launcher: for every container service that
// autodiscovery announces it finds the container in its pod through the
// kubelet and adds one file source over the container's files in the
// kubelet's pod log folder (/var/log/pods), configured by the pod's
// "ad.kelvane.com/<container>.logs" annotation or, with
// `logs_config.container_collect_all`, from the container. The file
// scanner tails them. While the kubelet cannot deliver the pod list, a
// service is retried after 0.5, 1, 2, 4, 5, 5 ... seconds for 30 seconds.
//
//   auto l = kubernetes::NewLauncher(sources, services, collectAll);   // null without a kubelet
//   l->Start();
//   ...
//   l->Stop();                                   // pending retries are dropped
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "pkg/logs/config/sources.h"
#include "pkg/logs/input/container/launcher.h"
#include "pkg/logs/input/service_name.h"
#include "pkg/logs/service/services.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/kubernetes/kubelet/kubelet.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"
#include "pkg/util/timer_service.h"

namespace kelvane::logs::input::kubernetes {

inline constexpr const char* kBasePath = "/var/log/pods";
inline constexpr std::string_view kAnnotationPrefix = "ad.kelvane.com/";

// The back-off of one retried service: 0.5 s doubling up to 5 s, and no
// further delay once 30 s have passed since its first failure.
class Backoff {
 public:
  explicit Backoff(util::Time start) : start_(start) {}
  // The next delay, or none when retrying must stop.
  std::optional<util::Duration> Next(util::Time now);

 private:
  util::Time start_;
  util::Duration next_ = std::chrono::milliseconds(500);
};

class Launcher {
 public:
  Launcher(std::shared_ptr<config::LogSources> sources, std::shared_ptr<service::Services> services,
           std::shared_ptr<kelvane::kubelet::KubeUtilInterface> kubeutil, bool collectAll,
           util::Clock& clock = util::RealClock(), std::string basePath = kBasePath);
  ~Launcher();

  void Start();
  // Ends the loop; pending retries are dropped. Sources already added stay.
  void Stop();

  // The source for a container of a pod, or why none (tests).
  std::expected<std::shared_ptr<config::LogSource>, util::Error> getSource(const kelvane::kubelet::Pod& pod,
                                                                           const kelvane::kubelet::ContainerStatus& c);
  std::string getPath(const kelvane::kubelet::Pod& pod, const kelvane::kubelet::ContainerStatus& c) const;

 private:
  struct RetryOps {
    std::shared_ptr<service::Service> service;
    Backoff backoff;
    bool removalScheduled = false;
    util::TimerTask timer;
  };

  void run();
  void addSource(const std::shared_ptr<service::Service>& svc);
  void removeSource(const std::shared_ptr<service::Service>& svc);
  void scheduleServiceForRetry(const std::shared_ptr<service::Service>& svc);

  std::shared_ptr<config::LogSources> sources_;
  std::shared_ptr<service::Services> services_;
  std::shared_ptr<kelvane::kubelet::KubeUtilInterface> kubeutil_;
  bool collectAll_;
  const ServiceNameFunc serviceNameFunc_ = ServiceNameFromTags;
  util::Clock& clock_;
  std::string basePath_;
  // The services announced before Start, handled first by the loop.
  std::vector<std::shared_ptr<service::Service>> present_;
  service::ServiceChan* added_ = nullptr;
  service::ServiceChan* removed_ = nullptr;
  util::Chan<util::Signal> stop_{0};
  // Wakes the loop when a retry timer fired (one pending wake is enough).
  util::Chan<util::Signal> retryReady_{1};
  util::Mutex mu_;
  std::deque<std::string> dueRetries_ GUARDED_BY(mu_);
  // Used by the loop only.
  std::map<std::string, std::shared_ptr<config::LogSource>> sourcesByContainer_;
  std::map<std::string, std::unique_ptr<RetryOps>> pendingRetries_;
  std::thread task_;
};

// What the availability test looks at; the defaults are the node's folder
// and the process-wide kubelet client with its retrier.
struct AvailabilityProbe {
  std::string basePath = kBasePath;
  kelvane::kubelet::KubeUtilGetter getKubeUtil = [] { return kelvane::kubelet::GetKubeUtil(); };
  std::function<retry::Retrier*()> retrier = [] { return kelvane::kubelet::GetKubeUtilRetrier(); };
};

// The Kubernetes candidate of the container launcher: not available (and
// never by waiting) without the pod log folder; else available once the
// kubelet client is ready, with the client's retrier until then.
container::Availability IsAvailable(const AvailabilityProbe& probe = {});

// The launcher over the process-wide kubelet client; null (logged) when the
// client is not available.
std::unique_ptr<Launcher> NewLauncher(std::shared_ptr<config::LogSources> sources,
                                      std::shared_ptr<service::Services> services, bool collectAll);

// Kubernetes names only: nothing that a glob or a path would read apart.
util::Error ValidateNames(const kelvane::kubelet::Pod& pod, const kelvane::kubelet::ContainerStatus& c);

}  // namespace kelvane::logs::input::kubernetes
