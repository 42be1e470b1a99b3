#include "pkg/autodiscovery/listeners/workloadmeta_listener.h"

#include <algorithm>

#include "pkg/tagger/tagger.h"
#include "pkg/util/containers/filter.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::listeners {

namespace wm = workloadmeta;

std::expected<std::string, util::Error> WorkloadService::GetExtraConfig(std::string_view key) {
  if (extraConfig) {
    if (auto it = extraConfig->find(std::string(key)); it != extraConfig->end()) return it->second;
  }
  return std::unexpected(util::Errorf("extra config %q is not supported", std::string(key)));
}

std::expected<ServiceTags, util::Error> WorkloadService::GetTags() {
  auto t = tagger::TagWithHash(taggerEntity, tagger::ChecksCardinality());
  if (!t) return std::unexpected(t.error());
  return ServiceTags{std::move(t->first), std::move(t->second)};
}

bool WorkloadService::HasFilter(std::string_view filter) const {
  if (filter == containers::MetricsFilter) return metricsExcluded;
  if (filter == containers::LogsFilter) return logsExcluded;
  return false;
}

bool svcEqual(const WorkloadService& a, const WorkloadService& b) {
  return a.entity == b.entity && a.hosts == b.hosts && a.ports == b.ports && a.adIdentifiers == b.adIdentifiers &&
         a.checkNames == b.checkNames && a.hostname == b.hostname && a.pid == b.pid &&
         a.creationTime == b.creationTime && a.ready == b.ready;
}

std::string BuildEntityName(const std::string& runtime, const std::string& id) {
  if (runtime.empty() || id.empty()) return {};
  return runtime + "://" + id;
}

std::string buildSvcID(const wm::EntityID& id) { return id.Kind + "://" + id.ID; }

void SortPorts(std::vector<ContainerPort>& ports) {
  std::sort(ports.begin(), ports.end(), [](const ContainerPort& a, const ContainerPort& b) { return a.Port < b.Port; });
}

std::expected<std::unique_ptr<WorkloadmetaListener>, util::Error> WorkloadmetaListener::New(std::string name,
                                                                                           std::string threadName,
                                                                                           wm::Filter filter,
                                                                                           wm::Store& store,
                                                                                           ProcessFn processFn) {
  auto filters = NewContainerFilters();
  if (!filters) return std::unexpected(filters.error());
  return std::make_unique<WorkloadmetaListener>(std::move(name), std::move(threadName), std::move(filter), store,
                                                std::move(*filters), std::move(processFn));
}

WorkloadmetaListener::WorkloadmetaListener(std::string name, std::string threadName, wm::Filter filter,
                                           wm::Store& store, ContainerFilters filters, ProcessFn processFn)
    : name_(std::move(name)),
      threadName_(std::move(threadName)),
      filter_(std::move(filter)),
      store_(store),
      filters_(std::move(filters)),
      processFn_(std::move(processFn)) {}

WorkloadmetaListener::~WorkloadmetaListener() { Stop(); }

void WorkloadmetaListener::Listen(ServiceChan* newService, ServiceChan* delService) {
  if (task_.joinable()) return;
  newService_ = newService;
  delService_ = delService;
  sub_ = store_.Subscribe(name_, filter_);
  health_ = health::RegisterLiveness(name_);
  log::Infof("%s initialized successfully", name_);
  task_ = util::StartThread(threadName_, [this] { run(); });
}

void WorkloadmetaListener::Stop() {
  if (!task_.joinable()) return;
  stop_.Close();
  task_.join();
  if (util::Error err = health::Deregister(health_)) log::Warnf("error de-registering health check: %s", err);
  store_.Unsubscribe(sub_);
  sub_.reset();
}

void WorkloadmetaListener::run() {
  // Entities of the first bundle were there when the listener started.
  int64_t creationTime = 0;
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
                processEvents(*b, creationTime);
                creationTime = 1;
              })
        .Wait();
  }
}

void WorkloadmetaListener::processEvents(const wm::EventBundle& bundle, int64_t creationTime) {
  bundle.Acknowledge();
  for (const auto& ev : bundle.Events) {
    if (stopping_) return;
    if (!ev.Entity) continue;
    if (ev.Type == wm::EventTypeSet) {
      processSetEntity(*ev.Entity, creationTime);
    } else if (ev.Type == wm::EventTypeUnset) {
      processUnsetEntity(*ev.Entity);
    } else {
      (void)log::Errorf("cannot handle event of type %d", static_cast<int>(ev.Type));
    }
  }
}

void WorkloadmetaListener::processSetEntity(const wm::Entity& entity, int64_t creationTime) {
  const std::string svcID = buildSvcID(entity.GetID());
  std::set<std::string> stale = std::exchange(children_[svcID], {});
  processFn_(*this, entity, creationTime);
  for (const auto& id : children_[svcID]) stale.erase(id);
  for (const auto& id : stale) removeService(id);
}

void WorkloadmetaListener::processUnsetEntity(const wm::Entity& entity) {
  const std::string svcID = buildSvcID(entity.GetID());
  removeService(svcID);
  auto it = children_.find(svcID);
  if (it == children_.end()) return;
  const std::set<std::string> children = std::move(it->second);
  children_.erase(it);
  for (const auto& id : children) removeService(id);
}

void WorkloadmetaListener::AddService(const std::string& svcID, std::shared_ptr<WorkloadService> svc,
                                      const std::string& parentID) {
  if (!parentID.empty()) children_[parentID].insert(svcID);
  if (stopping_) return;
  auto it = services_.find(svcID);
  if (it != services_.end()) {
    if (svcEqual(*it->second, *svc)) {
      log::Tracef("%s received a duplicated service '%s', ignoring", name_, svc->GetEntity());
      return;
    }
    log::Tracef("%s received an updated service '%s', removing the old one", name_, svc->GetEntity());
    if (!hand(delService_, it->second)) return;
  }
  services_[svcID] = svc;
  (void)hand(newService_, std::move(svc));
}

bool WorkloadmetaListener::IsExcluded(std::string_view filterType, std::string_view name, std::string_view image,
                                      std::string_view ns) const {
  return filters_.IsExcluded(filterType, name, image, ns);
}

void WorkloadmetaListener::removeService(const std::string& svcID) {
  auto it = services_.find(svcID);
  if (it == services_.end()) {
    log::Debugf("service %q not found, not removing", svcID);
    return;
  }
  auto svc = it->second;
  services_.erase(it);
  if (!stopping_) (void)hand(delService_, std::move(svc));
}

bool WorkloadmetaListener::hand(ServiceChan* ch, std::shared_ptr<WorkloadService> svc) {
  bool sent = false;
  util::Select()
      .Send(*ch, ServicePtr(std::move(svc)), [&](bool ok) { sent = ok; })
      .Recv(stop_, [&] { stopping_ = true; })
      .Wait();
  return sent && !stopping_;
}

}  // namespace kelvane::listeners
