/*
 * Turns pods reported by the kubelet into discovery services. NewKubeletListener subscribes a
 * callback to pod events, and processPod handles each pod by looking up its containers in the
 * store, asking createContainerService for a service per container, and gathering the containers
 * it found for createPodService. The callback then announces the container services under the
 * pod's id and the pod's own service last. The services are built afresh on each event, and the
 * container filters decide which containers get one.
 */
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

namespace kelvane::listeners {

namespace wm = workloadmeta;

namespace {

// Returns a pointer into the map, so an absent key (null) stays distinct from an empty value. The
// pointer is good only while the map entry lives.
const std::string* Find(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// Only the presence of an ".instances" key counts. Its value is not read, and ".check_names" alone
// does not make a template.
bool podHasADTemplate(const std::map<std::string, std::string>& annotations, const std::string& id) {
  return Find(annotations, std::string(kAgentAnnotationPrefix) + id + ".instances") ||
         Find(annotations, std::string(kLegacyAnnotationPrefix) + id + ".instances");
}

// Returns null for a container that is to have no service: one the global filter excludes, or one
// that stopped too long ago.
std::shared_ptr<WorkloadService> createContainerService(const wm::KubernetesPod& pod,
                                                        const wm::OrchestratorContainer& pc, const wm::Container& c,
                                                        const ContainerFilters& filters, int64_t creationTime) {
  const std::string& rawImage = pc.Image.RawName;
  if (filters.IsExcluded(containers::GlobalFilter, pc.Name, rawImage, pod.Namespace)) {
    log::Debugf("container %s filtered out: name %q image %q namespace %q", c.ID, pc.Name, rawImage, pod.Namespace);
    return nullptr;
  }
  // A container that is not running but has no finish time is kept, since its age cannot be told.
  // With a setting of 22, one finished 23 hours ago is skipped and one finished an hour ago still
  // gets a service.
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
  svc->taggerEntity = c.ID.empty() ? std::string() : "container_id://" + c.ID;
  svc->extraConfig = std::map<std::string, std::string>{
      {"pod_name", pod.Name}, {"namespace", pod.Namespace}, {"pod_uid", pod.ID}};
  svc->hosts = std::map<std::string, std::string>{{"pod", pod.IP}};
  // A stopped container that still gets a service is withheld from metrics whatever the filter
  // says. Its logs depend on the logs filter alone.
  svc->metricsExcluded =
      filters.IsExcluded(containers::MetricsFilter, pc.Name, rawImage, pod.Namespace) || !c.State.Running;
  svc->logsExcluded = filters.IsExcluded(containers::LogsFilter, pc.Name, rawImage, pod.Namespace);
  svc->ready = pod.Ready;
  svc->creationTime = creationTime;
  // The identifier under which the template annotations are looked up. A custom id replaces the
  // container name here and also goes first in adIdentifiers: with "web.check.id" set to
  // "redis-main", "redis-main.instances" is read and "web.instances" is ignored.
  std::string adID = pc.Name;
  if (const std::string* custom = Find(pod.Annotations, std::string(kADAnnotationPrefix) + pc.Name + ".check.id")) {
    adID = *custom;
    svc->adIdentifiers.push_back(*custom);
  }
  svc->adIdentifiers.push_back(entity);
  svc->adIdentifiers.push_back(rawImage);
  // The short name is added only when it differs from the raw one, so no identifier appears twice:
  // "registry.local/team/web:1.2" also yields "web".
  if (auto parts = containers::SplitImageName(rawImage);
      parts && !parts->shortName.empty() && parts->shortName != rawImage) {
    svc->adIdentifiers.push_back(parts->shortName);
  }
  // checkNames stays unset without a template or when the names do not parse; the service is
  // returned either way. A template without ".check_names" gives an empty list, which is not the
  // same as unset.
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

// Takes the containers found in the store, including those that got no service of their own, and
// merges their ports into one sorted list.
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
  svc->taggerEntity = pod.ID.empty() ? std::string() : "kubernetes_pod_uid://" + pod.ID;
  svc->hosts = std::map<std::string, std::string>{{"pod", pod.IP}};
  svc->creationTime = creationTime;
  // The pod's service is ready at once, whatever pod.Ready says; container services carry
  // pod.Ready instead.
  svc->ready = true;
  return svc;
}

}  // namespace

// The older key is read only when the newer one is absent, not when the newer one fails to parse.
// With neither key the result is an empty list, not an error.
std::expected<std::vector<std::string>, util::Error> getCheckNamesFromAnnotations(
    const std::map<std::string, std::string>& annotations, const std::string& adIdentifier) {
  const std::string* v = Find(annotations, std::string(kAgentAnnotationPrefix) + adIdentifier + ".check_names");
  if (!v) v = Find(annotations, std::string(kLegacyAnnotationPrefix) + adIdentifier + ".check_names");
  if (!v) return std::vector<std::string>{};
  // Parse failures and the two type checks below leave through the same handler. The text nginx
  // without quotes is not JSON and fails, and a single element that is not a string rejects the
  // whole list.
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
    // A container the store does not know yet adds neither a service nor ports. A later event for
    // the same pod picks it up.
    if (!c) {
      log::Debugf("pod %q has reference to non-existing container %q", pod.Name, pc.ID);
      continue;
    }
    if (auto svc = createContainerService(pod, pc, **c, filters, creationTime)) {
      out.containers.push_back({buildSvcID((*c)->GetID()), std::move(svc)});
    }
    // Reached even when no service was made, so filtering a container does not change the ports of
    // the pod's service.
    kept.push_back(*c);
  }
  out.pod = {buildSvcID(pod.GetID()), createPodService(pod, kept, creationTime)};
  return out;
}

std::expected<ServiceListenerPtr, util::Error> NewKubeletListener(wm::Store& store) {
  auto fn = [](WorkloadmetaListener& l, const wm::Entity& e, int64_t creationTime) {
    const auto* pod = dynamic_cast<const wm::KubernetesPod*>(&e);
    if (!pod) return;  // the subscription lets pods only through
    PodServices s = processPod(*pod, l.Store(), l.Filters(), creationTime);
    // The pod's id serves as the parent key. Only the service pointer is moved out on the line
    // after the loop, so the id is still intact here.
    for (auto& c : s.containers) l.AddService(c.id, std::move(c.service), s.pod.id);
    l.AddService(s.pod.id, std::move(s.pod.service), "");
  };
  auto l = WorkloadmetaListener::New(
      "ad-kubeletlistener", "ad-kubelet-lst",
      wm::Filter::NewFilter({std::string(wm::KindKubernetesPod)}, {std::string(wm::SourceKubelet)}), store,
      std::move(fn));
  if (!l) return std::unexpected(l.error());
  return ServiceListenerPtr(std::move(*l));
}

// The store is fetched when the factory runs, not at registration.
void RegisterKubeletListener() {
  static std::once_flag once;
  std::call_once(once, [] { Register("kubelet", [] { return NewKubeletListener(wm::GetGlobalStore()); }); });
}

}  // namespace kelvane::listeners
