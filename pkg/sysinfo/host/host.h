// The host record: name, operating system ("linux"), architecture,
// os-release's PRETTY_NAME, ID and VERSION_ID, kernel, boot time, uptime,
// the number of processes and the host ID. Where the agent runs in a
// container the host's files are read in the host's tree mounted there,
// never the agent's own (`RootsFor`). A fact that cannot be read is left
// out of the record and the others stay. The operating system's row and
// the boot time are read once per tree and process folder and kept for the
// life of the process.
//
//   const host::Roots roots = host::RootsFor("/host/proc");   // {"/host/proc", "/host"}
//   host::InfoStat info = host::Info(roots);                 // info.HasPlatform, info.Platform
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "pkg/util/error.h"
#include "platform/procfs/procfs.h"
#include "platform/sysinfo/sysinfo.h"

namespace kelvane::sysinfo::host {

struct InfoStat {
  std::string Hostname;
  uint64_t Uptime = 0, BootTime = 0, Procs = 0;
  std::string OS, CPUArch, Platform, PlatformFamily, PlatformVersion, KernelVersion, VirtualizationSystem,
      VirtualizationRole, HostID;
  // The facts that were read; one that was not keeps its zero value.
  bool HasPlatform = false;  // Platform, PlatformFamily, PlatformVersion
  bool HasBootTime = false;  // BootTime, Uptime
  bool HasProcs = false;
  bool HasHostID = false;
};

// Where the record is read from: `proc` and `tree` of the host's roots.
using Roots = platform::sysinfo::Roots;
using platform::sysinfo::RootsFor;

// "amd64" for "x86_64", "arm64" for "aarch64", "386" for i?86, else the machine text.
std::string Arch(const std::string& machine);

// The host ID: etc/machine-id of `roots.tree` (its links resolved inside
// the tree), 32 hexadecimal digits given as 8-4-4-4-12 in lower case. An
// error when the file cannot be read or does not hold such an ID. The one
// reader of the ID: the host record's "hostid" and the payloads' "uuid".
[[nodiscard]] std::expected<std::string, util::Error> HostID(const Roots& roots);

// Every fact that could be read under `roots`. No os-release in the tree is
// warned about once per tree.
InfoStat Info(const Roots& roots);

// The operating system's row: os-release's names.
struct OSInfo {
  std::string PrettyName, Name, ID, IDLike, VersionID;
};

// The first successful read for `roots.tree` is kept for the life of the
// process; a failed read answers its error and is tried again next time.
[[nodiscard]] std::expected<OSInfo, util::Error> GetOSInfo(const Roots& roots);
// The boot time in Unix seconds ("btime" of stat), the first successful
// read for `roots.proc` kept for the life of the process.
[[nodiscard]] std::expected<uint64_t, util::Error> BootTime(const Roots& roots);
// Seconds since the kept boot time, computed afresh on each call.
[[nodiscard]] std::expected<uint64_t, util::Error> Uptime(const Roots& roots);
struct Platform {
  std::string platform, family, version;
};
// os-release's PRETTY_NAME trimmed, its ID, its VERSION_ID.
[[nodiscard]] std::expected<Platform, util::Error> PlatformInformation(const Roots& roots);
// Tests: forgets the kept rows, boot times and warnings.
void ResetForTest();

}  // namespace kelvane::sysinfo::host
