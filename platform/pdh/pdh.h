// Performance counters: queries that hold counters named by paths
// ("\Object(Instance)\Counter", optionally "\\Machine" in front), a name
// table that maps counter indices to names, and enumeration of an
// object's counters and instances.
//
// Every operation answers with a status, 0 being success. The Linux
// source serves the objects below from /proc; the fake of the tests
// (pdh_testutil.h) serves whatever a test declares.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/clock.h"

namespace kelvane::platform::pdh {

using PDH_HQUERY = uintptr_t;
using PDH_HCOUNTER = uintptr_t;

inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t PDH_CSTATUS_VALID_DATA = 0;
inline constexpr uint32_t PDH_CSTATUS_NEW_DATA = 1;
inline constexpr uint32_t PDH_CSTATUS_NO_MACHINE = 0x800007D0;
inline constexpr uint32_t PDH_CSTATUS_NO_INSTANCE = 0x800007D1;
inline constexpr uint32_t PDH_MORE_DATA = 0x800007D2;
inline constexpr uint32_t PDH_CSTATUS_NO_OBJECT = 0xC0000BB8;
inline constexpr uint32_t PDH_CSTATUS_NO_COUNTER = 0xC0000BB9;
inline constexpr uint32_t PDH_CSTATUS_INVALID_DATA = 0xC0000BBA;
inline constexpr uint32_t PDH_INVALID_HANDLE = 0xC0000BBC;
inline constexpr uint32_t PDH_INVALID_ARGUMENT = 0xC0000BBD;
inline constexpr uint32_t PDH_CSTATUS_BAD_COUNTERNAME = 0xC0000BC0;
inline constexpr uint32_t PDH_INVALID_DATA = 0xC0000BC6;
inline constexpr uint32_t PDH_NO_DATA = 0x800007D5;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;

inline constexpr uint32_t PDH_FMT_DOUBLE = 0x200;
inline constexpr uint32_t PERF_DETAIL_WIZARD = 400;

// The formatted value of a counter: its own status and the value.
struct PDH_FMT_COUNTERVALUE_DOUBLE {
  uint32_t CStatus = 0;
  double DoubleValue = 0;
};

// The parts of a counter path; empty texts are left out.
struct CounterPathElements {
  std::string machine;
  std::string object;
  std::string instance;
  std::string counter;
};

// "\\machine\object(instance)\counter" with the empty parts left out.
std::string MakePath(const CounterPathElements& e);
// The reverse of MakePath; false for a text that is no counter path.
bool ParsePath(std::string_view path, CounterPathElements* out);

class Pdh {
 public:
  virtual ~Pdh() = default;

  // The English name table: texts alternating index, name, index, name.
  virtual uint32_t ReadEnglishNames(std::vector<std::string>* texts) = 0;
  // The name (as this system shows it) of a counter or object index.
  virtual uint32_t LookupPerfNameByIndex(uint32_t index, std::string* name) = 0;
  // The counter and instance names of an object, in the system's order.
  virtual uint32_t EnumObjectItems(std::string_view object, std::vector<std::string>* counters,
                                   std::vector<std::string>* instances) = 0;
  virtual uint32_t MakeCounterPath(const CounterPathElements& elements, std::string* path) = 0;

  virtual uint32_t OpenQuery(PDH_HQUERY* query) = 0;
  virtual uint32_t CloseQuery(PDH_HQUERY query) = 0;
  // Adds a counter by a path in this system's names, or by English names.
  virtual uint32_t AddCounter(PDH_HQUERY query, std::string_view path, PDH_HCOUNTER* counter) = 0;
  virtual uint32_t AddEnglishCounter(PDH_HQUERY query, std::string_view path, PDH_HCOUNTER* counter) = 0;
  virtual uint32_t RemoveCounter(PDH_HCOUNTER counter) = 0;
  // Takes one sample of every counter of the query.
  virtual uint32_t CollectQueryData(PDH_HQUERY query) = 0;
  // The counter's value from the latest sample(s), as a double.
  virtual uint32_t GetFormattedCounterValue(PDH_HCOUNTER counter, uint32_t format,
                                            PDH_FMT_COUNTERVALUE_DOUBLE* value) = 0;
};

// Options of the Linux source.
struct LinuxOptions {
  // Folder that stands for /proc ("stat", "meminfo", "diskstats",
  // "sys/fs/file-nr" and the numeric process folders are read below it).
  std::string proc_root = "/proc";
  // Time of a sample, for the per-second counters.
  std::function<util::Time()> now = [] { return util::Now(); };
};

// The counters of this host, read from /proc:
//   "Processor", "Processor Information": instances "_Total" and one per
//     CPU ("0", "1", ... ; "0,0", "0,1", ... and "0,_Total" for the
//     latter); "% Processor Time", "% User Time", "% Privileged Time",
//     "% Idle Time", "% Interrupt Time" (irq and softirq), "% I/O Wait Time",
//     "% Steal Time" and "% Guest Time" from /proc/stat between two
//     samples. All but "% Processor Time" and "% Guest Time" are apart and
//     sum to 100; guest time is inside user time, as the kernel counts it.
//   "Memory" (single instance): "Available Bytes", "Cache Bytes",
//     "Committed Bytes", "Pool Paged Bytes", "Pool Nonpaged Bytes" from
//     /proc/meminfo.
//   "System" (single instance): "Processes", "Processor Queue Length".
//   "LogicalDisk": one instance per device of /proc/diskstats and
//     "_Total"; "Disk Reads/sec", "Disk Writes/sec", "Disk Read Bytes/sec",
//     "Disk Write Bytes/sec", "Current Disk Queue Length", "Avg. Disk sec/Read",
//     "Avg. Disk sec/Write" (time spent per completed read or write over
//     the interval, in seconds; 0 for an interval without any).
//   "Process": instance "_Total" with "Handle Count" (open files).
// Names are English: the local names are the English ones.
std::unique_ptr<Pdh> NewLinuxPdh(LinuxOptions options = {});

}  // namespace kelvane::platform::pdh
