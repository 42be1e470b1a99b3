// The process table of Linux read from a /proc tree whose root is given,
// so that tests point it at fixture trees.
//
//   platform::procfs::Proc proc;                 // "/proc"
//   for (int32_t pid : proc.Pids()) {
//     auto st = proc.ReadStat(pid);              // nothing: the process ended
//   }
//
// Every read answers nothing (or 0) for what is absent or not readable:
// another user's fd/ and io of a non-root reader stay unread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::platform::procfs {

// The fields of <pid>/stat the process list uses.
struct Stat {
  int32_t pid = 0;
  std::string comm;  // between the first "(" and the last ")"
  char state = 0;    // "R", "S", "D", "Z", ...
  int32_t ppid = 0;
  uint64_t utime = 0;  // clock ticks
  uint64_t stime = 0;
  int32_t nice = 0;
  int32_t numThreads = 0;
  uint64_t startTime = 0;  // clock ticks after boot
  uint64_t vsize = 0;      // bytes
  int64_t rss = 0;         // pages
};

struct IO {
  uint64_t syscr = 0, syscw = 0, readBytes = 0, writeBytes = 0;
};

struct Status {
  std::optional<uint32_t> effectiveUid;
  int64_t voluntaryCtxSwitches = 0;
  int64_t involuntaryCtxSwitches = 0;
};

class Proc {
 public:
  Proc() : root_("/proc") {}
  explicit Proc(std::string root) : root_(std::move(root)) {}
  const std::string& root() const { return root_; }

  // The numeric entries (an empty list when the root cannot be read).
  std::vector<int32_t> Pids() const;
  // False when the root cannot be read.
  bool Readable() const;

  std::optional<Stat> ReadStat(int32_t pid) const;
  // Parses one stat line; nothing when it is malformed.
  static std::optional<Stat> ParseStat(std::string_view line);
  std::optional<Status> ReadStatus(int32_t pid) const;
  // The argument vector (split at NUL, a trailing NUL dropped); empty for
  // kernel threads and zombies.
  std::vector<std::string> Cmdline(int32_t pid) const;
  // The target of the exe link, without " (deleted)"; empty when unreadable.
  std::string Exe(int32_t pid) const;
  // The working directory's link target; empty when unreadable.
  std::string Cwd(int32_t pid) const;
  // Entries of fd/; 0 when unreadable.
  int32_t FdCount(int32_t pid) const;
  std::optional<IO> ReadIO(int32_t pid) const;
  // The socket inodes among the open files of the process.
  std::vector<uint64_t> SocketInodes(int32_t pid) const;

  // The boot time from "btime" of stat (read whole, however long); 0 when absent.
  int64_t BootTime() const;
  // A file under the root read whole; nothing when it cannot be opened.
  std::optional<std::string> ReadFile(std::string_view relative) const;

 private:
  std::string Dir(int32_t pid) const { return root_ + "/" + std::to_string(pid); }
  std::string root_;
};

// Whole-file read of any path; nothing when it cannot be opened.
std::optional<std::string> ReadWhole(const std::string& path);

// The system's clock ticks per second and page size.
long ClockTicks();
uint64_t PageSize();

}  // namespace kelvane::platform::procfs
