#include "pkg/autodiscovery/listeners/container.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/util/nlohmann/json.h"

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/status/health/health.h"
#include "pkg/tagger/tagger.h"
#include "pkg/util/containers/containers.h"
#include "pkg/util/docker/network.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::listeners {

namespace wm = workloadmeta;

namespace {

const std::string* FindLabel(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

std::string ContainerEntityName(const std::string& runtime, const std::string& id) {
  if (runtime.empty() || id.empty()) return {};
  return runtime + "://" + id;
}

bool findKubernetesInLabels(const std::map<std::string, std::string>& labels) {
  for (const auto& [k, v] : labels) {
    if (k.starts_with("io.kubernetes.")) return true;
  }
  return false;
}

// The workload-metadata listener: one task that turns the store's bundles
// into services through the entity handler, keeps the services it
// announced, and hands them to the engine. Every hand-over also waits for
// the stop request, so a stop never hangs on an engine that stopped taking.
class WorkloadmetaListener final : public ServiceListener {
 public:
  using ProcessFn = std::function<void(WorkloadmetaListener&, const wm::Container&)>;

  WorkloadmetaListener(std::string name, wm::Filter filter, wm::Store& store, containerFilters filters, ProcessFn fn)
      : name_(std::move(name)),
        filter_(std::move(filter)),
        store_(store),
        filters_(std::move(filters)),
        processFn_(std::move(fn)) {}
  ~WorkloadmetaListener() override { Stop(); }

  void Listen(ServiceChan* newService, ServiceChan* delService) override {
    if (task_.joinable()) return;
    newService_ = newService;
    delService_ = delService;
    sub_ = store_.Subscribe(name_, filter_);
    health_ = health::RegisterLiveness(name_);
    log::Infof("%s initialized successfully", name_);
    task_ = util::StartThread("ad-container-ls", [this] { run(); });
  }

  void Stop() override {
    if (!task_.joinable()) return;
    stop_.Close();
    task_.join();
    if (util::Error err = health::Deregister(health_)) log::Warnf("error de-registering health check: %s", err);
    store_.Unsubscribe(sub_);
    sub_.reset();
  }

  const containerFilters& Filters() const { return filters_; }
  wm::Store& Store() { return store_; }

  void AddService(const std::string& svcID, std::shared_ptr<ContainerService> svc) {
    if (stopping_) return;
    auto it = services_.find(svcID);
    if (it != services_.end()) {
      if (it->second->Equal(*svc)) {
        log::Tracef("%s received a duplicated service '%s', ignoring", name_, svc->GetEntity());
        return;
      }
      log::Tracef("%s received an updated service '%s', removing the old one", name_, svc->GetEntity());
      if (!hand(delService_, it->second)) return;
    }
    services_[svcID] = svc;
    (void)hand(newService_, std::move(svc));
  }

 private:
  void run() {
    while (!stopping_) {
      util::Select()
          .Recv(stop_, [&] { stopping_ = true; })
          .Recv(*health_.C(), [] {})
          .Recv(*sub_,
                [&](std::optional<wm::EventBundle> b) {
                  if (!b) {
                    stopping_ = true;  // unsubscribed: the store is going away
                    return;
                  }
                  processEvents(*b);
                })
          .Wait();
    }
  }

  // Hands one service to the engine; false once a stop was asked for (the
  // service is then dropped) or the engine closed its queue.
  bool hand(ServiceChan* ch, std::shared_ptr<ContainerService> svc) {
    bool sent = false;
    util::Select()
        .Send(*ch, ServicePtr(std::move(svc)), [&](bool ok) { sent = ok; })
        .Recv(stop_, [&] { stopping_ = true; })
        .Wait();
    return sent && !stopping_;
  }

  void processEvents(const wm::EventBundle& bundle) {
    bundle.Acknowledge();
    for (const auto& ev : bundle.Events) {
      if (stopping_) return;
      if (!ev.Entity) continue;
      const wm::EntityID id = ev.Entity->GetID();
      const std::string svcID = id.Kind + "://" + id.ID;
      if (ev.Type == wm::EventTypeSet) {
        const auto* c = dynamic_cast<const wm::Container*>(ev.Entity.get());
        if (!c) continue;  // the subscription lets containers only through
        processFn_(*this, *c);
      } else if (ev.Type == wm::EventTypeUnset) {
        removeService(svcID);
      } else {
        (void)log::Errorf("cannot handle event of type %d", static_cast<int>(ev.Type));
      }
    }
  }

  void removeService(const std::string& svcID) {
    auto it = services_.find(svcID);
    if (it == services_.end()) {
      log::Debugf("service %q not found, not removing", svcID);
      return;
    }
    auto svc = it->second;
    services_.erase(it);
    (void)hand(delService_, std::move(svc));
  }

  const std::string name_;
  const wm::Filter filter_;
  wm::Store& store_;
  const containerFilters filters_;
  const ProcessFn processFn_;
  ServiceChan* newService_ = nullptr;
  ServiceChan* delService_ = nullptr;
  wm::Subscription sub_;
  health::Handle health_;
  util::Chan<util::Signal> stop_{0};
  std::thread task_;
  // The task's own.
  bool stopping_ = false;
  std::map<std::string, std::shared_ptr<ContainerService>> services_;
};

}  // namespace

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
  if (auto p = containers::SplitImageName(image)) {
    parts = std::move(*p);
  } else {
    log::Warnf("error while spliting image name: %s", p.error());
  }
  if (!parts.longName.empty()) ids.push_back(parts.longName);
  if (!parts.shortName.empty() && parts.shortName != parts.longName) ids.push_back(parts.shortName);
  return ids;
}

std::expected<std::optional<std::vector<std::string>>, util::Error> getCheckNamesFromLabels(
    const std::map<std::string, std::string>& labels) {
  const std::string* v = FindLabel(labels, std::string(kADLabelPrefix) + ".check_names");
  if (!v) return std::optional<std::vector<std::string>>{};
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

std::expected<containerFilters, util::Error> containerFilters::New() {
  containerFilters f;
  std::shared_ptr<const containers::Filter>* slots[] = {&f.global_, &f.metrics_, &f.logs_};
  const std::string_view types[] = {containers::GlobalFilter, containers::MetricsFilter, containers::LogsFilter};
  for (size_t i = 0; i < 3; ++i) {
    auto r = containers::NewAutodiscoveryFilter(types[i]);
    if (r.err) return std::unexpected(r.err);
    *slots[i] = r.filter;
  }
  return f;
}

bool containerFilters::IsExcluded(std::string_view filterType, std::string_view name, std::string_view image,
                                  std::string_view ns) const {
  const containers::Filter* f = nullptr;
  if (filterType == containers::GlobalFilter) {
    f = global_.get();
  } else if (filterType == containers::MetricsFilter) {
    f = metrics_.get();
  } else if (filterType == containers::LogsFilter) {
    f = logs_.get();
  }
  return f != nullptr && f->IsExcluded(name, image, ns);
}

std::expected<std::string, util::Error> ContainerService::GetExtraConfig(std::string_view key) {
  return std::unexpected(util::Errorf("extra config %q is not supported", std::string(key)));
}

std::expected<ServiceTags, util::Error> ContainerService::GetTags() {
  auto t = tagger::TagWithHash(taggerEntity, tagger::ChecksCardinality());
  if (!t) return std::unexpected(t.error());
  return ServiceTags{std::move(t->first), std::move(t->second)};
}

bool ContainerService::HasFilter(std::string_view filter) const {
  if (filter == containers::MetricsFilter) return metricsExcluded;
  if (filter == containers::LogsFilter) return logsExcluded;
  return false;
}

bool ContainerService::Equal(const ContainerService& o) const {
  return entity == o.entity && hosts == o.hosts && ports == o.ports && adIdentifiers == o.adIdentifiers &&
         checkNames == o.checkNames && hostname == o.hostname && pid == o.pid && creationTime == o.creationTime &&
         ready == o.ready;
}

std::shared_ptr<ContainerService> createContainerService(const wm::Container& c, const containerFilters& filters,
                                                         wm::Store& store) {
  const std::string& rawImage = c.Image.RawName;
  if (filters.IsExcluded(containers::GlobalFilter, c.Name, rawImage, "")) {
    log::Debugf("container %s filtered out: name %q image %q", c.ID, c.Name, rawImage);
    return nullptr;
  }
  if (!c.State.Running && c.State.FinishedAt != util::Time{}) {
    const auto age = std::chrono::hours(config::Global().GetInt("container_exclude_stopped_age"));
    if (util::Now() - c.State.FinishedAt > age) {
      log::Debugf("container %q not running for too long, skipping", c.ID);
      return nullptr;
    }
  }
  auto svc = std::make_shared<ContainerService>();
  for (const auto& p : c.Ports) svc->ports.push_back({.Port = p.Port, .Name = p.Name});
  std::sort(svc->ports.begin(), svc->ports.end(),
            [](const ContainerPort& a, const ContainerPort& b) { return a.Port < b.Port; });
  svc->entity = ContainerEntityName(c.Runtime, c.ID);
  svc->taggerEntity = c.ID.empty() ? std::string() : "container_id://" + c.ID;
  svc->creationTime = 1;
  svc->adIdentifiers = ComputeContainerServiceIDs(svc->entity, rawImage, c.Labels);
  svc->pid = c.PID;
  svc->hostname = c.Hostname;
  if (findKubernetesInLabels(c.Labels)) {
    if (auto pod = store.GetKubernetesPodForContainer(c.ID)) {
      svc->hosts = std::map<std::string, std::string>{{"pod", (*pod)->IP}};
      svc->ready = (*pod)->Ready;
    } else {
      log::Debugf("container %q belongs to a pod but was not found: %s", c.ID, pod.error());
    }
    return svc;
  }
  if (auto names = getCheckNamesFromLabels(c.Labels)) {
    svc->checkNames = std::move(*names);
  } else {
    (void)log::Errorf("error getting check names from labels on container %s: %v", c.ID, names.error());
  }
  std::map<std::string, std::string> hosts(c.NetworkIPs.begin(), c.NetworkIPs.end());
  if (auto ip = docker::FindRancherIPInLabels(c.Labels)) hosts["rancher"] = *ip;
  if (hosts.empty() && !c.Hostname.empty()) hosts["hostname"] = c.Hostname;
  svc->hosts = std::move(hosts);
  svc->ready = true;
  svc->metricsExcluded = filters.IsExcluded(containers::MetricsFilter, c.Name, rawImage, "");
  svc->logsExcluded = filters.IsExcluded(containers::LogsFilter, c.Name, rawImage, "");
  return svc;
}

std::expected<ServiceListenerPtr, util::Error> NewContainerListener(wm::Store& store) {
  auto filters = containerFilters::New();
  if (!filters) return std::unexpected(filters.error());
  auto fn = [](WorkloadmetaListener& l, const wm::Container& c) {
    auto svc = createContainerService(c, l.Filters(), l.Store());
    if (svc) l.AddService(std::string(wm::KindContainer) + "://" + c.ID, std::move(svc));
  };
  return std::make_unique<WorkloadmetaListener>(
      "ad-containerlistener",
      wm::Filter::NewFilter({std::string(wm::KindContainer)},
                            {std::string(wm::SourceDocker), std::string(wm::SourceContainerd)}),
      store, std::move(*filters), std::move(fn));
}

void RegisterContainerListener() {
  static std::once_flag once;
  std::call_once(once, [] {
    Register("container", []() -> std::expected<ServiceListenerPtr, util::Error> {
      return NewContainerListener(wm::GetGlobalStore());
    });
  });
}

}  // namespace kelvane::listeners
