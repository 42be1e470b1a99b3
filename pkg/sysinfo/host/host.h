// The host record: name, operating system ("linux"), architecture,
// os-release's PRETTY_NAME, ID and VERSION_ID, kernel, boot time, uptime
// and the number of processes. The operating system's row and the boot
// time are read once and kept for the life of the process.
//
//   auto info = host::Info();   // info->Platform, or info.error()
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "platform/procfs/procfs.h"
#include "pkg/util/error.h"

namespace kelvane::sysinfo::host {

struct InfoStat {
  std::string Hostname;
  uint64_t Uptime = 0, BootTime = 0, Procs = 0;
  std::string OS, CPUArch, Platform, PlatformFamily, PlatformVersion, KernelVersion, VirtualizationSystem,
      VirtualizationRole, HostID;
};

// Where the record is read from.
struct Roots {
  std::string proc = "/proc";
  std::string etc = "/etc";
  std::string usrLib = "/usr/lib";  // os-release where etc has none
};

// "amd64" for "x86_64", "arm64" for "aarch64", "386" for i?86, else the machine text.
std::string Arch(const std::string& machine);

// The platform's error (no os-release to read) is answered; a boot time
// that cannot be read leaves it and the uptime 0.
[[nodiscard]] std::expected<InfoStat, util::Error> Info(const Roots& roots = {});

// The operating system's row: os-release's names and the boot instant.
struct OSInfo {
  std::string PrettyName, ID, IDLike, VersionID;
  int64_t BootTime = 0;  // Unix seconds
};

// The first successful read is kept for the life of the process; a failed
// read answers its error and keeps what was kept. `roots` matter to the
// first successful read only.
[[nodiscard]] std::expected<OSInfo, util::Error> GetOSInfo(const Roots& roots = {});
// Seconds since the kept boot instant, computed afresh on each call.
[[nodiscard]] std::expected<uint64_t, util::Error> Uptime(const Roots& roots = {});
// The boot time in Unix seconds, computed once (now minus the uptime).
[[nodiscard]] std::expected<uint64_t, util::Error> BootTime(const Roots& roots = {});
struct Platform {
  std::string platform, family, version;
};
// os-release's PRETTY_NAME trimmed, its ID, its VERSION_ID.
[[nodiscard]] std::expected<Platform, util::Error> PlatformInformation(const Roots& roots = {});
// Tests: forgets the kept row and boot time.
void ResetForTest();

}  // namespace kelvane::sysinfo::host
