#include "pkg/taskwatch/checks/sysinfo.h"

#include <unistd.h>

#include "pkg/sysinfo/cpu/cpu.h"
#include "pkg/sysinfo/host/host.h"
#include "pkg/sysinfo/mem/mem.h"

namespace kelvane::taskwatch::checks {

std::expected<SystemInfo, ::kelvane::util::Error> CollectSystemInfo(const platform::sysinfo::Roots& roots) {
  const sysinfo::host::InfoStat h = sysinfo::host::Info(roots);
  const platform::procfs::Proc proc(roots.proc);
  auto cpus = sysinfo::cpu::Info(proc);
  if (!cpus) return std::unexpected(cpus.error());
  auto vm = sysinfo::mem::VirtualMemory(proc);
  if (!vm) return std::unexpected(vm.error());
  SystemInfo s;
  s.uuid = h.HostID;
  s.osName = h.OS;
  s.platform = h.Platform;
  s.family = h.PlatformFamily;
  s.version = h.PlatformVersion;
  s.kernelVersion = h.KernelVersion;
  s.architecture = h.CPUArch;
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  s.cpuCount = n > 0 ? static_cast<int32_t>(n) : 1;
  for (const auto& c : *cpus) {
    CPUInfo i;
    i.number = c.CPU;
    i.vendor = c.VendorID;
    i.family = c.Family;
    i.model = c.Model;
    i.physicalId = c.PhysicalID;
    i.coreId = c.CoreID;
    i.cores = c.Cores;
    i.mhz = static_cast<int64_t>(c.Mhz);
    i.cacheSize = c.CacheSize;
    s.cpus.push_back(std::move(i));
  }
  if (!cpus->empty()) s.cpuModel = cpus->front().ModelName;
  s.totalMemory = vm->Total;
  return s;
}

}  // namespace kelvane::taskwatch::checks
