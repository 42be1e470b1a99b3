// Clients of the ECS metadata services and the process-wide instances the
// agent reaches them through: v1 (the ECS container agent's introspection
// API, found by probing), v2 (the task metadata endpoint version 2) and v3
// (the URI in "ECS_CONTAINER_METADATA_URI").
//
//   auto c = ecs::metadata::V2();                  // will-retry error until the endpoint answered once
//   if (c) auto task = (*c)->GetTask(ctx);
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::ecs {

namespace v1 {
struct Commands {
  std::vector<std::string> AvailableCommands;
};
struct Instance {
  std::string Cluster;
};
struct Container {
  std::string DockerID, DockerName, Name;
};
struct Task {
  std::string Arn, DesiredStatus, KnownStatus, Family, Version;
  std::vector<Container> Containers;
};

class Client {
 public:
  explicit Client(std::string agent_url) : agentURL_(std::move(agent_url)) {}
  [[nodiscard]] std::expected<Instance, util::Error> GetInstance(const util::Context& ctx) const;
  [[nodiscard]] std::expected<std::vector<Task>, util::Error> GetTasks(const util::Context& ctx) const;
  const std::string& URL() const { return agentURL_; }

 private:
  std::string agentURL_;
};
}  // namespace v1

namespace v2 {
struct Network {
  std::string NetworkMode;
  std::vector<std::string> IPv4Addresses;
};
struct Port {
  uint16_t ContainerPort = 0;
  std::string Protocol;
  uint16_t HostPort = 0;
};
struct Container {
  std::string Name;
  std::map<std::string, uint64_t> Limits;
  std::string ImageID, StartedAt, DockerName, Type, Image;
  std::map<std::string, std::string> Labels;
  std::string KnownStatus, DesiredStatus, DockerID, CreatedAt;
  std::optional<std::vector<Network>> Networks;  // none: the key was absent or null
  std::vector<Port> Ports;
};
struct Task {
  std::string ClusterName;
  std::vector<Container> Containers;
  std::string KnownStatus, TaskARN, Family, Version;
  std::map<std::string, double> Limits;
  std::string DesiredStatus, AvailabilityZone;
  std::map<std::string, std::string> ContainerInstanceTags, TaskTags;
};
struct OPStat {
  int64_t Major = 0, Minor = 0;
  std::string Kind;
  uint64_t Value = 0;
};
struct NetStats {
  uint64_t RxBytes = 0, RxPackets = 0, TxBytes = 0, TxPackets = 0;
};
struct ContainerStats {
  struct {
    struct {
      uint64_t Total = 0, Usermode = 0, Kernelmode = 0;
    } Usage;
    uint64_t System = 0;
  } CPU;
  struct {
    struct {
      uint64_t RSS = 0, Cache = 0, PgFault = 0;
    } Details;
    uint64_t Limit = 0, MaxUsage = 0, Usage = 0;
  } Memory;
  struct {
    std::vector<OPStat> BytesPerDeviceAndKind, OPPerDeviceAndKind;
    uint64_t ReadBytes = 0, WriteBytes = 0;
  } IO;
  std::map<std::string, NetStats> Networks;
};

class Client {
 public:
  explicit Client(std::string agent_url) : agentURL_(std::move(agent_url)) {}
  [[nodiscard]] std::expected<Task, util::Error> GetTask(const util::Context& ctx) const;
  [[nodiscard]] std::expected<Task, util::Error> GetTaskWithTags(const util::Context& ctx) const;
  [[nodiscard]] std::expected<Task, util::Error> getTaskMetadataAtPath(const util::Context& ctx,
                                                                      const std::string& path) const;
  [[nodiscard]] std::expected<ContainerStats, util::Error> GetContainerStats(const util::Context& ctx,
                                                                            const std::string& id) const;
  // One "/stats" answer: every container of the task (null values left out).
  [[nodiscard]] std::expected<std::map<std::string, ContainerStats>, util::Error> GetTaskContainerStats(
      const util::Context& ctx) const;
  const std::string& URL() const { return agentURL_; }

 private:
  std::string agentURL_;
};
// The fixed endpoint, or `test_endpoints.ecs_task_v2`.
std::string DefaultURL();
// A task document as the endpoint answers it.
std::expected<Task, util::Error> DecodeTaskJSON(std::string_view body);
}  // namespace v2

namespace v3 {
using Container = v2::Container;
using Task = v2::Task;  // AvailabilityZone stays empty
class Client {
 public:
  explicit Client(std::string agent_url) : agentURL_(std::move(agent_url)) {}
  [[nodiscard]] std::expected<Container, util::Error> GetContainer(const util::Context& ctx) const;
  [[nodiscard]] std::expected<Task, util::Error> getTaskMetadataAtPath(const util::Context& ctx,
                                                                      const std::string& path) const;

 private:
  std::string agentURL_;
};
}  // namespace v3

namespace metadata {
// The prefix and path joined and cleaned, in place of the base URL's path.
[[nodiscard]] std::expected<std::string, util::Error> makeURL(const std::string& base, const std::string& prefix,
                                                             const std::string& path);
// The candidates of the ECS agent's URL, in the order they are tried.
std::vector<std::string> agentV1Candidates();
// The URLs of the ECS agent's container (its networks' addresses, then its
// host name, port 51678), from the Docker utility; installed at process
// start by the container runtimes. Unset: "Docker feature not activated".
using AgentContainerURLsFunc = std::function<std::expected<std::vector<std::string>, util::Error>()>;
void SetAgentContainerURLsSource(AgentContainerURLsFunc f);
[[nodiscard]] std::expected<std::string, util::Error> detectAgentV1URL();

[[nodiscard]] std::expected<std::shared_ptr<const v1::Client>, util::Error> V1();
[[nodiscard]] std::expected<std::shared_ptr<const v2::Client>, util::Error> V2();
[[nodiscard]] std::expected<std::shared_ptr<const v3::Client>, util::Error> V3FromCurrentTask();
}  // namespace metadata

}  // namespace kelvane::ecs
