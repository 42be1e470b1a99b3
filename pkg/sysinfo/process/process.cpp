/*
 * Takes a snapshot of the processes in a proc tree. AllProcesses makes one Reader, lists the pids,
 * has Read fill a record for each, and then sets Cmdline from ProcessName, which opens the
 * process's files through a Proc of its own. The Reader holds the boot time, read once in its
 * constructor, and a map of account names that fills as uids turn up. Read changes that map
 * without a lock, so one Reader serves one thread at a time.
 */
#include "pkg/sysinfo/process/process.h"

#include <sstream>

#include <cerrno>

#include <pwd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>

#include "pkg/util/strfmt.h"

namespace kelvane::sysinfo::process {

namespace {

std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Splits at each single blank, so two blanks in a row give an empty word between them. An empty
// string gives one empty word, never an empty list.
std::vector<std::string> SplitBlanks(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(' ', start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

// The number after the last slash: "/proc/42" gives 42. Text that does not start with a number
// gives 0.
int32_t PidOf(const std::string& dir) {
  const size_t slash = dir.rfind('/');
  return std::atoi(dir.c_str() + (slash == std::string::npos ? 0 : slash + 1));
}

std::string RootOf(const std::string& dir) {
  const size_t slash = dir.rfind('/');
  return slash == std::string::npos ? "." : dir.substr(0, slash);
}

}  // namespace

// Members are initialised in the order they are declared, so proc_ must stay declared before
// boot_, which is read through it.
Reader::Reader(std::string proc_root) : proc_(std::move(proc_root)), boot_(proc_.BootTime()) {}

std::string Reader::UserName(uint32_t uid) {
  // The uid is looked up in the account database only on its first use. The decimal fallback is
  // kept as well, so an unknown uid is not looked up again.
  auto [it, fresh] = users_.try_emplace(uid);
  if (fresh) {
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    // getpwuid_r also returns 0 when there is no such account and then leaves found null, hence
    // both tests. The name points into buf and is copied before buf goes away.
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) {
      it->second = found->pw_name;
    } else {
      it->second = std::to_string(uid);
    }
  }
  return it->second;
}

std::string MemoryInfoStat::String() const { return util::Sprintf(R"({"rss":%d,"vms":%d,"swap":%d})", RSS, VMS, Swap); }

std::string MemoryInfoExStat::String() const {
  return util::Sprintf(R"({"rss":%d,"vms":%d,"shared":%d,"text":%d,"lib":%d,"data":%d,"dirty":%d})", RSS, VMS, Shared,
                       Text, Lib, Data, Dirty);
}

std::string IOCountersStat::String() const {
  return util::Sprintf(R"({"readCount":%d,"writeCount":%d,"readBytes":%d,"writeBytes":%d})", ReadCount, WriteCount,
                       ReadBytes, WriteBytes);
}

std::string NumCtxSwitchesStat::String() const {
  return util::Sprintf(R"({"voluntary":%d,"involuntary":%d})", Voluntary, Involuntary);
}

std::expected<int64_t, util::Error> Reader::CreateTime(int32_t pid) const {
  const std::string path = proc_.root() + "/" + std::to_string(pid) + "/stat";
  errno = 0;
  auto st = proc_.ReadStat(pid);
  if (!st) {
    // errno was cleared before the read, so a value here is not left over from an earlier call.
    // Where none was set, the error reads as no such process.
    const int e = errno != 0 ? errno : ESRCH;
    return std::unexpected(util::Errorf("could not get CreationDate: %s", std::string(std::strerror(e))));
  }
  // The start time counts clock ticks since boot. Multiplying before dividing keeps the fraction
  // of a second: at 100 ticks per second, 12345 ticks after boot 1700000000 give 1700000123450 ms.
  return boot_ * 1000 +
         static_cast<int64_t>(st->startTime * 1000 / static_cast<uint64_t>(platform::procfs::ClockTicks()));
}

namespace {

// size resident shared text lib data dirty, in pages.
MemoryInfoExStat ReadStatm(const platform::procfs::Proc& proc, int32_t pid) {
  MemoryInfoExStat m;
  auto text = proc.ReadFile(std::to_string(pid) + "/statm");
  if (!text) return m;
  std::istringstream in(*text);
  uint64_t v[7] = {};
  for (auto& x : v) {
    // The record is filled only after all seven numbers are read, so a short line gives zeros
    // throughout, not a half-filled record.
    if (!(in >> x)) return m;
  }
  const uint64_t page = platform::procfs::PageSize();
  m.VMS = v[0] * page;
  m.RSS = v[1] * page;
  m.Shared = v[2] * page;
  m.Text = v[3] * page;
  m.Lib = v[4] * page;
  m.Data = v[5] * page;
  m.Dirty = v[6] * page;
  return m;
}

}  // namespace

std::optional<FilledProcess> Reader::Read(int32_t pid) {
  auto st = proc_.ReadStat(pid);
  if (!st) return std::nullopt;  // gone
  const double ticks = static_cast<double>(platform::procfs::ClockTicks());
  FilledProcess p;
  p.Pid = pid;
  p.Ppid = st->ppid;
  p.Name = st->comm;
  p.Status = st->state ? std::string(1, st->state) : "";
  p.Nice = st->nice;
  p.NumThreads = st->numThreads;
  p.CpuTime.CPU = "cpu";
  // Ticks become units of 100 ns, ten million to the second: at 100 ticks per second, 250 ticks
  // are 2.5 s, or 25000000 units.
  p.CpuTime.User = static_cast<double>(st->utime) * 1e7 / ticks;
  p.CpuTime.System = static_cast<double>(st->stime) * 1e7 / ticks;
  p.CreateTime = boot_ * 1000 + static_cast<int64_t>(st->startTime * 1000 /
                                                     static_cast<uint64_t>(platform::procfs::ClockTicks()));
  p.MemInfo.VMS = st->vsize;
  // The resident size is a signed count of pages, so zero or less becomes 0 before the cast to
  // unsigned.
  p.MemInfo.RSS = st->rss > 0 ? static_cast<uint64_t>(st->rss) * platform::procfs::PageSize() : 0;
  p.MemInfoEx = ReadStatm(proc_, pid);
  p.OpenFdCount = proc_.FdCount(pid);
  if (auto io = proc_.ReadIO(pid)) {
    p.IOStat = {io->syscr, io->syscw, io->readBytes, io->writeBytes};
  }
  std::optional<uint32_t> uid;
  if (auto status = proc_.ReadStatus(pid)) {
    p.CtxSwitches = {status->voluntaryCtxSwitches, status->involuntaryCtxSwitches};
    uid = status->effectiveUid;
  }
  if (!uid) {
    // Without status, the owner of the process folder.
    struct stat sb {};
    if (::stat((proc_.root() + "/" + std::to_string(pid)).c_str(), &sb) == 0) uid = sb.st_uid;
  }
  if (uid) {
    p.Uids = {static_cast<int32_t>(*uid)};
    p.Username = UserName(*uid);
  }
  p.CpuTime.Timestamp =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return p;
}

std::string ProcessName(const std::string& dir) {
  // Other users' "exe" links cannot be read: then the first word of the
  // command line, then the kernel's short name.
  const platform::procfs::Proc proc(RootOf(dir));
  const int32_t pid = PidOf(dir);
  // An empty path means the link gave nothing, and the next source is tried.
  if (std::string exe = proc.Exe(pid); !exe.empty()) return BaseName(exe);
  auto argv = proc.Cmdline(pid);
  if (!argv.empty() && !argv[0].empty()) {
    return BaseName(argv[0]);
  }
  if (auto comm = proc.ReadFile(std::to_string(pid) + "/comm")) {
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    return *comm;
  }
  if (auto st = proc.ReadStat(pid)) return st->comm;
  return "";
}

std::expected<std::map<int32_t, FilledProcess>, util::Error> AllProcesses(const std::string& proc_root) {
  Reader reader(proc_root);
  // Checked before listing, so that an unreadable folder is an error and not an empty snapshot.
  if (!reader.proc().Readable()) {
    return std::unexpected(util::Errorf("open %s: %s", proc_root, std::string(std::strerror(ENOENT))));
  }
  std::map<int32_t, FilledProcess> out;
  for (int32_t pid : reader.proc().Pids()) {
    auto p = reader.Read(pid);
    // The process ended between the listing and this read.
    if (!p) continue;
    p->Cmdline = SplitBlanks(ProcessName(proc_root + "/" + std::to_string(pid)));
    out[pid] = std::move(*p);
  }
  return out;
}

}  // namespace kelvane::sysinfo::process
