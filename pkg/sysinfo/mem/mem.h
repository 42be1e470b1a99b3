// The host's physical memory from meminfo.
//
//   auto vm = mem::VirtualMemory();   // Total = MemTotal in bytes
#pragma once

#include <cstdint>
#include <expected>

#include "platform/procfs/procfs.h"
#include "pkg/util/error.h"

namespace kelvane::sysinfo::mem {

struct VirtualMemoryStat {
  uint64_t Total = 0, Available = 0, Used = 0;
  double UsedPercent = 0;
  uint64_t Free = 0, Active = 0, Inactive = 0, Wired = 0, Buffers = 0, Cached = 0, Writeback = 0, Dirty = 0,
           WritebackTmp = 0, Shared = 0, Slab = 0, PageTables = 0;
};

[[nodiscard]] std::expected<VirtualMemoryStat, util::Error> VirtualMemory(const platform::procfs::Proc& proc = {});

}  // namespace kelvane::sysinfo::mem
