// The host's SystemInfo, read once when the collector is made or the check
// command runs. In the agent's container HOST_PROC names the host's process
// folder ("/host/proc"), and the host's os-release and machine ID are read
// in the tree that holds it ("/host"), never the image's.
#pragma once

#include <expected>

#include "pkg/sysinfo/host/host.h"
#include "pkg/taskwatch/checks/check.h"
#include "platform/sysinfo/sysinfo.h"

namespace kelvane::taskwatch::checks {

struct SystemInfoRoots {
  std::string proc = platform::sysinfo::HostFolder("HOST_PROC", "/proc");
  // Where etc/os-release and etc/machine-id are read.
  std::string tree = sysinfo::host::RootsFor(proc).tree;
};

[[nodiscard]] std::expected<SystemInfo, ::kelvane::util::Error> CollectSystemInfo(const SystemInfoRoots& roots = {});

}  // namespace kelvane::taskwatch::checks
