// The host's identity, operating system, processors and memory, read once
// at start and shared read-only by the checks.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "pkg/util/error.h"

namespace kelvane::taskwatch::app {

struct SystemInfo {
  std::string uuid;
  std::string osName;      // "linux"
  std::string platform;    // os-release ID
  std::string family;      // os-release ID_LIKE
  std::string version;     // os-release VERSION_ID
  std::string kernelVersion;
  std::string architecture;
  int32_t cpuCount = 0;    // logical processors
  std::string cpuModel;
  uint64_t totalMemory = 0;  // bytes
};

[[nodiscard]] std::expected<SystemInfo, ::kelvane::util::Error> CollectSystemInfo();

}  // namespace kelvane::taskwatch::app
