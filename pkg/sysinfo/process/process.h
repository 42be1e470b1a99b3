// One snapshot of the host's processes from /proc: parent, executable
// name, processor times, start time, open files, threads, memory, I/O and
// owner. What an unprivileged reader cannot see (another user's open files
// or I/O counters) stays 0; the process is still listed.
//
//   auto procs = process::AllProcesses();          // pid -> FilledProcess
//   std::string name = process::ProcessName("/proc/1");
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::sysinfo::process {

struct TimesStat {
  std::string CPU;
  double User = 0;        // user time, in units of 100 ns
  double System = 0;      // kernel time, in units of 100 ns
  int64_t Timestamp = 0;  // when the record was built, ns since the epoch
};

struct MemoryInfoStat {
  uint64_t RSS = 0;  // resident bytes
  uint64_t VMS = 0;  // virtual bytes
  uint64_t Swap = 0;
};

struct IOCountersStat {
  uint64_t ReadCount = 0, WriteCount = 0, ReadBytes = 0, WriteBytes = 0;
};

struct NumCtxSwitchesStat {
  int64_t Voluntary = 0, Involuntary = 0;
};

struct FilledProcess {
  int32_t Pid = 0;
  int32_t Ppid = 0;
  int32_t NsPid = 0;
  std::vector<std::string> Cmdline;  // the executable name split at blanks
  TimesStat CpuTime;
  int32_t Nice = 0;
  int64_t CreateTime = 0;  // ms since the epoch
  int32_t OpenFdCount = 0;
  std::string Name;
  std::string Status;
  std::vector<int32_t> Uids;
  std::vector<int32_t> Gids;
  int32_t NumThreads = 0;
  NumCtxSwitchesStat CtxSwitches;
  MemoryInfoStat MemInfo;
  IOCountersStat IOStat;
  std::string Username;
};

// The executable's file name of the process folder `dir`: the target of
// "exe" (without " (deleted)"), else the base name of the first word of
// "cmdline", else "comm". The auto-exit watcher uses the same rule.
std::string ProcessName(const std::string& dir);

// Every process of `proc_root`; an error only when the folder cannot be
// read. A process that ends while it is read is left out.
[[nodiscard]] std::expected<std::map<int32_t, FilledProcess>, util::Error> AllProcesses(
    const std::string& proc_root = "/proc");

}  // namespace kelvane::sysinfo::process
