// The workload collector "docker": every running container of the local
// Docker engine in one batch at start, then each start, rename and death
// from the engine's event stream (source "docker"). After the stream was
// opened again following a break (an engine restart), it lists again: what
// the listing lacks is unset, what is new is set.
//
//   workloadmeta::collectors::docker::Register();   // at process start, before the store is made
#pragma once

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/docker/docker.h"
#include "pkg/workloadmeta/store.h"

namespace kelvane::workloadmeta::collectors::docker {

inline constexpr std::string_view kCollectorName = "docker";
inline constexpr std::string_view kComponentName = "workloadmeta-docker";

// Where the collector gets its client (tests give their own).
using ClientGetter = std::function<std::expected<kelvane::docker::DockerUtil*, util::Error>()>;

class Collector final : public workloadmeta::Collector {
 public:
  explicit Collector(ClientGetter getter = nullptr, bool needFeature = true);
  ~Collector() override;
  util::Error Start(const util::Context& ctx, Store& store) override;
  util::Error Pull(const util::Context&) override { return {}; }
  void Stop() override;

  // The mapping of one event (exposed for tests).
  std::expected<CollectorEvent, util::Error> buildCollectorEvent(const util::Context& ctx,
                                                                 const kelvane::docker::ContainerEvent& ev);

 private:
  util::Error generateEventsFromContainerList(const util::Context& ctx, bool resync);
  util::Error handleEvent(const util::Context& ctx, const kelvane::docker::ContainerEvent& ev);
  void stream(util::Context ctx);

  ClientGetter getter_;
  bool needFeature_;
  Store* store_ = nullptr;
  kelvane::docker::DockerUtil* du_ = nullptr;
  kelvane::docker::EventSubscription sub_;
  std::set<std::string> known_;  // containers set and not unset since (stream task only)
  util::CancelFunc cancel_ = [] {};
  std::thread thread_;
};

ContainerImage extractImage(const util::Context& ctx, const kelvane::docker::ContainerJSON& co,
                            const std::function<std::expected<std::string, util::Error>(
                                const util::Context&, const kelvane::docker::ContainerJSON&)>& resolve);
StringMap extractEnvVars(const std::vector<std::string>& env);
std::vector<ContainerPort> extractPort(std::string_view key);
std::vector<ContainerPort> extractPorts(const kelvane::docker::ContainerJSON& co);

// Enters the factory in the store's catalog.
void Register();

}  // namespace kelvane::workloadmeta::collectors::docker
