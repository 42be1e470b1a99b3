// The agent's one client of the local Docker engine: a process-wide
// singleton connected lazily behind a retrier ("dockerutil", back-off from
// 1 s to 5 min), with the engine queries the container code needs, the
// inspection cache and the container event stream.
//
//   auto du = docker::GetDockerUtil();                      // will-retry error until the engine answers
//   if (!du) return du.error();
//   auto list = (*du)->RawContainerList(ctx, {});            // running containers
//   auto c = (*du)->Inspect(ctx, id, false);                 // cached 10 s
//   auto sub = (*du)->SubscribeToContainerEvents("workloadmeta-docker", filter);
//   while (auto ev = sub->events->Recv()) { ... }
//   (*du)->UnsubscribeFromContainerEvents("workloadmeta-docker");
#pragma once

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/containers/filter.h"
#include "pkg/util/containers/topology.h"
#include "pkg/util/context.h"
#include "pkg/util/docker/engine.h"
#include "pkg/util/docker/storage.h"
#include "pkg/util/docker/swarm.h"
#include "pkg/util/docker/types.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"
#include "pkg/util/retry/retry.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::docker {

// One container event of the engine.
struct ContainerEvent {
  std::string ContainerID;
  std::string ContainerName;
  std::string ImageName;
  std::string Action;
  util::Time Timestamp{};
  StringMap Attributes;
  std::string ContainerEntityName() const {
    return ContainerID.empty() ? std::string() : "container_id://" + ContainerID;
  }
};
using ContainerEventPtr = std::shared_ptr<ContainerEvent>;

// Delivered on a live subscription after its stream was opened again
// following a break: events may have been missed, the reader re-lists.
inline constexpr std::string_view kActionResync = "kelvane-resync";

// One container network as seen from the host: the interface that carries
// it, the Docker network's name, or the container whose namespace it uses.
struct DockerNetwork {
  std::string iface, dockerName, routingContainerID;
};
using NetworkMappings = std::map<std::string, std::vector<DockerNetwork>>;

struct ContainerListOptions {
  bool All = false;  // stopped containers too
  int Limit = 0;     // at most this many (the newest first); 0: no bound
  std::vector<std::pair<std::string, std::string>> Filters;
};

// A live subscription's queues: the events (capacity 5) and the error
// queue (never written; closed, then the event queue, when the dispatch
// task ends).
struct EventSubscription {
  std::shared_ptr<util::Chan<ContainerEventPtr>> events;
  std::shared_ptr<util::Chan<util::Error>> errors;
};

struct Config {
  util::Duration CacheDuration = std::chrono::seconds(10);
  bool CollectNetwork = true;
  std::shared_ptr<const containers::Filter> filter;
};

class DockerUtil final : public containers::spec::ContainerUtil {
 public:
  DockerUtil();
  ~DockerUtil();
  DockerUtil(const DockerUtil&) = delete;
  DockerUtil& operator=(const DockerUtil&) = delete;

  // The connection attempt (the retrier's).
  util::Error init();
  retry::Retrier& Retrier() { return initRetry_; }

  std::expected<ContainerJSON, util::Error> Inspect(const util::Context& ctx, const std::string& id, bool withSize);
  std::expected<ContainerJSON, util::Error> InspectNoCache(const util::Context& ctx, const std::string& id,
                                                           bool withSize);
  std::expected<ContainerJSON, util::Error> InspectSelf(const util::Context& ctx);
  // The engine's whole inspect document of the agent's own container, as
  // it answered it (not cached).
  std::expected<std::string, util::Error> InspectSelfDocument(const util::Context& ctx);
  std::expected<std::vector<ContainerSummary>, util::Error> RawContainerList(const util::Context& ctx,
                                                                            const ContainerListOptions& opts);
  std::expected<std::map<std::string, StringMap>, util::Error> AllContainerLabels(const util::Context& ctx);
  // The engine's statistics document of one container (one sample).
  std::expected<std::string, util::Error> GetContainerStatsRaw(const util::Context& ctx, const std::string& id);
  std::expected<std::string, util::Error> GetHostname(const util::Context& ctx);
  std::expected<VersionInfo, util::Error> GetVersion(const util::Context& ctx);
  std::expected<std::string, util::Error> ResolveImageName(const util::Context& ctx, const std::string& image);
  std::expected<std::string, util::Error> ResolveImageNameFromContainer(const util::Context& ctx,
                                                                        const ContainerJSON& co);

  // A live subscription under a unique name; "already subscribed".
  std::expected<EventSubscription, util::Error> SubscribeToContainerEvents(
      const std::string& name, std::shared_ptr<const containers::Filter> filter);
  // "not subscribed"; does not wait for the dispatch task, which ends within
  // a second and closes the subscription's queues.
  util::Error UnsubscribeFromContainerEvents(const std::string& name);
  // Every container event from `since` to now, and the newest time among them.
  struct LatestEvents {
    std::vector<ContainerEventPtr> events;
    util::Time latest{};
    util::Error err;
  };
  LatestEvents LatestContainerEvents(const util::Context& ctx, util::Time since,
                                     std::shared_ptr<const containers::Filter> filter);

  // One engine message into an event (none for other types or excluded containers).
  std::expected<ContainerEventPtr, util::Error> processContainerEvent(const util::Context& ctx,
                                                                      const EventMessage& msg,
                                                                      const containers::Filter* filter);

  util::Duration QueryTimeout() const { return queryTimeout_; }

  // The storage driver's space figures ("unable to get Docker info: %s").
  std::expected<std::vector<StorageStats>, util::Error> GetStorageStats(const util::Context& ctx);
  // The swarm's services with their tasks, under one query time-out.
  std::expected<std::vector<std::shared_ptr<SwarmService>>, util::Error> ListSwarmServices();

  // Every container, exited and excluded ones too, as topology records
  // (runtime "docker", the engine's mount points as mounts).
  std::expected<std::vector<containers::spec::Container>, util::Error> GetContainers(
      const util::Context& ctx) override;

  // The listing's per-container networks, under their lock.
  template <class F>
  auto WithNetworkMappings(F&& f) {
    util::MutexLock lock(netMu_);
    return f(networkMappings_, lastInvalidate_);
  }
  // Forgets the image names whose reference no listed container uses.
  void CleanupImageNames(const std::set<std::string>& listedImages);
  std::shared_ptr<Engine> engine() const { return cli_; }
  // Tests: a client over `engine` without the retrier.
  static std::unique_ptr<DockerUtil> ForTest(std::shared_ptr<Engine> engine, util::Duration queryTimeout);
  // Dispatch tasks that have not ended yet.
  size_t LiveDispatchTasks() const { return liveDispatch_->load(); }

 private:
  struct Subscriber;
  void dispatchEvents(std::shared_ptr<Subscriber> sub);
  std::expected<EngineResponse, util::Error> query(const util::Context& ctx, std::string_view path);
  std::expected<std::string, util::Error> inspectDocument(const util::Context& ctx, const std::string& id,
                                                          bool withSize);

  retry::Retrier initRetry_;
  std::shared_ptr<Engine> cli_;
  util::Duration queryTimeout_ = std::chrono::seconds(5);
  Config cfg_;

  util::Mutex imageMu_;
  std::map<std::string, std::string> imageNameBySha_ GUARDED_BY(imageMu_);

  util::Mutex netMu_;
  NetworkMappings networkMappings_ GUARDED_BY(netMu_);
  util::Time lastInvalidate_ GUARDED_BY(netMu_) = util::Now();

  util::Mutex subMu_;
  std::map<std::string, std::shared_ptr<Subscriber>> subscribers_ GUARDED_BY(subMu_);
  // Unsubscribed, their tasks not joined yet.
  std::vector<std::shared_ptr<Subscriber>> retired_ GUARDED_BY(subMu_);
  void reapEndedLocked() REQUIRES(subMu_);
  std::shared_ptr<std::atomic<size_t>> liveDispatch_ = std::make_shared<std::atomic<size_t>>(0);
};

// The singleton and its retrier's error while it is not connected.
std::expected<DockerUtil*, util::Error> GetDockerUtil();
// The singleton's connection retrier (when to try again while it is not connected).
retry::Retrier& GetDockerUtilRetrier();

// "dockerutil.containers.<id>.withsize.<bool>"
std::string GetInspectCacheKey(const std::string& id, bool withSize);

// "%d.%09d" of a point in time, as the engine reads since/until.
std::string FormatEventTime(util::Time t);

// The engine's system information (a one-second query).
std::expected<SystemInfo, util::Error> Info(const util::Context& ctx);

// The system information of `engine`: one attempt per bound in `attempts`,
// the next one only when the last got no answer in time (a refusal or a
// bad body is final). The engine gathers its whole state for /info, which
// takes seconds on a busy host.
std::expected<SystemInfo, util::Error> EngineInfo(Engine& engine, const util::Context& ctx,
                                                  std::span<const util::Duration> attempts);

// `Name` of the engine's system information: what the host-name provider
// "docker" answers once the agent installs it (SetHostnameImpl, hostname.h).
[[nodiscard]] std::expected<std::string, util::Error> EngineHostname(const util::Context& ctx);

// The self-diagnosis "Docker availability".
util::Error Diagnose();

// The host metadata source "docker": "docker_version" and "docker_swarm".
std::expected<std::map<std::string, std::string>, util::Error> GetMetadata();
// The host tag "docker_swarm_node_role:<manager|worker>" in an active swarm.
std::expected<std::vector<std::string>, util::Error> GetTags(const util::Context& ctx);

}  // namespace kelvane::docker
