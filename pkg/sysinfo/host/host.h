// The host record: name, operating system ("linux"), architecture,
// os-release's PRETTY_NAME, ID and VERSION_ID, kernel, boot time, uptime
// and the number of processes.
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
};

// "amd64" for "x86_64", "arm64" for "aarch64", "386" for i?86, else the machine text.
std::string Arch(const std::string& machine);

[[nodiscard]] std::expected<InfoStat, util::Error> Info(const Roots& roots = {});

}  // namespace kelvane::sysinfo::host
