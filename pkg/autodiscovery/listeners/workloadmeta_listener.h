// What the container, kubelet and ECS Fargate listeners share: the service
// record they fill (WorkloadService) and the listener over the workload
// store that turns its entities into services (WorkloadmetaListener). A
// concrete listener gives a name, a store filter and an entity handler; the
// base subscribes, answers the liveness handle named after the listener,
// keeps the services it announced and each entity's children, drops
// duplicates and withdraws what an entity no longer yields.
//
//   auto l = WorkloadmetaListener::New("ad-kubeletlistener", "ad-kubelet-lst",
//       wm::Filter::NewFilter({"kubernetes_pod"}, {"kubelet"}), store,
//       [](WorkloadmetaListener& l, const wm::Entity& e, int64_t creationTime) {
//         l.AddService("container://c1", svc, "kubernetes_pod://u1");   // a child of the pod
//       });
//   (*l)->Listen(&newServices, &delServices);
//   ...
//   (*l)->Stop();        // also while the task waits to hand over a service
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/autodiscovery/listeners/container_filters.h"
#include "pkg/autodiscovery/listeners/service.h"
#include "pkg/status/health/health.h"
#include "pkg/workloadmeta/store.h"

namespace kelvane::listeners {

// The service of a container or a pod of the workload store.
class WorkloadService final : public Service {
 public:
  std::string entity;        // runtime://id, kubernetes_pod://uid; empty when a part is
  std::string taggerEntity;  // container_id://id, kubernetes_pod_uid://uid; empty when the ID is
  std::vector<std::string> adIdentifiers;
  std::optional<std::map<std::string, std::string>> hosts;
  std::vector<ContainerPort> ports;  // ascending by number
  int64_t pid = 0;
  std::string hostname;
  int64_t creationTime = 0;
  bool ready = false;
  std::optional<std::vector<std::string>> checkNames;
  std::optional<std::map<std::string, std::string>> extraConfig;
  bool metricsExcluded = false;
  bool logsExcluded = false;

  std::expected<std::vector<std::string>, util::Error> GetADIdentifiers(const util::Context&) override {
    return adIdentifiers;
  }
  std::optional<std::vector<std::string>> GetCheckNames(const util::Context&) override { return checkNames; }
  int64_t GetCreationTime() const override { return creationTime; }
  std::string GetEntity() const override { return entity; }
  // "extra config %q is not supported" for a key it does not hold.
  std::expected<std::string, util::Error> GetExtraConfig(std::string_view key) override;
  std::expected<std::string, util::Error> GetHostname(const util::Context&) override { return hostname; }
  std::expected<std::map<std::string, std::string>, util::Error> GetHosts(const util::Context&) override {
    return hosts.value_or(std::map<std::string, std::string>{});
  }
  std::expected<int64_t, util::Error> GetPid(const util::Context&) override { return pid; }
  std::expected<std::vector<ContainerPort>, util::Error> GetPorts(const util::Context&) override { return ports; }
  std::string GetTaggerEntity() const override { return taggerEntity; }
  std::expected<ServiceTags, util::Error> GetTags() override;
  bool HasFilter(std::string_view filter) const override;
  bool IsReady(const util::Context&) override { return ready; }
};

// Whether a new service may stand for an old one unchanged: same entity
// name, hosts, ports, AD identifiers, check names, host name, PID, creation
// time and readiness (an absent map or list differs from an empty one).
// Tagger entity, tags, extra config and the exclusions are not compared.
bool svcEqual(const WorkloadService& a, const WorkloadService& b);

// The container entity name: runtime, "://" and ID; empty when either is.
std::string BuildEntityName(const std::string& runtime, const std::string& id);
// The key of an entity's service in a listener: kind, "://" and ID.
std::string buildSvcID(const workloadmeta::EntityID& id);
// Sorts ports by number.
void SortPorts(std::vector<ContainerPort>& ports);

// A service and the ID it is announced under.
struct IdentifiedService {
  std::string id;
  std::shared_ptr<WorkloadService> service;
};

class WorkloadmetaListener final : public ServiceListener {
 public:
  // Turns one entity of a set event into services through AddService.
  using ProcessFn = std::function<void(WorkloadmetaListener&, const workloadmeta::Entity&, int64_t creationTime)>;

  // Fails when the container filters cannot be built. `threadName` names
  // the task (at most 15 characters).
  static std::expected<std::unique_ptr<WorkloadmetaListener>, util::Error> New(std::string name,
                                                                               std::string threadName,
                                                                               workloadmeta::Filter filter,
                                                                               workloadmeta::Store& store,
                                                                               ProcessFn processFn);
  WorkloadmetaListener(std::string name, std::string threadName, workloadmeta::Filter filter,
                       workloadmeta::Store& store, ContainerFilters filters, ProcessFn processFn);
  ~WorkloadmetaListener() override;

  void Listen(ServiceChan* newService, ServiceChan* delService) override;
  void Stop() override;

  // For the entity handler, on the listener's task: announces `svc` under
  // `svcID`, as a child of `parentID` when that is not empty. An equal
  // service already held is kept; a different one is withdrawn first.
  void AddService(const std::string& svcID, std::shared_ptr<WorkloadService> svc, const std::string& parentID);
  bool IsExcluded(std::string_view filterType, std::string_view name, std::string_view image,
                  std::string_view ns) const;
  const ContainerFilters& Filters() const { return filters_; }
  workloadmeta::Store& Store() { return store_; }

 private:
  void run();
  void processEvents(const workloadmeta::EventBundle& bundle, int64_t creationTime);
  void processSetEntity(const workloadmeta::Entity& entity, int64_t creationTime);
  void processUnsetEntity(const workloadmeta::Entity& entity);
  void removeService(const std::string& svcID);
  // Hands one service to the engine; false once a stop was asked for (the
  // service is then dropped) or the engine closed its queue.
  bool hand(ServiceChan* ch, std::shared_ptr<WorkloadService> svc);

  const std::string name_;
  const std::string threadName_;
  const workloadmeta::Filter filter_;
  workloadmeta::Store& store_;
  const ContainerFilters filters_;
  const ProcessFn processFn_;
  ServiceChan* newService_ = nullptr;
  ServiceChan* delService_ = nullptr;
  workloadmeta::Subscription sub_;
  health::Handle health_;
  util::Chan<util::Signal> stop_{0};
  std::thread task_;
  // The task's own.
  bool stopping_ = false;
  std::map<std::string, std::shared_ptr<WorkloadService>> services_;
  std::map<std::string, std::set<std::string>> children_;
};

}  // namespace kelvane::listeners
