// Which metrics collector gives the statistics of a container of a given
// runtime: collectors register at start-up with a priority and the
// runtimes they serve; the provider starts them lazily (a retry pass at
// most every 2 s) and keeps, per runtime, the working one with the lowest
// priority number.
//
//   provider::GetProvider().RegisterCollector({"docker", 1, {"docker"}, factory});
//   if (auto* c = provider::GetProvider().GetCollector("docker")) c->GetContainerStats(id, 5s);
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/util/clock.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::containers::provider {

using Opt = std::optional<double>;

// Times in nanoseconds, sizes in bytes.
struct ContainerCPUStats {
  Opt Total, System, User, Limit, Shares, ElapsedPeriods, ThrottledPeriods, ThrottledTime;
};
struct ContainerMemStats {
  Opt UsageTotal, KernelMemory, Limit, Softlimit, RSS, Cache, Swap, OOMEvents, PrivateWorkingSet, CommitBytes,
      CommitPeakBytes;
};
struct DeviceIOStats {
  Opt ReadBytes, WriteBytes, ReadOperations, WriteOperations;
};
struct ContainerIOStats {
  Opt ReadBytes, WriteBytes, ReadOperations, WriteOperations, OpenFiles;
  std::map<std::string, DeviceIOStats> Devices;
};
struct ContainerPIDStats {
  std::vector<int> PIDs;
  Opt ThreadCount, ThreadLimit;
};
struct ContainerStats {
  util::Time Timestamp{};
  std::optional<ContainerCPUStats> CPU;
  std::optional<ContainerMemStats> Memory;
  std::optional<ContainerIOStats> IO;
  std::optional<ContainerPIDStats> PID;
};
struct InterfaceNetStats {
  Opt BytesSent, BytesRcvd, PacketsSent, PacketsRcvd;
};
struct ContainerNetworkStats {
  Opt BytesSent, BytesRcvd, PacketsSent, PacketsRcvd;
  std::map<std::string, InterfaceNetStats> Interfaces;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // No statistics and no error: the collector has no network figures.
  virtual std::expected<std::optional<ContainerNetworkStats>, util::Error> GetContainerNetworkStats(
      const std::string& containerID, util::Duration cacheValidity,
      const std::map<std::string, std::string>& networks) = 0;
  virtual std::expected<std::optional<ContainerStats>, util::Error> GetContainerStats(const std::string& containerID,
                                                                                      util::Duration cacheValidity) = 0;
  virtual std::string ID() const = 0;
};

struct CollectorMetadata {
  std::string ID;
  int Priority = 0;
  std::vector<std::string> Runtimes;
  std::function<std::expected<std::shared_ptr<Collector>, util::Error>()> Factory;
};

// The will-retry and permanent errors of the catalog.
const util::Error& ErrNothingYet();
const util::Error& ErrPermaFail();
// A client's retry error as one of the two; any other error unchanged.
util::Error ConvertRetrierErr(const util::Error& err);

class Provider {
 public:
  explicit Provider(util::Clock* clock = nullptr) : clock_(clock ? clock : &util::RealClock()) {}
  std::shared_ptr<Collector> GetCollector(const std::string& runtime);
  void RegisterCollector(CollectorMetadata md);

 private:
  struct Ref {
    std::string id;
    int priority = 0;
    std::shared_ptr<Collector> collector;
  };
  void retryCollectors(util::Duration minInterval);

  util::Clock* clock_;
  util::Mutex collectorsLock_ ACQUIRED_BEFORE(effectiveLock_);
  std::map<std::string, CollectorMetadata> collectors_ GUARDED_BY(collectorsLock_);
  util::Time lastRetryTimestamp_ GUARDED_BY(collectorsLock_){};
  util::SharedMutex effectiveLock_;
  std::map<std::string, Ref> effectiveCollectors_ GUARDED_BY(effectiveLock_);
  std::atomic<uint32_t> remainingCandidates_{0};
};

Provider& GetProvider();

}  // namespace kelvane::containers::provider
