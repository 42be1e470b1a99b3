#include "pkg/workloadmeta/collectors/kubelet/kubelet.h"

#include "pkg/config/features.h"
#include "pkg/errors/errors.h"
#include "pkg/util/expansion/expansion.h"
#include "pkg/util/log/log.h"

namespace kelvane::workloadmeta::collectors::kubelet {

namespace {

constexpr util::Duration kExpiry = std::chrono::seconds(15);

std::pair<std::string, std::string> SplitEntityName(std::string_view id) {
  const size_t sep = id.find("://");
  if (sep == std::string_view::npos) return {};
  return {std::string(id.substr(0, sep)), std::string(id.substr(sep + 3))};
}

const kl::ContainerSpec* findContainerSpec(std::string_view name, const std::vector<kl::ContainerSpec>& specs) {
  for (const auto& s : specs) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

ContainerState StateOf(const kl::ContainerStatus& s) {
  ContainerState st;
  if (s.State.Running) {
    st.Running = true;
    st.StartedAt = s.State.Running->StartedAt;
  } else if (s.State.Terminated) {
    st.StartedAt = s.State.Terminated->StartedAt;
    st.FinishedAt = s.State.Terminated->FinishedAt;
  }
  return st;
}

std::pair<std::vector<OrchestratorContainer>, std::vector<CollectorEvent>> parsePodContainers(
    const std::vector<kl::ContainerSpec>& specs, const std::vector<kl::ContainerStatus>& statuses) {
  std::vector<OrchestratorContainer> podContainers;
  std::vector<CollectorEvent> events;
  podContainers.reserve(statuses.size());
  events.reserve(statuses.size());
  for (const auto& status : statuses) {
    if (status.ID.empty()) continue;
    auto image = NewContainerImage(status.Image);
    if (image.err) log::Warnf("cannot split image name %q: %s", status.Image, image.err);
    image.image.ID = status.ImageID;
    auto [runtime, containerID] = SplitEntityName(status.ID);
    OrchestratorContainer pc{.ID = containerID, .Name = status.Name, .Image = {}};
    auto c = std::make_shared<Container>();
    if (const kl::ContainerSpec* spec = findContainerSpec(status.Name, specs)) {
      c->EnvVars = extractEnvFromSpec(spec->Env);
      auto specImage = NewContainerImage(spec->Image);
      if (specImage.err) log::Debugf("cannot split image name %q: %s", spec->Image, specImage.err);
      specImage.image.ID = status.ImageID;
      pc.Image = specImage.image;
      for (const auto& p : spec->Ports)
        c->Ports.push_back({.Name = p.Name, .Port = p.ContainerPort, .Protocol = p.Protocol});
    } else {
      log::Debugf("cannot find spec for container %q", status.Name);
    }
    c->Kind = std::string(KindContainer);
    c->ID = containerID;
    c->Name = status.Name;
    c->Image = image.image;
    c->Runtime = runtime;
    c->State = StateOf(status);
    podContainers.push_back(std::move(pc));
    events.push_back({EventTypeSet, std::string(SourceKubelet), std::move(c)});
  }
  return {std::move(podContainers), std::move(events)};
}

}  // namespace

std::map<std::string, std::string> extractEnvFromSpec(const std::vector<kl::EnvVar>& env) {
  std::map<std::string, std::string, std::less<>> vars;
  // The lookup sees the variables defined so far, as the kubelet expands them.
  const expansion::MappingFunc lookup = expansion::MappingFuncFor(vars);
  for (const auto& e : env) {
    std::string value = e.Value.empty() ? std::string() : expansion::Expand(e.Value, lookup);
    vars[e.Name] = std::move(value);
  }
  return {vars.begin(), vars.end()};
}

std::vector<CollectorEvent> parsePods(const std::vector<kl::PodPtr>& pods) {
  std::vector<CollectorEvent> events;
  for (const auto& pod : pods) {
    const auto& meta = pod->Metadata;
    if (meta.UID.empty()) {
      log::Debugf("pod has no UID. meta: {Name:%s UID:%s Namespace:%s ResVersion:%s}", meta.Name, meta.UID,
                  meta.Namespace, meta.ResVersion);
      continue;
    }
    std::vector<kl::ContainerSpec> specs = pod->Spec.InitContainers;
    specs.insert(specs.end(), pod->Spec.Containers.begin(), pod->Spec.Containers.end());
    auto [podContainers, containerEvents] = parsePodContainers(specs, pod->Status.AllContainers);
    auto p = std::make_shared<KubernetesPod>();
    p->Kind = std::string(KindKubernetesPod);
    p->ID = meta.UID;
    p->Name = meta.Name;
    p->Namespace = meta.Namespace;
    p->Annotations = meta.Annotations;
    p->Labels = meta.Labels;
    for (const auto& o : pod->Owners()) p->Owners.push_back({.Kind = o.Kind, .Name = o.Name, .ID = o.ID});
    p->PersistentVolumeClaimNames = pod->GetPersistentVolumeClaimNames();
    p->Containers = std::move(podContainers);
    p->Ready = kl::IsPodReady(*pod);
    p->Phase = pod->Status.Phase;
    p->IP = pod->Status.PodIP;
    p->PriorityClass = pod->Spec.PriorityClassName;
    for (auto& ev : containerEvents) events.push_back(std::move(ev));
    events.push_back({EventTypeSet, std::string(SourceKubelet), std::move(p)});
  }
  return events;
}

std::vector<CollectorEvent> parseExpires(const std::vector<std::string>& expired) {
  std::vector<CollectorEvent> events;
  events.reserve(expired.size());
  for (const auto& e : expired) {
    auto [prefix, id] = SplitEntityName(e);
    EntityID eid{prefix == KindKubernetesPod ? std::string(KindKubernetesPod) : std::string(KindContainer), id};
    events.push_back({EventTypeUnset, std::string(SourceKubelet), std::make_shared<EntityIDEntity>(std::move(eid))});
  }
  return events;
}

util::Error Collector::Start(const util::Context&, Store& store) {
  if (!config::IsFeaturePresent(config::kKubernetes)) {
    return errors::NewDisabled("workloadmeta-kubelet", "Agent is not running on Kubernetes");
  }
  store_ = &store;
  lastExpire_ = clock_.Now();
  auto w = kl::NewPodWatcher(kExpiry);
  if (!w) return w.error();
  watcher_ = std::move(*w);
  return {};
}

void Collector::SetWatcherForTest(std::unique_ptr<kl::PodWatcher> watcher, Store& store) {
  watcher_ = std::move(watcher);
  store_ = &store;
  lastExpire_ = clock_.Now();
}

util::Error Collector::Pull(const util::Context& ctx) {
  auto changed = watcher_->PullChanges(ctx);
  if (!changed) return changed.error();
  std::vector<CollectorEvent> events = parsePods(*changed);
  util::Error err;
  if (clock_.Now() - lastExpire_ >= expireFreq_) {
    auto expired = watcher_->Expire();
    if (expired) {
      for (auto& ev : parseExpires(*expired)) events.push_back(std::move(ev));
      lastExpire_ = clock_.Now();
    } else {
      err = expired.error();
    }
  }
  store_->Notify(std::move(events));
  return err;
}

void Register() {
  DefaultCatalog().emplace(kCollectorName, [] { return std::make_unique<Collector>(); });
}

}  // namespace kelvane::workloadmeta::collectors::kubelet
