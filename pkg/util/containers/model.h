// The listed-container model, its metric records and the container
// provider interface with its process-wide slot.
//
//   containers::Register(std::make_shared<MyProvider>());   // once, at process start
//   auto& p = containers::ContainerImpl();
//   if (util::Error e = p.Prefetch()) ...;
//   auto m = p.GetContainerMetrics(id);                     // from the snapshot
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/util/clock.h"
#include "pkg/util/error.h"

namespace kelvane::containers {

// CPU times in hundredths of a second.
struct ContainerCPUStats {
  util::Time Timestsamp{};
  double System = 0;
  double User = 0;
  double UsageTotal = 0;
  uint64_t SystemUsage = 0;
  double Shares = 0;
  uint64_t NrThrottled = 0;
  double ThrottledTime = 0;
  uint64_t ThreadCount = 0;
};

struct ContainerMemStats {
  uint64_t Cache = 0, Swap = 0;
  bool SwapPresent = false;
  uint64_t RSS = 0, RSSHuge = 0, MappedFile = 0, Pgpgin = 0, Pgpgout = 0, Pgfault = 0, Pgmajfault = 0;
  uint64_t InactiveAnon = 0, ActiveAnon = 0, InactiveFile = 0, ActiveFile = 0, Unevictable = 0;
  uint64_t HierarchicalMemoryLimit = 0, HierarchicalMemSWLimit = 0;
  uint64_t TotalCache = 0, TotalRSS = 0, TotalRSSHuge = 0, TotalMappedFile = 0, TotalPgpgIn = 0, TotalPgpgOut = 0;
  uint64_t TotalPgFault = 0, TotalPgMajFault = 0, TotalInactiveAnon = 0, TotalActiveAnon = 0;
  uint64_t TotalInactiveFile = 0, TotalActiveFile = 0, TotalUnevictable = 0;
  uint64_t MemUsageInBytes = 0, SoftMemLimit = 0, KernMemUsage = 0, MemFailCnt = 0;
  uint64_t PrivateWorkingSet = 0, CommitBytes = 0, CommitPeakBytes = 0;
};

struct ContainerIOStats {
  uint64_t ReadBytes = 0, WriteBytes = 0;
  std::map<std::string, uint64_t> DeviceReadBytes, DeviceWriteBytes;
  uint64_t ReadOperations = 0, WriteOperations = 0;
  std::map<std::string, uint64_t> DeviceReadOperations, DeviceWriteOperations;
  uint64_t OpenFiles = 0;
  // The descriptors of at least one of the container's processes were
  // counted (another process's need the right to inspect it).
  bool OpenFilesCounted = false;
};

struct ContainerMetrics {
  std::shared_ptr<const ContainerCPUStats> CPU;
  std::shared_ptr<const ContainerMemStats> Memory;
  std::shared_ptr<const ContainerIOStats> IO;
};

struct ContainerLimits {
  double CPULimit = 0;  // percent; the provider says of what
  uint64_t MemLimit = 0;
  uint64_t ThreadLimit = 0;
};

struct InterfaceNetStats {
  std::string NetworkName;
  uint64_t BytesSent = 0, BytesRcvd = 0, PacketsSent = 0, PacketsRcvd = 0;
};

struct ContainerNetStats {
  std::vector<std::shared_ptr<InterfaceNetStats>> Interfaces;
  // Sums over every interface (wrapping), with an empty name.
  InterfaceNetStats SumInterfaces() const;
};

struct NetworkAddress {
  std::string IP;
  int Port = 0;
  std::string Protocol;
};

struct NetworkDestination {
  std::string Interface;
  uint64_t Subnet = 0;
  uint64_t Mask = 0;
};

// One mount of a container, as the Docker engine reports it.
struct MountPoint {
  std::string Type, Name, Source, Destination, Driver, Mode;
  bool RW = false;
  std::string Propagation;
};

struct Container : ContainerMetrics {
  std::string Type, ID, EntityID, Name, Image, ImageID;
  int64_t Created = 0;
  std::string State, Health;
  std::vector<int32_t> Pids;
  bool Excluded = false;
  std::vector<NetworkAddress> AddressList;
  std::vector<MountPoint> Mounts;
  int64_t StartedAt = 0;
  ContainerLimits Limits;
  ContainerNetStats Network;

  void SetMetrics(const ContainerMetrics* m) {
    if (m) static_cast<ContainerMetrics&>(*this) = *m;
  }
  void SetLimits(const ContainerLimits* l) {
    if (l) Limits = *l;
  }
};

// A container provider: figures the runtime does not list, from one
// snapshot per Prefetch, and a few host facts.
class ContainerImplementation {
 public:
  virtual ~ContainerImplementation() = default;
  virtual bool ContainerExists(const std::string& id) = 0;
  virtual std::expected<std::string, util::Error> ContainerIDForPID(int pid) = 0;
  virtual std::expected<std::vector<NetworkDestination>, util::Error> DetectNetworkDestinations(int pid) = 0;
  virtual std::expected<std::string, util::Error> GetAgentCID() = 0;
  virtual std::expected<std::shared_ptr<const ContainerLimits>, util::Error> GetContainerLimits(
      const std::string& id) = 0;
  virtual std::expected<std::shared_ptr<const ContainerMetrics>, util::Error> GetContainerMetrics(
      const std::string& id) = 0;
  virtual std::expected<int64_t, util::Error> GetContainerStartTime(const std::string& id) = 0;
  // An absent address (empty optional) when the gateway is not an address.
  virtual std::expected<std::optional<std::string>, util::Error> GetDefaultGateway() = 0;
  virtual std::expected<std::vector<std::string>, util::Error> GetDefaultHostIPs() = 0;
  virtual std::expected<ContainerNetStats, util::Error> GetNetworkMetrics(
      const std::string& id, const std::map<std::string, std::string>& networks) = 0;
  virtual std::expected<int, util::Error> GetNumFileDescriptors(int pid) = 0;
  virtual std::expected<std::vector<int32_t>, util::Error> GetPIDs(const std::string& id) = 0;
  virtual util::Error Prefetch() = 0;
  // A snapshot of the given containers, from an engine listing the caller
  // has just made; a provider that cannot take it lists again.
  virtual util::Error PrefetchListed(const std::vector<std::string>& ids) {
    (void)ids;
    return Prefetch();
  }
};

// The process-wide slot: the first provider registered stays.
void Register(std::shared_ptr<ContainerImplementation> impl);
// Stops the process with "Trying to get nil ContainerInterface" when empty.
ContainerImplementation& ContainerImpl();
bool HasContainerImpl();

// Splits "runtime://id"; two empty texts without "://".
std::pair<std::string, std::string> SplitEntityName(std::string_view name);

}  // namespace kelvane::containers
