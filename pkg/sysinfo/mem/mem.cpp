/*
 * Turns the kB lines of meminfo into bytes in one pass, then derives used memory and its
 * percentage from total and available. Five keys are looked at; the record's other fields keep 0.
 */
#include "pkg/sysinfo/mem/mem.h"

#include <cstdlib>
#include <sstream>
#include <string>

#include "pkg/util/strfmt.h"

namespace kelvane::sysinfo::mem {

std::expected<VirtualMemoryStat, util::Error> VirtualMemory(const platform::procfs::Proc& proc) {
  auto text = proc.ReadFile("meminfo");
  if (!text) return std::unexpected(util::Errorf("open %s/meminfo: no such file", proc.root()));
  VirtualMemoryStat v;
  bool haveAvailable = false;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    const uint64_t kb = std::strtoull(line.c_str() + colon + 1, nullptr, 10) * 1024;
    if (key == "MemTotal") v.Total = kb;
    if (key == "MemAvailable") {
      v.Available = kb;
      haveAvailable = true;
    }
    if (key == "MemFree") v.Free = kb;
    if (key == "Buffers") v.Buffers = kb;
    if (key == "Cached") v.Cached = kb;
  }
  // Older kernels write no MemAvailable line, so free, buffers and cached stand in for it. A flag
  // decides, because a reported 0 is a real figure.
  if (!haveAvailable) v.Available = v.Free + v.Buffers + v.Cached;
  v.Used = v.Total > v.Available ? v.Total - v.Available : 0;
  v.UsedPercent = v.Total ? static_cast<double>(v.Used) * 100.0 / static_cast<double>(v.Total) : 0;
  return v;
}

}  // namespace kelvane::sysinfo::mem
