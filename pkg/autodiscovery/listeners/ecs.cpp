#include "pkg/autodiscovery/listeners/ecs.h"

#include <mutex>

#include "pkg/util/containers/filter.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::listeners {

namespace wm = workloadmeta;

namespace {

// A running container of the Fargate task: no ports, PID, host name or
// extra configuration.
std::shared_ptr<WorkloadService> createECSContainerService(const wm::Container& c, const ContainerFilters& filters,
                                                           int64_t creationTime) {
  if (!c.State.Running) return nullptr;
  const std::string& image = c.Image.RawName;
  if (filters.IsExcluded(containers::GlobalFilter, c.Name, image, "")) {
    log::Debugf("container %s filtered out: name %q image %q", c.ID, c.Name, image);
    return nullptr;
  }
  auto svc = std::make_shared<WorkloadService>();
  svc->hosts = std::map<std::string, std::string>(c.NetworkIPs.begin(), c.NetworkIPs.end());
  svc->entity = BuildEntityName(c.Runtime, c.ID);
  svc->taggerEntity = c.ID.empty() ? std::string() : "container_id://" + c.ID;
  svc->adIdentifiers = ComputeContainerServiceIDs(svc->entity, image, c.Labels);
  svc->metricsExcluded = filters.IsExcluded(containers::MetricsFilter, c.Name, image, "");
  svc->logsExcluded = filters.IsExcluded(containers::LogsFilter, c.Name, image, "");
  svc->creationTime = creationTime;
  svc->ready = true;
  if (auto names = getCheckNamesFromLabels(c.Labels); !names) {
    (void)log::Errorf("error getting check names from docker labels on container %s: %v", c.ID, names.error());
  } else {
    svc->checkNames = std::move(*names);
  }
  return svc;
}

}  // namespace

std::vector<IdentifiedService> processFargateTask(const wm::ECSTask& task, wm::Store& store,
                                                  const ContainerFilters& filters, int64_t creationTime) {
  std::vector<IdentifiedService> out;
  for (const auto& pc : task.Containers) {
    auto c = store.GetContainer(pc.ID);
    if (!c) {
      log::Debugf("task %q has reference to non-existing container %q", task.Name, pc.ID);
      continue;
    }
    if (auto svc = createECSContainerService(**c, filters, creationTime)) {
      out.push_back({buildSvcID((*c)->GetID()), std::move(svc)});
    }
  }
  return out;
}

std::expected<ServiceListenerPtr, util::Error> NewECSFargateListener(wm::Store& store) {
  auto fn = [](WorkloadmetaListener& l, const wm::Entity& e, int64_t creationTime) {
    const auto* task = dynamic_cast<const wm::ECSTask*>(&e);
    if (!task) return;  // the subscription lets tasks only through
    const std::string taskID = buildSvcID(task->GetID());
    for (auto& c : processFargateTask(*task, l.Store(), l.Filters(), creationTime)) {
      l.AddService(c.id, std::move(c.service), taskID);
    }
  };
  auto l = WorkloadmetaListener::New(
      "ad-ecsfargatelistener", "ad-ecs-lst",
      wm::Filter::NewFilter({std::string(wm::KindECSTask)}, {std::string(wm::SourceECSFargate)}), store,
      std::move(fn));
  if (!l) return std::unexpected(l.error());
  return ServiceListenerPtr(std::move(*l));
}

void RegisterECSListener() {
  static std::once_flag once;
  std::call_once(once, [] {
    Register("ecs", []() -> std::expected<ServiceListenerPtr, util::Error> {
      return NewECSFargateListener(wm::GetGlobalStore());
    });
  });
}

}  // namespace kelvane::listeners
