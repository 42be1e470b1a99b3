// Facts about the host in place of the Windows memory, performance,
// disk, version and IP helper calls, read from Linux sources: /proc
// (meminfo, loadavg, sys/fs/file-nr, net/route, net/dev), /sys/class/net,
// etc/os-release, statvfs and uname, each under the host's roots the
// caller hands over (the configured ones in the programs, fixture trees in
// tests).
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::platform::sysinfo {

// The folder an environment variable names (HOST_PROC, HOST_SYS: the
// host's folders where the agent runs in a container, mounted under
// /host), or `fallback` when it is unset or empty.
std::string HostFolder(const char* env, const char* fallback);

// Where the host's files are read: its process folder, its sysfs, its
// cgroup hierarchy and the file tree that holds its etc (os-release,
// machine-id, the time servers' files). Every reader of the host's facts
// takes this one type, and has no roots of its own: the programs make
// theirs from their settings in one place (`config::ContainerRoots`) and
// hand them to every reader, so that all of a host's facts come from one
// tree. Tests name their fixture folders.
//
//   Roots r = RootsFor("/host/proc");   // {.proc = "/host/proc", .tree = "/host"}
//   r.Etc();                            // "/host/etc"
struct Roots {
  std::string proc;
  std::string sys;
  std::string cgroup;
  // Read with its links resolved inside it (ReadInTree): "/" for this
  // machine's own, the host's tree where the agent runs in a container.
  std::string tree = "/";
  // The tree's etc folder ("/etc" for "/").
  std::string Etc() const;
  auto operator<=>(const Roots&) const = default;
};

// The roots for the host's process folder `procRoot`: this machine's own
// tree for "/proc" (or nothing), else the tree that holds that folder
// ("/host" for "/host/proc"), whether the host's files are mounted in it or
// not; sysfs and the cgroup hierarchy this machine's ("/sys",
// "/sys/fs/cgroup").
Roots RootsFor(std::string procRoot);

// The memory status of the host, in bytes. Physical memory is MemTotal
// and MemAvailable; the paging file is physical memory plus swap.
struct MemoryStatus {
  uint32_t MemoryLoad = 0;  // whole-number percentage of physical memory in use
  uint64_t TotalPhys = 0;
  uint64_t AvailPhys = 0;
  uint64_t TotalPageFile = 0;
  uint64_t AvailPageFile = 0;
  uint64_t TotalVirtual = 0;
  uint64_t AvailVirtual = 0;
};
[[nodiscard]] std::expected<MemoryStatus, util::Error> GetMemoryStatus(const Roots& roots);

// Commit and memory figures in pages of PageSize bytes, plus counts of
// open handles (files), processes and threads.
struct PerformanceInfo {
  uint64_t CommitTotal = 0;  // Committed_AS
  uint64_t CommitLimit = 0;  // CommitLimit
  uint64_t CommitPeak = 0;   // no peak is kept by the host: the current commit
  uint64_t PhysicalTotal = 0;
  uint64_t PhysicalAvailable = 0;
  uint64_t SystemCache = 0;  // Cached
  uint64_t KernelTotal = 0;  // Slab
  uint64_t KernelPaged = 0;  // SReclaimable
  uint64_t KernelNonpaged = 0;  // SUnreclaim
  uint64_t PageSize = 0;
  uint32_t HandleCount = 0;   // sys/fs/file-nr, first field
  uint32_t ProcessCount = 0;  // numeric folders of /proc
  uint32_t ThreadCount = 0;   // loadavg, total scheduling entities
};
// page_size 0 takes the system's page size.
[[nodiscard]] std::expected<PerformanceInfo, util::Error> GetPerformanceInfo(const Roots& roots,
                                                                             uint64_t page_size = 0);

// The commit charge against its limit, in bytes (Committed_AS and
// CommitLimit of meminfo): what GetPerformanceInfo reports without counting
// processes, handles and threads.
struct CommitCharge {
  uint64_t Total = 0;
  uint64_t Limit = 0;
};
[[nodiscard]] std::expected<CommitCharge, util::Error> GetCommitCharge(const Roots& roots);

// The swap space in bytes (SwapTotal and SwapFree of meminfo); both 0 on a
// host without swap.
struct SwapSpace {
  uint64_t Total = 0;
  uint64_t Free = 0;  // never over Total
};
[[nodiscard]] std::expected<SwapSpace, util::Error> GetSwapSpace(const Roots& roots);

// All three from one read of meminfo.
struct MemoryReading {
  std::expected<MemoryStatus, util::Error> status;
  std::expected<CommitCharge, util::Error> commit;
  std::expected<SwapSpace, util::Error> swap;
};
MemoryReading ReadMemory(const Roots& roots);

struct DiskSpace {
  uint64_t FreeBytesAvailable = 0;  // free to unprivileged users
  uint64_t TotalBytes = 0;
  uint64_t TotalFreeBytes = 0;
};
[[nodiscard]] std::expected<DiskSpace, util::Error> GetDiskFreeSpace(std::string_view path);

// Kernel version from a release text such as "6.1.0-18-amd64".
struct KernelVersion {
  uint32_t Major = 0, Minor = 0, Patch = 0;
  std::string Release;
};
[[nodiscard]] std::expected<KernelVersion, util::Error> ParseKernelRelease(std::string_view release);
[[nodiscard]] std::expected<KernelVersion, util::Error> GetKernelVersion();  // uname

// The fields of <etc>/os-release (quotes removed).
[[nodiscard]] std::expected<std::map<std::string, std::string>, util::Error> ReadOsRelease(const Roots& roots);

// One row of <proc>/net/route. Addresses are as the kernel prints them:
// the 32-bit value of the address bytes in network order, read on this
// host (the same value the Windows route rows hold).
struct Route {
  std::string Iface;
  uint32_t Destination = 0, Gateway = 0, Flags = 0, RefCnt = 0, Use = 0, Metric = 0, Mask = 0, Mtu = 0, Window = 0,
           Irtt = 0;
};
[[nodiscard]] std::expected<std::vector<Route>, util::Error> ReadIPv4Routes(const Roots& roots,
                                                                            size_t max_rows = 16777216);

// One network interface: counters of <proc>/net/dev and attributes of
// <sys>/class/net/<name> (a missing attribute reads as zero or empty,
// except ifindex).
struct Interface {
  std::string Name;
  uint32_t Index = 0;
  uint32_t Type = 0;  // ARPHRD_* of "type"
  uint32_t Mtu = 0;
  uint64_t SpeedMbps = 0;
  bool Up = false;        // flags bit IFF_UP
  bool OperUp = false;    // operstate "up" (or "unknown" on links without carrier state, such as loopback)
  std::vector<uint8_t> HardwareAddress;
  uint64_t RxBytes = 0, RxPackets = 0, RxErrors = 0, RxDrop = 0, RxMulticast = 0;
  uint64_t TxBytes = 0, TxPackets = 0, TxErrors = 0, TxDrop = 0;
};
[[nodiscard]] std::expected<std::vector<Interface>, util::Error> ReadInterfaces(const Roots& roots,
                                                                                size_t max_rows = 1048576);

// A failure to read a source: carries the errno of the failed call.
class SourceError : public util::ErrorNode {
 public:
  SourceError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  int code() const { return code_; }

 private:
  int code_;
  std::string text_;
};
constexpr int kInvalidData = 13;  // code of a source that cannot be parsed

}  // namespace kelvane::platform::sysinfo
