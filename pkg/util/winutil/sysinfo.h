// Memory figures, the build text of the operating system and the
// splitting of NUL-separated string lists.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sysinfo/sysinfo.h"
#include "pkg/util/error.h"

namespace kelvane::winutil {

struct VirtualMemoryStat {
  uint64_t Total = 0;
  uint64_t Available = 0;
  uint64_t Used = 0;
  double UsedPercent = 0;  // the system's whole-number load
};

struct PagefileStat {
  uint64_t Total = 0;
  uint64_t Available = 0;
  uint64_t Used = 0;
  double UsedPercent = 0;
};

struct SwapMemoryStat {
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
  double UsedPercent = 0;
};

// Physical memory.
[[nodiscard]] std::expected<VirtualMemoryStat, util::Error> VirtualMemory(const platform::sysinfo::Roots& roots);
// The commit charge (Used) against the commit limit (Total), as Windows
// gives them for its page file.
[[nodiscard]] std::expected<PagefileStat, util::Error> PagefileMemory(const platform::sysinfo::Roots& roots);
// The swap space: all 0 on a host without swap.
[[nodiscard]] std::expected<SwapMemoryStat, util::Error> SwapMemory(const platform::sysinfo::Roots& roots);

// The three from one reading of the memory figures.
struct MemoryStats {
  std::expected<VirtualMemoryStat, util::Error> Virtual;
  std::expected<SwapMemoryStat, util::Error> Swap;
  std::expected<PagefileStat, util::Error> Pagefile;
};
MemoryStats AllMemory(const platform::sysinfo::Roots& roots);

// Splits a list of NUL-terminated strings that ends with an empty string.
std::vector<std::string> ConvertWindowsStringList(std::u16string_view list);

// "%d.%d Build %d" of a product version: the high word of the high double
// word, the low 8 bits of that double word, the high word of the low one.
std::string FormatBuildString(uint32_t product_version_ms, uint32_t product_version_ls);
// The build text of the running system: the release's VERSION_ID (from
// os-release) and the kernel release (uname -r), "12 Build 6.1.0-18-amd64".
// Without a VERSION_ID, the kernel's numbers in the product form
// ("6.1 Build 0" for 6.1.0-18-amd64). An error when the kernel release
// cannot be read or parsed.
[[nodiscard]] std::expected<std::string, util::Error> GetWindowsBuildString(const platform::sysinfo::Roots& roots);
[[nodiscard]] std::expected<std::string, util::Error> GetWindowsBuildString(std::string_view version_id,
                                                                          std::string_view kernel_release);

}  // namespace kelvane::winutil
