/*
 * Turns container services into log sources whose path matches the container's log files. Start
 * subscribes to added and removed services and runs one loop thread, which alone changes the
 * source and retry maps while it runs. An added service is looked up through the kubelet, given a
 * configuration from its pod annotation or from the collect-all default, and put into the shared
 * sources. When the pod lookup fails in a way that may pass, a timer queues the container's name
 * and wakes the loop to try again with growing delays. Stop joins the loop before it clears the
 * retries.
 */
#include "pkg/logs/input/kubernetes/launcher.h"

#include <filesystem>

#include "pkg/config/config.h"
#include "pkg/config/features.h"
#include "pkg/errors/errors.h"
#include "pkg/logs/input/file/provider.h"
#include "pkg/tagger/tagger.h"
#include "pkg/util/containers/containers.h"
#include "pkg/util/kubernetes/names.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::logs::input::kubernetes {

namespace kl = ::kelvane::kubelet;
namespace fs = std::filesystem;

namespace {

// One shared value that addSource compares with, so that a container left out because collect-all
// is off is skipped quietly and not logged as a bad configuration.
const util::Error& collectAllOffError() {
  static const util::Error e(util::Sprintf("%s disabled", "container_collect_all"));
  return e;
}

// Pod UIDs: a UUID, or the hexadecimal hash of a static pod.
bool IsUID(std::string_view s) {
  // A UUID with hyphens takes 36 characters, so it fits. The characters allowed below exclude
  // slashes, dots and wildcards, which would change the path pattern built from the UID.
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-')) return false;
  }
  return true;
}

}  // namespace

// Returns the wait before the next attempt, or nothing once more than 30 seconds have passed since
// start_; at exactly 30 seconds there is one more. Waits double up to 5 seconds, so 2 s is
// followed by 4 s and then 5 s.
std::optional<util::Duration> Backoff::Next(util::Time now) {
  if (now - start_ > std::chrono::seconds(30)) return std::nullopt;
  const util::Duration d = next_;
  next_ = std::min<util::Duration>(next_ * 2, std::chrono::seconds(5));
  return d;
}

// Reports the first name that does not fit, or an empty error. getSource calls it before these
// names become parts of a path.
util::Error ValidateNames(const kl::Pod& pod, const kl::ContainerStatus& c) {
  if (!::kelvane::kubernetes::IsDNS1123Label(pod.Metadata.Namespace)) return util::Errorf("invalid namespace %q", pod.Metadata.Namespace);
  if (!::kelvane::kubernetes::IsDNS1123Subdomain(pod.Metadata.Name)) return util::Errorf("invalid pod name %q", pod.Metadata.Name);
  if (!IsUID(pod.Metadata.UID)) return util::Errorf("invalid pod UID %q", pod.Metadata.UID);
  if (!::kelvane::kubernetes::IsDNS1123Label(c.Name)) return util::Errorf("invalid container name %q", c.Name);
  return {};
}

Launcher::Launcher(std::shared_ptr<config::LogSources> sources, std::shared_ptr<service::Services> services,
                   std::shared_ptr<kl::KubeUtilInterface> kubeutil, bool collectAll, util::Clock& clock,
                   std::string basePath)
    : sources_(std::move(sources)),
      services_(std::move(services)),
      kubeutil_(std::move(kubeutil)),
      collectAll_(collectAll),
      clock_(clock),
      basePath_(std::move(basePath)) {}

// Stop returns at once when no thread runs, so a launcher that was never started or is already
// stopped can be destroyed.
Launcher::~Launcher() { Stop(); }

// Checks the log folder first and the kubelet second. If only the kubelet fails, the result
// carries the retrier, which may be null, so that the caller can ask again later.
container::Availability IsAvailable(const AvailabilityProbe& probe) {
  std::error_code ec;
  (void)fs::status(probe.basePath, ec);
  if (ec) {
    if (::kelvane::config::IsFeaturePresent(::kelvane::config::kKubernetes)) {
      log::Warnf("Kubernetes launcher is not available. Integration not available - %s not found", probe.basePath);
    }
    return container::Availability{};
  }
  auto ku = probe.getKubeUtil();
  if (ku) {
    log::Info("Kubernetes launcher is available");
    return container::Availability{true, nullptr};
  }
  retry::Retrier* retrier = probe.retrier();
  util::Error last = retrier ? retrier->LastError() : util::Error();
  // The retrier's last error is preferred to the one just returned, when there is one.
  log::Infof("Kubernetes launcher is not available: %v", last ? last : ku.error());
  return container::Availability{false, retrier};
}

// Returns null when the kubelet client cannot be had, so callers must check the result.
std::unique_ptr<Launcher> NewLauncher(std::shared_ptr<config::LogSources> sources,
                                      std::shared_ptr<service::Services> services, bool collectAll) {
  auto ku = kl::GetKubeUtil();
  if (!ku) {
    (void)log::Error("KubeUtil not available, failed to create launcher", ku.error());
    return nullptr;
  }
  return std::make_unique<Launcher>(std::move(sources), std::move(services), *ku, collectAll);
}

void Launcher::Start() {
  // A second Start while the thread exists does nothing; it would otherwise subscribe again.
  if (task_.joinable()) return;
  log::Info("Starting Kubernetes launcher");
  // Started once the kubelet answers, which may be after autodiscovery
  // announced the node's containers: those are taken first.
  present_.clear();
  // Subscribing also fills present_ with the services already there. This is done before the
  // thread starts, so run can read present_ without a lock.
  added_ = &services_->GetAllAddedServices(&present_);
  removed_ = &services_->GetAllRemovedServices();
  task_ = util::StartThread("logs-kube-lnch", [this] { run(); });
}

// The loop is stopped and joined first. After that no other thread uses pendingRetries_, so its
// timers can be stopped without a lock. dueRetries_ is also written by timer callbacks and still
// needs mu_.
void Launcher::Stop() {
  if (!task_.joinable()) return;
  log::Info("Stopping Kubernetes launcher");
  (void)stop_.Send(util::Signal{});
  task_.join();
  // Nobody takes services any more: a sender gives up at once.
  added_->Close();
  removed_->Close();
  for (auto& [entity, ops] : pendingRetries_) ops->timer.Stop();
  pendingRetries_.clear();
  util::MutexLock lock(mu_);
  dueRetries_.clear();
}

void Launcher::run() {
  for (const auto& svc : present_) {
    // Skips a container that already has a source, without the warning addSource would log.
    if (!sourcesByContainer_.contains(svc->GetEntityID())) addSource(svc);
  }
  present_.clear();
  bool done = false;
  while (!done) {
    // Services, retries and the stop signal are handled one at a time on this thread, which is why
    // the two maps need no lock here.
    util::Select()
        .Recv(stop_, [&] { done = true; })
        .Recv(retryReady_,
              [&] {
                std::deque<std::string> due;
                {
                  util::MutexLock lock(mu_);
                  // The names are swapped out so that mu_ is free during addSource, which asks the
                  // kubelet and may take time. Working on a local list also lets addSource erase
                  // or add retry entries meanwhile.
                  due.swap(dueRetries_);
                }
                for (const auto& entity : due) {
                  auto it = pendingRetries_.find(entity);
                  // A name whose entry is gone has already succeeded or been given up, so it is
                  // passed over.
                  if (it != pendingRetries_.end()) addSource(it->second->service);
                }
              })
        .Recv(*removed_,
              [&](std::optional<std::shared_ptr<service::Service>> s) {
                // The value is empty when the channel has been closed, and the pointer itself is
                // checked too.
                if (s && *s) removeSource(*s);
              })
        .Recv(*added_,
              [&](std::optional<std::shared_ptr<service::Service>> s) {
                if (s && *s) addSource(*s);
              })
        .Wait();
  }
  log::Info("Kubernetes launcher stopped");
}

// Looks up the pod, then the container's status, then builds the source. A retriable pod lookup
// error leads to another attempt; other failures are logged and end this one. It serves both new
// services and retries.
void Launcher::addSource(const std::shared_ptr<service::Service>& svc) {
  const std::string entity = svc->GetEntityID();
  if (sourcesByContainer_.contains(entity)) {
    log::Warnf("A source already exist for container %v", entity);
    return;
  }
  auto pod = kubeutil_->GetPodForEntityID(util::Background(), entity);
  if (!pod) {
    if (errors::IsRetriable(pod.error())) {
      log::Debugf("Failed to fetch pod info for container %v, will retry: %v", entity, pod.error());
      scheduleServiceForRetry(svc);
    } else {
      log::Warnf("Could not add source for container %v: %v", entity, pod.error());
    }
    return;
  }
  auto status = kubeutil_->GetStatusForContainerID(**pod, entity);
  if (!status) {
    log::Warnf("%v", status.error());
    return;
  }
  auto source = getSource(**pod, *status);
  if (!source) {
    if (source.error() == collectAllOffError()) return;
    log::Warnf("Invalid configuration for pod %v, container %v: %v", (*pod)->Metadata.Name, status->Name,
               source.error());
    return;
  }
  (*source)->SetSourceType(svc->Type == "docker" ? config::SourceType::Docker : config::SourceType::Kubernetes);
  // Recorded under the entity ID so that removeSource can later pass the same source object to
  // sources_.
  sourcesByContainer_[entity] = *source;
  sources_->AddSource(*source);
  if (auto it = pendingRetries_.find(entity); it != pendingRetries_.end()) {
    const bool removal = it->second->removalScheduled;
    // Copied before the erase, because on a retry svc refers to the pointer inside the very entry
    // that is erased. The erase must also come before removeSource, which would otherwise find the
    // entry and merely mark it again.
    auto service = it->second->service;
    pendingRetries_.erase(it);
    if (removal) removeSource(service);
  }
}

void Launcher::removeSource(const std::shared_ptr<service::Service>& svc) {
  const std::string entity = svc->GetEntityID();
  // While a retry is pending there is no source to remove yet. The removal is noted, and addSource
  // carries it out as soon as the retry succeeds, so a container that is gone does not keep its
  // source.
  if (auto it = pendingRetries_.find(entity); it != pendingRetries_.end()) {
    it->second->removalScheduled = true;
    return;
  }
  if (auto it = sourcesByContainer_.find(entity); it != sourcesByContainer_.end()) {
    sources_->RemoveSource(it->second);
    sourcesByContainer_.erase(it);
  }
}

void Launcher::scheduleServiceForRetry(const std::shared_ptr<service::Service>& svc) {
  const std::string entity = svc->GetEntityID();
  auto it = pendingRetries_.find(entity);
  // An entry is made at the first failure and kept for later ones, so the backoff goes on growing
  // and its 30 seconds count from that first failure.
  if (it == pendingRetries_.end()) {
    auto ops = std::make_unique<RetryOps>(RetryOps{svc, Backoff(clock_.Now()), false, {}});
    it = pendingRetries_.emplace(entity, std::move(ops)).first;
  }
  RetryOps& ops = *it->second;
  auto delay = ops.backoff.Next(clock_.Now());
  // The time is used up: the entry goes, and the container is not tried again unless its service
  // is announced anew.
  if (!delay) {
    log::Warnf("Unable to add source for container %v", entity);
    pendingRetries_.erase(it);
    return;
  }
  // The shared timer service waits; the loop does the retry.
  ops.timer = util::Timers().After(clock_, *delay, [this, entity] {
    {
      // Runs outside the loop thread, so it only queues the name under the lock and leaves the
      // maps alone. The name is captured by value because the entry may be gone by the time the
      // timer fires.
      util::MutexLock lock(mu_);
      dueRetries_.push_back(entity);
    }
    (void)retryReady_.TrySend(util::Signal{});  // a wake already pending covers this one
  });
}

std::string Launcher::getPath(const kl::Pod& pod, const kl::ContainerStatus& c) const {
  const fs::path old = fs::path(basePath_) / pod.Metadata.UID;
  std::error_code ec;
  if (fs::exists(old, ec)) {
    const fs::path folder = old / c.Name;
    if (fs::exists(folder, ec)) {
      log::Debugf("Logs path found for container %s, v1.13 >= kubernetes version >= v1.10", c.Name);
      return (folder / "*.log").string();
    }
    // A folder that simply does not exist leaves ec clear; it is set for real failures such as
    // denied access.
    if (ec) log::Debugf("Cannot get file info for %s: %v", folder.string(), ec.message());
    const std::string pattern = (old / util::Sprintf("%s_*.log", c.Name)).string();
    auto files = file::Glob(pattern);
    if (!files) {
      log::Debugf("Cannot get file info for %s: %v", pattern, files.error());
    } else if (!files->empty()) {
      log::Debugf("Logs path found for container %s, kubernetes version <= v1.9", c.Name);
      // The pattern is returned, not the files found, so files created later match as well.
      return pattern;
    } else {
      log::Debugf("Files matching %s not found", pattern);
    }
  }
  log::Debugf("Using the latest kubernetes logs path for container %s", c.Name);
  return (fs::path(basePath_) / util::Sprintf("%s_%s_%s", pod.Metadata.Namespace, pod.Metadata.Name, pod.Metadata.UID) /
          c.Name / "*.log")
      .string();
}

// Builds the configuration in two steps: choose one from the annotation or the collect-all
// default, then overwrite the fields that the launcher decides itself. Errors leave the launcher's
// maps untouched.
std::expected<std::shared_ptr<config::LogSource>, util::Error> Launcher::getSource(const kl::Pod& pod,
                                                                                   const kl::ContainerStatus& c) {
  // The names go into a path pattern: only Kubernetes names are allowed.
  if (util::Error err = ValidateNames(pod, c)) return std::unexpected(err);
  std::string taggerEntity;
  if (auto e = kl::KubeContainerIDToTaggerEntityID(c.ID)) {
    taggerEntity = *e;
  } else {
    log::Warnf("Could not get tagger entity ID: %v", e.error());
    // Falls back to the raw container ID, so a failed conversion does not stop collection.
    taggerEntity = c.ID;
  }
  const std::string standardService = serviceNameFunc_(c.Name, taggerEntity);
  std::shared_ptr<config::LogsConfig> cfg;
  const std::string runtime(kl::RuntimePart(c.ID));
  // The key holds the container's name, so each container of a pod can have its own annotation. An
  // empty value counts as none.
  if (auto it = pod.Metadata.Annotations.find(std::string(kAnnotationPrefix) + c.Name + ".logs");
      it != pod.Metadata.Annotations.end() && !it->second.empty()) {
    auto configs = config::ParseJSON(it->second);
    if (!configs || configs->empty()) {
      return std::unexpected(util::Errorf("could not parse kubernetes annotation %v", it->second));
    }
    for (const auto& candidate : *configs) {
      // The first entry that names no type or names this container's runtime wins. With runtime
      // containerd and entries typed docker, empty and containerd, the second is taken.
      if (candidate->Type.empty() || candidate->Type == runtime) {
        cfg = candidate;
        break;
      }
    }
    // Not an error: the container goes on to the collect-all default below, or is skipped when
    // that is off.
    if (!cfg) {
      log::Debugf(
          "annotation found: %v, for pod %v, container %v, but no config was usable for container log "
          "collection",
          it->second, pod.Metadata.Name, c.Name);
    }
  }
  if (!cfg) {
    if (!collectAll_) return std::unexpected(collectAllOffError());
    // Stays the source name when the image's short name cannot be found out; otherwise the short
    // name replaces it.
    std::string source = "kubernetes";
    if (auto spec = kubeutil_->GetSpecForContainerName(pod, c.Name); !spec) {
      log::Debugf("Couldn't get short image for container '%s': %v", c.Name, spec.error());
    } else if (auto parts = containers::SplitImageName(spec->Image); !parts) {
      log::Debugf("Cannot parse image name: %v", parts.error());
      log::Debugf("Couldn't get short image for container '%s': %v", c.Name, parts.error());
    } else {
      source = parts->shortName;
    }
    cfg = std::make_shared<config::LogsConfig>();
    cfg->Source = source;
    cfg->Service = standardService.empty() ? source : standardService;
  }
  // Fills in the service for an annotation that gave none; one that was given is kept.
  if (cfg->Service.empty() && !standardService.empty()) cfg->Service = standardService;
  // The annotation's type has served its purpose in the choice above. Type and path are now
  // replaced, so whatever path the annotation gave, the launcher's own pattern is used.
  cfg->Type = std::string(config::kFileType);
  cfg->Path = getPath(pod, c);
  const std::string_view id = kl::ContainerIDPart(c.ID);
  cfg->Identifier = id.empty() ? c.ID : std::string(id);
  // Workload-provided: the file input keeps it to the container log folders.
  cfg->Untrusted = true;
  // Comes last so that it checks the fields as they will be used, after the replacements.
  if (util::Error err = cfg->Validate()) return std::unexpected(util::Errorf("invalid kubernetes annotation: %v", err));
  return config::NewLogSource(util::Sprintf("%s/%s/%s", pod.Metadata.Namespace, pod.Metadata.Name, c.Name), cfg);
}

}  // namespace kelvane::logs::input::kubernetes
