// The ECS Fargate listener ("ecs"): one service per running container of
// the Fargate task the agent runs in, as the workload store learns them
// from the task metadata ("ecs_fargate" tasks). The task has no service of
// its own; its containers are its children: a task set again withdraws the
// container services it no longer yields, the task's unset withdraws them all.
//
//   auto l = listeners::NewECSFargateListener(workloadmeta::GetGlobalStore());
//   (*l)->Listen(&newServices, &delServices);
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/autodiscovery/listeners/container.h"
#include "pkg/autodiscovery/listeners/workloadmeta_listener.h"
#include "pkg/workloadmeta/store.h"

namespace kelvane::listeners {

// The container services of one set event of `task` ("container://<id>"),
// in the task's order.
std::vector<IdentifiedService> processFargateTask(const workloadmeta::ECSTask& task, workloadmeta::Store& store,
                                                  const ContainerFilters& filters, int64_t creationTime);

std::expected<ServiceListenerPtr, util::Error> NewECSFargateListener(workloadmeta::Store& store);

// Registers "ecs" over the process-wide store; idempotent.
void RegisterECSListener();

}  // namespace kelvane::listeners
