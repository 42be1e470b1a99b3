/*
 * Turns workloadmeta containers into services and plugs that conversion into a listener registered
 * as "container". The listener's callback hands each container to createContainerService, which
 * first decides whether it gets a service at all and then fills one in from the runtime data and
 * the labels. A null result means nothing is added. The identifier and check-name helpers work
 * from their arguments alone, and the ECS listener calls them too.
 */
#include "pkg/autodiscovery/listeners/container.h"

#include <algorithm>
#include <mutex>

#include "pkg/util/nlohmann/json.h"

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/tagger/tagger.h"
#include "pkg/util/containers/containers.h"
#include "pkg/util/docker/network.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::listeners {

namespace wm = workloadmeta;

namespace {

// Returns a pointer into the map, so it is good only while the map lives and keeps that entry.
// Null means absent; a label with an empty value still gives a non-null pointer.
const std::string* FindLabel(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

bool findKubernetesInLabels(const std::map<std::string, std::string>& labels) {
  for (const auto& [k, v] : labels) {
    if (k.starts_with("io.kubernetes.")) return true;
  }
  return false;
}

}  // namespace

// A custom id replaces the whole list instead of joining it: with "com.kelvane.ad.check.id" set to
// "cache" the result is {"cache"}, without entity or image names. Presence decides, not content,
// so an empty label value yields {""}.
std::vector<std::string> ComputeContainerServiceIDs(const std::string& entity, const std::string& image,
                                                    const std::map<std::string, std::string>& labels) {
  const std::string key = std::string(kADLabelPrefix) + ".check.id";
  if (const std::string* v = FindLabel(labels, key)) return {*v};
  const std::string legacy = std::string(kLegacyADLabelPrefix) + ".check.id";
  if (const std::string* v = FindLabel(labels, legacy)) {
    log::Warnf("found legacy %s label for %s, please use the new name %s", legacy, entity, key);
    return {*v};
  }
  std::vector<std::string> ids{entity};
  containers::ImageNameParts parts;
  // A name that cannot be split leaves parts empty, so the list ends up with the entity alone.
  if (auto p = containers::SplitImageName(image)) {
    parts = std::move(*p);
  } else {
    log::Warnf("error while spliting image name: %s", p.error());
  }
  if (!parts.longName.empty()) ids.push_back(parts.longName);
  // "org/redis:6.2" adds "org/redis" and "redis"; for "redis:6.2" both names are "redis", and this
  // test keeps the duplicate out.
  if (!parts.shortName.empty() && parts.shortName != parts.longName) ids.push_back(parts.shortName);
  return ids;
}

std::expected<std::optional<std::vector<std::string>>, util::Error> getCheckNamesFromLabels(
    const std::map<std::string, std::string>& labels) {
  const std::string* v = FindLabel(labels, std::string(kADLabelPrefix) + ".check_names");
  if (!v) return std::optional<std::vector<std::string>>{};
  // The parser's exceptions and the two type checks below end in the same catch, so callers see
  // one kind of error. A single bad element rejects the whole list: ["redis",1] does not yield
  // "redis".
  try {
    auto j = nlohmann::json::parse(*v);
    if (!j.is_array()) throw std::runtime_error("cannot unmarshal " + std::string(j.type_name()) + " into a list");
    std::vector<std::string> names;
    for (const auto& e : j) {
      if (!e.is_string()) throw std::runtime_error("cannot unmarshal " + std::string(e.type_name()) + " into a string");
      names.push_back(e.get<std::string>());
    }
    return std::optional<std::vector<std::string>>(std::move(names));
  } catch (const std::exception& e) {
    return std::unexpected(util::Errorf("Cannot parse check names: %v", e.what()));
  }
}

std::shared_ptr<WorkloadService> createContainerService(const wm::Container& c, const ContainerFilters& filters,
                                                        wm::Store& store) {
  const std::string& rawImage = c.Image.RawName;
  if (filters.IsExcluded(containers::GlobalFilter, c.Name, rawImage, "")) {
    log::Debugf("container %s filtered out: name %q image %q", c.ID, c.Name, rawImage);
    return nullptr;
  }
  // A default FinishedAt counts as no known finish time, and such a container is kept however long
  // it has been stopped.
  if (!c.State.Running && c.State.FinishedAt != util::Time{}) {
    const auto age = std::chrono::hours(config::Global().GetInt("container_exclude_stopped_age"));
    // Strictly greater: a container whose age equals the limit still gets its service.
    if (util::Now() - c.State.FinishedAt > age) {
      log::Debugf("container %q not running for too long, skipping", c.ID);
      return nullptr;
    }
  }
  auto svc = std::make_shared<WorkloadService>();
  for (const auto& p : c.Ports) svc->ports.push_back({.Port = p.Port, .Name = p.Name});
  // A fixed order keeps two reports of the same ports equal even if the runtime lists them
  // differently.
  SortPorts(svc->ports);
  svc->entity = BuildEntityName(c.Runtime, c.ID);
  svc->taggerEntity = c.ID.empty() ? std::string() : "container_id://" + c.ID;
  svc->creationTime = 1;
  svc->adIdentifiers = ComputeContainerServiceIDs(svc->entity, rawImage, c.Labels);
  svc->pid = c.PID;
  svc->hostname = c.Hostname;
  // Kubernetes containers leave early: the pod's IP is their one host, and neither check names
  // from labels nor the metrics and logs exclusions are filled in here. If the pod is not found,
  // the service is still returned, without hosts and not ready.
  if (findKubernetesInLabels(c.Labels)) {
    if (auto pod = store.GetKubernetesPodForContainer(c.ID)) {
      svc->hosts = std::map<std::string, std::string>{{"pod", (*pod)->IP}};
      svc->ready = (*pod)->Ready;
    } else {
      log::Debugf("container %q belongs to a pod but was not found: %s", c.ID, pod.error());
    }
    return svc;
  }
  // An absent label passes through as nullopt. A malformed one is logged and costs the container
  // its check names, not its service.
  if (auto names = getCheckNamesFromLabels(c.Labels)) {
    svc->checkNames = std::move(*names);
  } else {
    (void)log::Errorf("error getting check names from labels on container %s: %v", c.ID, names.error());
  }
  std::map<std::string, std::string> hosts(c.NetworkIPs.begin(), c.NetworkIPs.end());
  // Overwrites the address of a network that happens to be called "rancher".
  if (auto ip = docker::FindRancherIPInLabels(c.Labels)) hosts["rancher"] = *ip;
  // The host name is a last resort, used when there is neither a network nor a Rancher address.
  if (hosts.empty() && !c.Hostname.empty()) hosts["hostname"] = c.Hostname;
  svc->hosts = std::move(hosts);
  svc->ready = true;
  svc->metricsExcluded = filters.IsExcluded(containers::MetricsFilter, c.Name, rawImage, "");
  svc->logsExcluded = filters.IsExcluded(containers::LogsFilter, c.Name, rawImage, "");
  return svc;
}

std::expected<ServiceListenerPtr, util::Error> NewContainerListener(wm::Store& store) {
  auto fn = [](WorkloadmetaListener& l, const wm::Entity& e, int64_t) {
    const auto* c = dynamic_cast<const wm::Container*>(&e);
    if (!c) return;  // the subscription lets containers only through
    if (auto svc = createContainerService(*c, l.Filters(), l.Store())) {
      l.AddService(buildSvcID(c->GetID()), std::move(svc), "");
    }
  };
  auto l = WorkloadmetaListener::New(
      "ad-containerlistener", "ad-container-ls",
      wm::Filter::NewFilter({std::string(wm::KindContainer)},
                            {std::string(wm::SourceDocker), std::string(wm::SourceContainerd)}),
      store, std::move(fn));
  if (!l) return std::unexpected(l.error());
  return ServiceListenerPtr(std::move(*l));
}

void RegisterContainerListener() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The global store is fetched when the factory runs, not at registration.
    Register("container", []() -> std::expected<ServiceListenerPtr, util::Error> {
      return NewContainerListener(wm::GetGlobalStore());
    });
  });
}

}  // namespace kelvane::listeners
