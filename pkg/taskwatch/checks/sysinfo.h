// The host's SystemInfo, read once when the collector is made or the check
// command runs.
#pragma once

#include <expected>

#include "pkg/taskwatch/checks/check.h"

namespace kelvane::taskwatch::checks {

struct SystemInfoRoots {
  std::string proc = "/proc";
  std::string tree = "/";  // where etc/os-release and etc/machine-id are read
};

[[nodiscard]] std::expected<SystemInfo, ::kelvane::util::Error> CollectSystemInfo(const SystemInfoRoots& roots = {});

}  // namespace kelvane::taskwatch::checks
