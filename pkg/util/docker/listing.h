// The Docker engine's containers as the agent's container records, with
// the figures of the process-wide container provider for running ones.
//
//   auto list = docker::ListContainers(*du, ctx, {.IncludeExited = false, .FlagExcluded = false});
//   docker::UpdateContainerMetrics(*list);
#pragma once

#include <expected>
#include <functional>
#include <string_view>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/util/containers/model.h"
#include "pkg/util/docker/docker.h"

namespace kelvane::docker {

struct ContainerListConfig {
  bool IncludeExited = false;
  bool FlagExcluded = false;
};

std::expected<std::vector<std::shared_ptr<containers::Container>>, util::Error> ListContainers(
    DockerUtil& du, const util::Context& ctx, const ContainerListConfig& cfg);
util::Error UpdateContainerMetrics(const std::vector<std::shared_ptr<containers::Container>>& list);

// The engine's log options of one container.
struct ContainerLogsOptions {
  bool ShowStdout = true, ShowStderr = true, Timestamps = false, Follow = false, Details = false;
  std::string Since, Until, Tail;
};
// The engine's log stream (its multiplexed frames as they come), under the
// caller's context and no deadline of its own; ends when onData says so.
util::Error ContainerLogs(DockerUtil& du, const util::Context& ctx, const std::string& id,
                          const ContainerLogsOptions& opts, const std::function<bool(std::string_view)>& onData);

// "unhealthy", the word of "(health: <word>)", or "".
std::string parseContainerHealth(std::string_view status);
// Kubernetes' infrastructure container, by its labels.
bool IsPauseContainer(const StringMap& labels);

}  // namespace kelvane::docker
