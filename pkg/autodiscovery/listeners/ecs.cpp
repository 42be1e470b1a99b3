/*
 * Follows ECS Fargate tasks in the workload store and announces their running containers as
 * services. Listen subscribes and starts a thread; for a set event the thread resolves the task's
 * containers through the store, builds their services and sends the differences from what it
 * announced before, and for any other event it withdraws the task's services. Two maps carry that
 * memory: the services by id and the service ids by task. They need no lock because the thread
 * alone uses them.
 */
#include "pkg/autodiscovery/listeners/ecs.h"

#include <mutex>
#include <set>
#include <thread>

#include "pkg/util/nlohmann/json.h"

#include "pkg/tagger/tagger.h"
#include "pkg/util/containers/containers.h"
#include "pkg/util/containers/filter.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::listeners {

namespace wm = workloadmeta;

namespace {

// A container of the Fargate task: no ports, PID or host name.
class ECSService final : public Service {
 public:
  std::string entity, taggerEntity;
  std::vector<std::string> adIdentifiers;
  std::map<std::string, std::string> hosts;
  // Empty optional when the label is absent or could not be parsed.
  std::optional<std::vector<std::string>> checkNames;
  int64_t creationTime = 0;
  bool metricsExcluded = false, logsExcluded = false;

  std::expected<std::vector<std::string>, util::Error> GetADIdentifiers(const util::Context&) override {
    return adIdentifiers;
  }
  std::optional<std::vector<std::string>> GetCheckNames(const util::Context&) override { return checkNames; }
  int64_t GetCreationTime() const override { return creationTime; }
  std::string GetEntity() const override { return entity; }
  std::expected<std::string, util::Error> GetExtraConfig(std::string_view) override {
    return std::unexpected(ErrNotSupported());
  }
  std::expected<std::string, util::Error> GetHostname(const util::Context&) override { return std::string(); }
  std::expected<std::map<std::string, std::string>, util::Error> GetHosts(const util::Context&) override {
    return hosts;
  }
  std::expected<int64_t, util::Error> GetPid(const util::Context&) override { return int64_t{0}; }
  std::expected<std::vector<ContainerPort>, util::Error> GetPorts(const util::Context&) override {
    return std::vector<ContainerPort>{};
  }
  std::string GetTaggerEntity() const override { return taggerEntity; }
  // Asks the tagger at every call instead of keeping tags in the service.
  std::expected<ServiceTags, util::Error> GetTags() override {
    auto t = tagger::TagWithHash(taggerEntity, tagger::ChecksCardinality());
    if (!t) return std::unexpected(t.error());
    return ServiceTags{std::move(t->first), std::move(t->second)};
  }
  // The global filter has no answer here, because a container it excludes never becomes a service.
  bool HasFilter(std::string_view filter) const override {
    if (filter == "MetricsFilter") return metricsExcluded;
    if (filter == "LogsFilter") return logsExcluded;
    return false;
  }
  // Holds because services are made from running containers only.
  bool IsReady(const util::Context&) override { return true; }

  bool SameAs(const ECSService& o) const {
    return entity == o.entity && adIdentifiers == o.adIdentifiers && hosts == o.hosts && checkNames == o.checkNames &&
           metricsExcluded == o.metricsExcluded && logsExcluded == o.logsExcluded;
  }
};

// A null pointer here means that filter excludes nothing.
struct ECSFilters {
  std::shared_ptr<const containers::Filter> global, metrics, logs;
};

std::expected<ECSFilters, util::Error> NewECSFilters() {
  ECSFilters f;
  const std::pair<std::string_view, std::shared_ptr<const containers::Filter>*> sets[] = {
      {containers::GlobalFilter, &f.global}, {"MetricsFilter", &f.metrics}, {"LogsFilter", &f.logs}};
  for (auto [type, slot] : sets) {
    auto r = containers::NewAutodiscoveryFilter(type);
    if (r.err) return std::unexpected(r.err);
    *slot = r.filter;
  }
  return f;
}

// Null means no service, either because the container is not running or because the global filter
// excludes it. Unlike the container listener there is no grace period for stopped containers.
std::shared_ptr<ECSService> createECSContainerService(const wm::Container& c, int64_t creationTime,
                                                   const ECSFilters& filters) {
  if (!c.State.Running) return nullptr;
  const std::string& image = c.Image.RawName;
  if (filters.global && filters.global->IsExcluded(c.Name, image, "")) {
    log::Debugf("container %s filtered out: name %q image %q", c.ID, c.Name, image);
    return nullptr;
  }
  auto svc = std::make_shared<ECSService>();
  // Network addresses only; the host name is not used as a fallback.
  svc->hosts = c.NetworkIPs;
  svc->entity = (c.Runtime.empty() || c.ID.empty()) ? std::string() : c.Runtime + "://" + c.ID;
  svc->taggerEntity = "container_id://" + c.ID;
  svc->adIdentifiers = ComputeContainerServiceIDs(svc->entity, image, c.Labels);
  svc->metricsExcluded = filters.metrics && filters.metrics->IsExcluded(c.Name, image, "");
  svc->logsExcluded = filters.logs && filters.logs->IsExcluded(c.Name, image, "");
  svc->creationTime = creationTime;
  // Three outcomes: an error is logged and the service goes out without names, an absent label
  // leaves them unset, and a list, even an empty one, is copied.
  auto names = getCheckNamesFromLabels(c.Labels);
  if (!names) {
    (void)log::Errorf("error getting check names from docker labels on container %s: %v", c.ID, names.error());
  } else if (*names) {
    svc->checkNames = **names;
  }
  return svc;
}

std::vector<ECSContainerService> processECSTask(const wm::ECSTask& task, wm::Store& store, int64_t creationTime,
                                             const ECSFilters& filters) {
  std::vector<ECSContainerService> out;
  for (const auto& pc : task.Containers) {
    // The task merely refers to containers by ID; running state, labels and addresses come from
    // the store. An ID the store does not know is skipped and the rest of the task still goes
    // through.
    auto c = store.GetContainer(pc.ID);
    if (!c) {
      log::Debugf("task %q has reference to non-existing container %q", task.Name, pc.ID);
      continue;
    }
    if (auto svc = createECSContainerService(**c, creationTime, filters)) {
      out.push_back({"container://" + (*c)->ID, std::move(svc)});
    }
  }
  return out;
}

class ECSFargateListener final : public ServiceListener {
 public:
  ECSFargateListener(wm::Store& store, ECSFilters filters) : store_(store), filters_(std::move(filters)) {}
  // Needed because destroying a std::thread that is still joinable terminates the process.
  ~ECSFargateListener() override { Stop(); }

  void Listen(ServiceChan* newService, ServiceChan* delService) override {
    // A second Listen while the task runs changes nothing, not even the channels.
    if (task_.joinable()) return;
    newService_ = newService;
    delService_ = delService;
    // Must precede the thread start, since run reads sub_ at once.
    sub_ = store_.Subscribe("ad-ecsfargatelistener", wm::Filter::NewFilter({std::string(wm::KindECSTask)},
                                                                           {std::string(wm::SourceECSFargate)}));
    task_ = util::StartThread("ad-ecs-lst", [this] { run(); });
  }

  // The order matters: unsubscribe first so that the loop in run can end, then join, and reset
  // sub_ last because the thread reads it until it is gone. Calling it again finds nothing left to
  // do.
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
      // Everything in the first bundle after Listen gets creation time 0, everything later gets 1.
      const int64_t creationTime = first ? 0 : 1;
      first = false;
      for (const auto& ev : bundle->Events) {
        if (!ev.Entity) continue;
        const std::string taskID = "ecs_task://" + ev.Entity->GetID().ID;
        if (ev.Type == wm::EventTypeSet) {
          // A set event whose entity is not an ECSTask is ignored. The other branch needs just the
          // ID, so it works for entities that carry nothing else.
          const auto* task = dynamic_cast<const wm::ECSTask*>(ev.Entity.get());
          if (task) handleSet(*task, taskID, creationTime);
        } else {
          // For an unknown task the lookup creates an empty set; the loop then does nothing and
          // the erase drops the entry again.
          for (const auto& c : children_[taskID]) removeService(c);
          children_.erase(taskID);
          log::Debugf("service %q not found, not removing", taskID);
        }
      }
    }
  }

  // Announces what the task yields now, then withdraws what it no longer yields. If the task had
  // c1 and c2 and c2 has stopped, now holds c1 alone and c2 is removed. Excluded containers and
  // those gone from the store leave the same way.
  void handleSet(const wm::ECSTask& task, const std::string& taskID, int64_t creationTime) {
    std::set<std::string> now;
    for (auto& [id, svc] : processECSTask(task, store_, creationTime, filters_)) {
      now.insert(id);
      // The cast is valid because processECSTask puts nothing but ECSService objects in its
      // result.
      addService(id, std::static_pointer_cast<ECSService>(svc));
    }
    for (const auto& old : children_[taskID]) {
      if (!now.contains(old)) removeService(old);
    }
    // Has to follow the loop above, which still reads the previous set.
    children_[taskID] = std::move(now);
  }

  void addService(const std::string& id, const std::shared_ptr<ECSService>& svc) {
    auto it = services_.find(id);
    if (it != services_.end()) {
      // An equal service stays as announced and nothing is sent. Otherwise the old one is
      // withdrawn before its replacement is announced, so a receiver that takes removals finds the
      // exact object it was given.
      if (it->second->SameAs(*svc)) return;
      (void)delService_->Send(it->second);
    }
    services_[id] = svc;
    (void)newService_->Send(svc);
  }

  void removeService(const std::string& id) {
    auto it = services_.find(id);
    // An id without a service is ignored. The send below comes before the erase because the
    // iterator still supplies the service.
    if (it == services_.end()) return;
    (void)delService_->Send(it->second);
    services_.erase(it);
  }

  // Held by reference: the store has to outlive the listener, whose Stop still unsubscribes from
  // it.
  wm::Store& store_;
  ECSFilters filters_;
  // The channels are not owned and must stay valid until Stop has returned.
  ServiceChan* newService_ = nullptr;
  ServiceChan* delService_ = nullptr;
  wm::Subscription sub_;
  std::thread task_;
  // Used by the listener's task only.
  std::map<std::string, std::shared_ptr<ECSService>> services_;
  // Service ids by task, as of the task's last set event; this is what later events are compared
  // with.
  std::map<std::string, std::set<std::string>> children_;
};

}  // namespace

std::vector<ECSContainerService> processFargateTask(const wm::ECSTask& task, wm::Store& store, int64_t creationTime) {
  return processECSTask(task, store, creationTime, NewECSFilters().value_or(ECSFilters{}));
}

// The filters are built before the listener exists, so a filter that fails to build surfaces here
// as an error and not later in the thread.
std::expected<ServiceListenerPtr, util::Error> NewECSFargateListener(wm::Store& store) {
  auto filters = NewECSFilters();
  if (!filters) return std::unexpected(filters.error());
  return std::make_unique<ECSFargateListener>(store, std::move(*filters));
}

void RegisterECSListener() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Registration stores only a factory; the global store is touched when it is called.
    Register("ecs", []() -> std::expected<ServiceListenerPtr, util::Error> {
      return NewECSFargateListener(wm::GetGlobalStore());
    });
  });
}

}  // namespace kelvane::listeners
