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
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/procfs/procfs.h"

#include "pkg/util/error.h"

namespace kelvane::sysinfo::process {

struct TimesStat {
  std::string CPU;
  double User = 0;        // user time, in units of 100 ns
  double System = 0;      // kernel time, in units of 100 ns
  int64_t Timestamp = 0;  // when the record was built, ns since the epoch
};

// The records' String() is their JSON text: {"rss":1,"vms":2,"swap":0}.
struct MemoryInfoStat {
  uint64_t RSS = 0;  // resident bytes
  uint64_t VMS = 0;  // virtual bytes
  uint64_t Swap = 0;
  std::string String() const;
};

// The figures of /proc/<pid>/statm, in bytes.
struct MemoryInfoExStat {
  uint64_t RSS = 0, VMS = 0, Shared = 0, Text = 0, Lib = 0, Data = 0, Dirty = 0;
  std::string String() const;
};

struct IOCountersStat {
  uint64_t ReadCount = 0, WriteCount = 0, ReadBytes = 0, WriteBytes = 0;
  std::string String() const;
};

struct NumCtxSwitchesStat {
  int64_t Voluntary = 0, Involuntary = 0;
  std::string String() const;
};

struct FilledProcess {
  int32_t Pid = 0;
  int32_t Ppid = 0;
  int32_t NsPid = 0;
  std::vector<std::string> Cmdline;  // AllProcesses: the executable name split at blanks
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
  MemoryInfoExStat MemInfoEx;
  std::string Cwd;
  std::string Exe;
  IOCountersStat IOStat;
  std::string Username;
};

// Reads single processes of one /proc tree: the figures of stat, status,
// fd/ and io, the owner's account; the boot time is read once, whole.
class Reader {
 public:
  explicit Reader(std::string proc_root = "/proc");
  const platform::procfs::Proc& proc() const { return proc_; }
  int64_t bootTime() const { return boot_; }
  // Everything but Cmdline, Exe and Cwd; nothing when the process ended.
  // Pid, Ppid, Name (comm), Status (state letter), Nice, NumThreads,
  // CpuTime (100-ns units), CreateTime (boot + start, ms), OpenFdCount,
  // MemInfo, MemInfoEx, IOStat, CtxSwitches, Uids (effective) and Username.
  std::optional<FilledProcess> Read(int32_t pid);
  // The account of `uid`, else the uid in decimal.
  std::string UserName(uint32_t uid);
  // The process's start in ms since the epoch; "could not get
  // CreationDate: %s" with the system's error when it cannot be read.
  [[nodiscard]] std::expected<int64_t, util::Error> CreateTime(int32_t pid) const;

 private:
  platform::procfs::Proc proc_;
  int64_t boot_ = 0;
  std::unordered_map<uint32_t, std::string> users_;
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
