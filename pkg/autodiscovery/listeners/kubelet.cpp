#include "pkg/autodiscovery/listeners/kubelet.h"

#include <algorithm>
#include <mutex>

#include "pkg/util/nlohmann/json.h"

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/tagger/tagger.h"
#include "pkg/util/containers/containers.h"
#include "pkg/util/containers/filter.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::listeners {

namespace wm = workloadmeta;

namespace {

const std::string* Find(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

std::string BuildEntityName(const std::string& runtime, const std::string& id) {
  if (runtime.empty() || id.empty()) return {};
  return runtime + "://" + id;
}

void SortPorts(std::vector<ContainerPort>& ports) {
  std::sort(ports.begin(), ports.end(), [](const ContainerPort& a, const ContainerPort& b) { return a.Port < b.Port; });
}

bool podHasADTemplate(const std::map<std::string, std::string>& annotations, const std::string& id) {
  return Find(annotations, std::string(kAgentAnnotationPrefix) + id + ".instances") ||
         Find(annotations, std::string(kLegacyAnnotationPrefix) + id + ".instances");
}

std::shared_ptr<WorkloadService> createContainerService(const wm::KubernetesPod& pod,
                                                        const wm::OrchestratorContainer& pc, const wm::Container& c,
                                                        const ContainerFilters& filters, int64_t creationTime) {
  const std::string& rawImage = pc.Image.RawName;
  if (filters.IsExcluded(containers::GlobalFilter, pc.Name, rawImage, pod.Namespace)) {
    log::Debugf("container %s filtered out: name %q image %q namespace %q", c.ID, pc.Name, rawImage, pod.Namespace);
    return nullptr;
  }
  if (!c.State.Running && c.State.FinishedAt != util::Time{}) {
    const auto age = std::chrono::hours(config::Global().GetInt("container_exclude_stopped_age"));
    if (util::Now() - c.State.FinishedAt > age) {
      log::Debugf("container %q not running for too long, skipping", c.ID);
      return nullptr;
    }
  }
  auto svc = std::make_shared<WorkloadService>();
  for (const auto& p : c.Ports) svc->ports.push_back({.Port = p.Port, .Name = p.Name});
  SortPorts(svc->ports);
  const std::string entity = BuildEntityName(c.Runtime, c.ID);
  svc->entity = entity;
  svc->taggerEntity = "container_id://" + c.ID;
  svc->extraConfig = {{"pod_name", pod.Name}, {"namespace", pod.Namespace}, {"pod_uid", pod.ID}};
  svc->hosts = {{"pod", pod.IP}};
  svc->metricsExcluded =
      filters.IsExcluded(containers::MetricsFilter, pc.Name, rawImage, pod.Namespace) || !c.State.Running;
  svc->logsExcluded = filters.IsExcluded(containers::LogsFilter, pc.Name, rawImage, pod.Namespace);
  svc->ready = pod.Ready;
  svc->creationTime = creationTime;
  std::string adID = pc.Name;
  if (const std::string* custom = Find(pod.Annotations, std::string(kADAnnotationPrefix) + pc.Name + ".check.id")) {
    adID = *custom;
    svc->adIdentifiers.push_back(*custom);
  }
  svc->adIdentifiers.push_back(entity);
  svc->adIdentifiers.push_back(rawImage);
  if (auto parts = containers::SplitImageName(rawImage);
      parts && !parts->shortName.empty() && parts->shortName != rawImage) {
    svc->adIdentifiers.push_back(parts->shortName);
  }
  if (podHasADTemplate(pod.Annotations, adID)) {
    auto names = getCheckNamesFromAnnotations(pod.Annotations, adID);
    if (!names) {
      (void)log::Errorf("%s", names.error());
    } else {
      svc->checkNames = *names;
    }
  }
  return svc;
}

std::shared_ptr<WorkloadService> createPodService(const wm::KubernetesPod& pod,
                                                  const std::vector<std::shared_ptr<wm::Container>>& kept,
                                                  int64_t creationTime) {
  auto svc = std::make_shared<WorkloadService>();
  for (const auto& c : kept) {
    for (const auto& p : c->Ports) svc->ports.push_back({.Port = p.Port, .Name = p.Name});
  }
  SortPorts(svc->ports);
  svc->entity = pod.ID.empty() ? std::string() : "kubernetes_pod://" + pod.ID;
  svc->adIdentifiers = {svc->entity};
  svc->taggerEntity = "kubernetes_pod_uid://" + pod.ID;
  svc->hosts = {{"pod", pod.IP}};
  svc->creationTime = creationTime;
  svc->ready = true;
  return svc;
}

// The listener over the store's pods, with the service records of the
// workload-metadata listener base: services by ID, each pod's children.
class KubeletListener final : public ServiceListener {
 public:
  KubeletListener(wm::Store& store, ContainerFilters filters) : store_(store), filters_(std::move(filters)) {}
  ~KubeletListener() override { Stop(); }

  void Listen(ServiceChan* newService, ServiceChan* delService) override {
    if (task_.joinable()) return;
    newService_ = newService;
    delService_ = delService;
    sub_ = store_.Subscribe("ad-kubeletlistener", wm::Filter::NewFilter({std::string(wm::KindKubernetesPod)},
                                                                        {std::string(wm::SourceKubelet)}));
    task_ = util::StartThread("ad-kubelet-lst", [this] { run(); });
  }

  void Stop() override {
    if (sub_) store_.Unsubscribe(sub_);
    if (task_.joinable()) task_.join();
    sub_.reset();
  }

 private:
  void run() {
    bool first = true;
    while (auto bundle = sub_->Recv()) {
      bundle->Acknowledge();
      // Pods in the first bundle were there when the listener started.
      const int64_t creationTime = first ? 0 : 1;
      first = false;
      for (const auto& ev : bundle->Events) {
        if (!ev.Entity) continue;
        const wm::EntityID id = ev.Entity->GetID();
        if (ev.Type == wm::EventTypeSet) {
          const auto* pod = dynamic_cast<const wm::KubernetesPod*>(ev.Entity.get());
          if (!pod) continue;
          handleSet(*pod, creationTime);
        } else {
          removeWithChildren("kubernetes_pod://" + id.ID);
        }
      }
    }
  }

  void handleSet(const wm::KubernetesPod& pod, int64_t creationTime) {
    PodServices s = processPod(pod, store_, filters_, creationTime);
    const std::string podID = "kubernetes_pod://" + pod.ID;
    std::set<std::string> now;
    for (const auto& c : s.containers) {
      const std::string id = "container://" + c->taggerEntity.substr(std::string_view("container_id://").size());
      now.insert(id);
      addService(id, c);
    }
    for (const auto& old : children_[podID]) {
      if (!now.contains(old)) removeService(old);
    }
    children_[podID] = now;
    addService(podID, s.pod);
  }

  void addService(const std::string& id, const std::shared_ptr<WorkloadService>& svc) {
    auto it = services_.find(id);
    if (it != services_.end()) {
      if (it->second->SameAs(*svc)) return;
      (void)delService_->Send(it->second);
    }
    services_[id] = svc;
    (void)newService_->Send(svc);
  }

  void removeService(const std::string& id) {
    auto it = services_.find(id);
    if (it == services_.end()) return;
    (void)delService_->Send(it->second);
    services_.erase(it);
  }

  void removeWithChildren(const std::string& podID) {
    for (const auto& c : children_[podID]) removeService(c);
    children_.erase(podID);
    removeService(podID);
  }

  wm::Store& store_;
  const ContainerFilters filters_;
  ServiceChan* newService_ = nullptr;
  ServiceChan* delService_ = nullptr;
  wm::Subscription sub_;
  std::thread task_;
  // Used by the listener's task only.
  std::map<std::string, std::shared_ptr<WorkloadService>> services_;
  std::map<std::string, std::set<std::string>> children_;
};

}  // namespace

std::expected<std::string, util::Error> WorkloadService::GetExtraConfig(std::string_view key) {
  auto it = extraConfig.find(std::string(key));
  if (it == extraConfig.end()) return std::unexpected(ErrNotSupported());
  return it->second;
}

std::expected<ServiceTags, util::Error> WorkloadService::GetTags() {
  auto t = tagger::TagWithHash(taggerEntity, tagger::ChecksCardinality());
  if (!t) return std::unexpected(t.error());
  return ServiceTags{std::move(t->first), std::move(t->second)};
}

bool WorkloadService::HasFilter(std::string_view filter) const {
  if (filter == "MetricsFilter") return metricsExcluded;
  if (filter == "LogsFilter") return logsExcluded;
  return false;
}

bool WorkloadService::SameAs(const WorkloadService& o) const {
  return entity == o.entity && taggerEntity == o.taggerEntity && adIdentifiers == o.adIdentifiers && hosts == o.hosts &&
         ports == o.ports && checkNames == o.checkNames && extraConfig == o.extraConfig && ready == o.ready &&
         metricsExcluded == o.metricsExcluded && logsExcluded == o.logsExcluded;
}

std::expected<std::vector<std::string>, util::Error> getCheckNamesFromAnnotations(
    const std::map<std::string, std::string>& annotations, const std::string& adIdentifier) {
  const std::string* v = Find(annotations, std::string(kAgentAnnotationPrefix) + adIdentifier + ".check_names");
  if (!v) v = Find(annotations, std::string(kLegacyAnnotationPrefix) + adIdentifier + ".check_names");
  if (!v) return std::vector<std::string>{};
  try {
    auto j = nlohmann::json::parse(*v);
    if (!j.is_array()) throw std::runtime_error("cannot unmarshal " + std::string(j.type_name()) + " into a list");
    std::vector<std::string> names;
    for (const auto& e : j) {
      if (!e.is_string()) throw std::runtime_error("cannot unmarshal " + std::string(e.type_name()) + " into a string");
      names.push_back(e.get<std::string>());
    }
    return names;
  } catch (const std::exception& e) {
    return std::unexpected(util::Errorf("Cannot parse check names: %v", e.what()));
  }
}

PodServices processPod(const wm::KubernetesPod& pod, wm::Store& store, const ContainerFilters& filters,
                       int64_t creationTime) {
  PodServices out;
  std::vector<std::shared_ptr<wm::Container>> kept;
  for (const auto& pc : pod.Containers) {
    auto c = store.GetContainer(pc.ID);
    if (!c) {
      log::Debugf("pod %q has reference to non-existing container %q", pod.Name, pc.ID);
      continue;
    }
    if (auto svc = createContainerService(pod, pc, **c, filters, creationTime))
      out.containers.push_back(std::move(svc));
    kept.push_back(*c);
  }
  out.pod = createPodService(pod, kept, creationTime);
  return out;
}

std::expected<ServiceListenerPtr, util::Error> NewKubeletListener(wm::Store& store) {
  auto filters = NewContainerFilters();
  if (!filters) return std::unexpected(filters.error());
  return std::make_unique<KubeletListener>(store, std::move(*filters));
}

void RegisterKubeletListener() {
  static std::once_flag once;
  std::call_once(once, [] { Register("kubelet", [] { return NewKubeletListener(wm::GetGlobalStore()); }); });
}

}  // namespace kelvane::listeners
