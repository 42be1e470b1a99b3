// The host's processor times (/proc/stat) and processor packages
// (/proc/cpuinfo).
//
//   auto t = cpu::Times(false);     // one aggregate record, seconds
//   auto pkgs = cpu::Info();        // one record per physical package
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/procfs/procfs.h"
#include "pkg/util/error.h"

namespace kelvane::sysinfo::cpu {

struct TimesStat {
  std::string CPU;
  double User = 0, System = 0, Idle = 0, Nice = 0, Iowait = 0, Irq = 0, Softirq = 0, Steal = 0, Guest = 0,
         GuestNice = 0, Stolen = 0;
  int64_t Timestamp = 0;
  // {"cpu":"","user":12.3,...} with one decimal digit per member.
  std::string String() const;
  double Total() const;
};

// One aggregate record whatever `perCPU` says: User = user + nice, System
// = system + irq + softirq, Idle = idle + iowait, in seconds.
[[nodiscard]] std::expected<std::vector<TimesStat>, util::Error> Times(bool perCPU,
                                                                       const platform::procfs::Proc& proc = {});

struct InfoStat {
  int32_t CPU = 0;
  std::string VendorID, Family, Model;
  int32_t Stepping = 0;
  std::string PhysicalID, CoreID;
  int32_t Cores = 0;  // logical processors of the package
  std::string ModelName;
  double Mhz = 0;
  int32_t CacheSize = 0;  // KB
  std::vector<std::string> Flags;
};

// One record per physical package, in the order of their first processor.
[[nodiscard]] std::expected<std::vector<InfoStat>, util::Error> Info(const platform::procfs::Proc& proc = {});

}  // namespace kelvane::sysinfo::cpu
