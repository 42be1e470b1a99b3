// The swarm's services with their tasks and task counts, read from the
// engine's node, service and task lists. Engine sub-documents (versions,
// definitions, endpoints, statuses) are kept as the engine wrote them.
//
//   auto services = du->ListSwarmServices();          // "could not get docker swarm services: ..."
//   for (const auto& s : *services) log::Infof("%s %d/%d", s->Name, s->RunningTasks, s->DesiredTasks);
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/clock.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::docker {

// One task of a service. `DesiredState` holds the task's current state
// (its status's state, such as "running").
struct SwarmTask {
  std::string ID, Name, ContainerImage;
  std::string ContainerSpec;    // JSON; "" when the task has none
  std::string ContainerStatus;  // JSON; "" when the task has none
  std::string DesiredState;
};

struct SwarmService {
  std::string ID, Name, ContainerImage;
  std::map<std::string, std::string> Labels;
  std::string Version;  // JSON
  util::Time CreatedAt{}, UpdatedAt{};
  std::string Spec;          // JSON
  std::string PreviousSpec;  // JSON; "" when none
  std::string Endpoint;      // JSON
  std::string UpdateStatus;  // JSON; "" when none
  std::vector<std::shared_ptr<SwarmTask>> TaskContainers;
  uint64_t DesiredTasks = 0, RunningTasks = 0;
};

// The field names as keys; Labels, Version, CreatedAt, UpdatedAt, Spec,
// PreviousSpec, Endpoint, UpdateStatus (and a task's ContainerSpec,
// ContainerStatus, DesiredState) left out when empty or absent.
std::string ToJSON(const SwarmService& s);

// What the listing reads of the engine's records.
struct EngineSwarmNode {
  std::string ID, State;
};
struct EngineSwarmService {
  std::string ID, Name, Image;
  std::map<std::string, std::string> Labels;
  std::optional<uint64_t> Replicas;  // replicated mode
  bool Global = false;               // global mode
  util::Time CreatedAt{}, UpdatedAt{};
  std::string Version, Spec, PreviousSpec, Endpoint, UpdateStatus;
};
struct EngineSwarmTask {
  std::string ID, Name, ServiceID, NodeID, Image;
  std::string State;         // Status.State
  std::string DesiredState;  // the engine's desired state
  std::string ContainerSpec, ContainerStatus;
};

std::expected<std::vector<EngineSwarmNode>, util::Error> DecodeSwarmNodes(std::string_view doc);
std::expected<std::vector<EngineSwarmService>, util::Error> DecodeSwarmServices(std::string_view doc);
std::expected<std::vector<EngineSwarmTask>, util::Error> DecodeSwarmTasks(std::string_view doc);

// The three engine calls of the listing, so that a substitute can serve it.
class SwarmServiceAPIClient {
 public:
  virtual ~SwarmServiceAPIClient() = default;
  virtual std::expected<std::vector<EngineSwarmNode>, util::Error> NodeList(const util::Context& ctx) = 0;
  virtual std::expected<std::vector<EngineSwarmService>, util::Error> ServiceList(const util::Context& ctx) = 0;
  // The tasks of one service.
  virtual std::expected<std::vector<EngineSwarmTask>, util::Error> TaskList(const util::Context& ctx,
                                                                            const std::string& serviceID) = 0;
};

std::expected<std::vector<std::shared_ptr<SwarmService>>, util::Error> dockerSwarmServices(
    const util::Context& ctx, SwarmServiceAPIClient& client);

}  // namespace kelvane::docker
