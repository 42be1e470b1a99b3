/*
 * Samples the running processes, turns the change since the previous sample into CPU and IO
 * figures, and packs the chosen processes into messages. A run lists processes and containers,
 * formats those with a cached baseline, then moves the baselines to the present. Formatted
 * processes pass through top-consumer selection and the filters, are merged and deduplicated, and
 * are cut into chunks that become one message each. Init must come before Run, and the first run
 * after it only records baselines. ProcessCheck also keeps its last reported list, from which it
 * builds increments between full snapshots, while RTProcessCheck sends plain statistics.
 */
#include "pkg/taskwatch/checks/process.h"

#include <sched.h>

#include <algorithm>
#include <cmath>

#include "agent.kv.h"
#include "pkg/process/util/containers.h"
#include "pkg/process/util/util.h"
#include "pkg/sysinfo/cpu/cpu.h"
#include "pkg/taskwatch/checks/message.h"
#include "pkg/taskwatch/util/log_sender.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::taskwatch::checks {
namespace kutil = ::kelvane::util;
namespace {

int64_t UnixSeconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

int64_t UnixMillis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The whole string must match, so a status outside the table, such as "I" or an empty one, becomes
// ProcessState_U.
int32_t StateOf(const std::string& status) {
  static const std::pair<const char*, int32_t> names[] = {
      {"D", model::ProcessState_D}, {"R", model::ProcessState_R}, {"S", model::ProcessState_S},
      {"T", model::ProcessState_T}, {"W", model::ProcessState_W}, {"X", model::ProcessState_X},
      {"Z", model::ProcessState_Z}};
  for (const auto& [n, v] : names) {
    if (status == n) return v;
  }
  return model::ProcessState_U;
}

// What the filters read of one formatted process.
struct Common {
  int32_t pid = 0;
  std::string identifier;
  int64_t firstObserved = 0;
  // Borrowed, not owned: the vector must outlive the filtering. CommonOf leaves it null, and Keep
  // drops a process whose pointer is still null.
  const std::vector<std::string>* args = nullptr;
  float totalPct = 0;
  // Separates "no IO figures" from a real rate of 0; the two rates below mean something only when
  // this is true.
  bool hasIO = false;
  float readRate = 0, writeRate = 0;
  uint64_t rss = 0;
};

// The boundary counts as short-lived. With a qualifier of 60 s and a process first observed at
// second 1000, it is still filtered at exactly 1060, since 1000 < 1000 is false, and passes from
// then on. The age is the time since this check first saw the process, not since the process was
// created.
bool IsShortLived(const Common& c, const config::AgentConfig& cfg, Clock::time_point now) {
  if (!cfg.EnableShortLivedProcessFilter) return false;
  const auto first = Clock::time_point(std::chrono::seconds(c.firstObserved));
  if (first < now - cfg.ShortLivedProcessQualifierSecs) return false;
  log::Debugf(
      "Filter process: %s based on it's short-lived nature; meaning we observed it less than %d seconds. If this "
      "behaviour is not desired set the KEL_PROCESS_FILTER_SHORT_LIVED_QUALIFIER_SECS environment variable to 0, "
      "disabled it in agent.yaml under process_config.filters.short_lived_processes.enabled or increase the "
      "qualifier seconds usingprocess_config.filters.short_lived_processes.qualifier_secs.",
      c.identifier, std::chrono::duration_cast<std::chrono::seconds>(cfg.ShortLivedProcessQualifierSecs).count());
  return true;
}

// Applies to the ordinary list only; Inclusions never calls it, so a short-lived, blacklisted or
// argument-less process can still be reported as a top consumer. Processes without arguments, as
// kernel threads are, are dropped here because there is no command line to match.
bool Keep(const Common& c, const config::AgentConfig& cfg, const std::vector<Pattern>& blacklist,
          Clock::time_point now) {
  if (IsShortLived(c, cfg, now)) return false;
  if (c.args == nullptr || c.args->empty()) return false;
  return !IsBlacklisted(*c.args, blacklist);
}

template <class Less>
std::vector<size_t> SortAndTakeN(const std::vector<Common>& list, Less less, int n) {
  // Must precede the cast below, where a negative n would turn into a huge unsigned count and
  // select the whole list.
  if (n <= 0) return {};
  std::vector<size_t> idx(list.size());
  for (size_t i = 0; i < idx.size(); i++) idx[i] = i;
  // Sorts indices rather than records, so the result can address both parallel vectors of
  // Formatted. Stability keeps ties in list order, which makes the cut at n repeatable for the
  // same input.
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return less(list[a], list[b]); });
  if (static_cast<size_t>(n) < idx.size()) idx.resize(static_cast<size_t>(n));
  return idx;
}

// The top consumers: CPU, IO read, IO write, memory lists, in this order.
std::vector<size_t> Inclusions(const std::vector<Common>& list, const config::AgentConfig& cfg, uint64_t totalMem,
                               float totalCPU) {
  const auto& b = cfg.Blacklist;
  // Indices may repeat: a process that leads in both CPU and memory appears twice. SortUnique
  // later removes the repeated records, but the length of this vector still counts them.
  std::vector<size_t> out;
  auto append = [&](std::vector<size_t> v) { out.insert(out.end(), v.begin(), v.end()); };
  // Compares the sum over all formatted processes, not a single one. With a threshold of 20,
  // processes at 12 and 9 add up to 21 and open the CPU list, though neither reaches 20 alone. The
  // two IO lists have no such gate.
  if (totalCPU >= static_cast<float>(b.CPUPercentageUsageThreshold)) {
    append(SortAndTakeN(list, [](const Common& a, const Common& c) { return a.totalPct > c.totalPct; },
                        b.AmountTopCPUPercentageUsage));
  }
  append(SortAndTakeN(
      list,
      [](const Common& a, const Common& c) {
        // Processes without IO figures go last, whatever their rates. Among those that have them,
        // the -1 that FormatIO uses for a zero counter ranks below a true rate of 0.
        if (a.hasIO != c.hasIO) return a.hasIO;
        return a.readRate > c.readRate;
      },
      b.AmountTopIOReadUsage));
  append(SortAndTakeN(
      list,
      [](const Common& a, const Common& c) {
        if (a.hasIO != c.hasIO) return a.hasIO;
        return a.writeRate > c.writeRate;
      },
      b.AmountTopIOWriteUsage));
  // Read unsigned: a negative threshold is above any total.
  if (static_cast<uint64_t>(b.MemoryUsageThreshold) <= totalMem) {
    append(SortAndTakeN(list, [](const Common& a, const Common& c) { return a.rss > c.rss; }, b.AmountTopMemoryUsage));
  }
  return out;
}

// Sorted by process ID (the key is never set) with duplicates removed.
template <class T>
void SortUnique(std::vector<T>& v) {
  // Brings records of the same process ID together, so the search for duplicates below needs to
  // look back only over the tail of the output.
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) {
    if (a.Pid != b.Pid) return a.Pid < b.Pid;
    return a.CreateTime < b.CreateTime;
  });
  std::vector<T> out;
  out.reserve(v.size());
  for (auto& x : v) {
    bool dup = false;
    for (auto it = out.rbegin(); it != out.rend() && it->Pid == x.Pid; ++it) {
      // Whole records are compared, so two records that share a process ID but differ in some
      // field both stay.
      if (*it == x) dup = true;
    }
    if (!dup) out.push_back(std::move(x));
  }
  v = std::move(out);
}

// Cuts the list into runs of at most max items, moving them out: 250 items with a max of 100 give
// 100, 100 and 50. An empty list gives no chunks and hence no messages. max must be at least 1, or
// the loop would not advance; PerMessageLimit ensures that for both checks.
template <class T>
std::vector<std::vector<T>> Chunk(std::vector<T> list, int max, bool warn) {
  std::vector<std::vector<T>> out;
  if (warn && list.size() > static_cast<size_t>(max)) {
    (void)log::Warnf("Amount of Processes: %d discovered exceeded MaxPerMessage: %d\n", list.size(), max);
  }
  for (size_t i = 0; i < list.size(); i += static_cast<size_t>(max)) {
    const size_t end = std::min(list.size(), i + static_cast<size_t>(max));
    out.emplace_back(std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(i)),
                     std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  return out;
}

model::MemoryStat MemoryOf(const FilledProcess& p) {
  model::MemoryStat m;
  m.Rss = p.MemInfo.RSS;
  m.Vms = p.MemInfo.VMS;
  m.Swap = p.MemInfo.Swap;
  m.Shared = p.MemInfoEx.Shared;
  m.Text = p.MemInfoEx.Text;
  m.Lib = p.MemInfoEx.Lib;
  m.Data = p.MemInfoEx.Data;
  m.Dirty = p.MemInfoEx.Dirty;
  return m;
}

// Process ID to container ID over the listed containers (a later
// container wins). A host with no container runtime at all ("No collector
// available") has no containers, which is no failure of the run; any other
// listing error, a runtime found but not answering yet ("No collector
// detected") included, is handed back.
std::unordered_map<int32_t, std::string> ContainerIDs(kutil::Error& err) {
  std::unordered_map<int32_t, std::string> out;
  auto list = process::util::GetContainers();
  if (!list) {
    // This case leaves err untouched. Both error cases return an empty map, so the run goes on and
    // its records simply carry no container ID.
    if (kutil::Is(list.error(), containers::collectors::ErrPermaFail())) {
      log::Debugf("No containers to attach processes to: %v", list.error());
    } else {
      err = list.error();
    }
    return out;
  }
  for (const auto& c : *list) {
    for (int32_t pid : c->Pids) out[pid] = c->ID;
  }
  return out;
}

// The part of a run the two checks share: the formatted records and the
// indices the filters kept.
template <class Rec>
struct Formatted {
  // An index in top or kept addresses this vector and records alike, so the two must grow
  // together, which Add takes care of.
  std::vector<Common> commons;
  std::vector<Rec> records;  // parallel to commons
  std::vector<size_t> top, kept;
  uint64_t totalMem = 0;  // the RSS of every formatted process
  float totalCPU = 0;

  // The totals are summed before any filter runs, so the thresholds in Inclusions are measured
  // against processes that may not be reported in the end.
  void Add(Common c, Rec r) {
    totalMem += c.rss;
    totalCPU += c.totalPct;
    commons.push_back(std::move(c));
    records.push_back(std::move(r));
  }
};

}  // namespace

// Falling back to a logging sender lets a run deliver its gauges somewhere even when the
// aggregator has none to offer, so callers need no error path.
std::shared_ptr<aggregator::Sender> GetSender(const std::string& name) {
  auto s = aggregator::GetSender(name);
  if (s) return *s;
  (void)log::Error("No default sender available: ", s.error());
  return std::make_shared<taskwatch::util::LogSender>();
}

// A duration of zero would make entries expire at the instant they are put, because ExpiringCache
// treats expires <= now as absent. No process would then count as seen before, and nothing would
// be formatted.
kutil::Duration CacheDuration(kutil::Duration d, const char* what) {
  if (d > kutil::Duration::zero()) return d;
  (void)log::Warnf("%s of %s is not above 0; using 5m0s", std::string(what), kutil::FormatDuration(d));
  return std::chrono::minutes(5);
}

// The result is the step of the loop in Chunk, which needs a value above 0 to finish.
int PerMessageLimit(int v, const char* what) {
  if (v >= 1) return v;
  (void)log::Warnf("%s of %d is below 1; using 100", std::string(what), v);
  return 100;
}

// The creation time is part of the key because the system reuses process IDs. If ID 42 created at
// 1000 ends and a new 42 starts at 2000, the keys "42:1000" and "42:2000" keep the newcomer from
// being measured against the old baselines.
std::string ProcessIdentifier(int32_t pid, int64_t createTime) {
  return std::to_string(pid) + ":" + std::to_string(createTime);
}

// The pointer leads into the cache itself, and PutProcessCache overwrites that same entry. Finish
// reading the old baselines before putting the new ones.
const ProcessCacheEntry* IsProcessCached(ProcessCache& c, const FilledProcess& p, Clock::time_point now) {
  return c.Get(ProcessIdentifier(p.Pid, p.CreateTime), now);
}

// A live entry gets new baselines but keeps FirstObserved, on which the short-lived filter
// depends. An expired entry counts as absent, so its process starts over with FirstObserved set to
// the present.
ProcessCacheEntry& PutProcessCache(ProcessCache& c, const FilledProcess& p, Clock::time_point now) {
  const std::string key = ProcessIdentifier(p.Pid, p.CreateTime);
  const int64_t secs = UnixSeconds(now);
  if (ProcessCacheEntry* e = c.Get(key, now)) {
    e->CPUTime = p.CpuTime;
    e->IOStat = p.IOStat;
    e->LastObserved = secs;
    // Get does not extend an entry's life. Without this call a process observed on every run would
    // still expire one ttl after its first sighting and lose its baselines.
    c.Touch(key, now);
    return *e;
  }
  return c.Put(key, ProcessCacheEntry{p.CpuTime, p.IOStat, secs, secs}, now);
}

// Falls back to 1 when the mask can't be read or is empty, so the CPU cap in FormatCPU never drops
// to 0.
int NumCPUs() {
  static const int n = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
      const int c = CPU_COUNT(&set);
      if (c > 0) return c;
    }
    return 1;
  }();
  return n;
}

// Works on differences between two samples. If User grows by 2.5 while Timestamp grows by 1000,
// the result is 2.5 * 100 / 1000 * 100 = 25 percent. Each of the three percentages is capped
// separately at 100 per processor, so at 400 with four.
model::CPUStat FormatCPU(const FilledProcess& p, const sysinfo::process::TimesStat& now,
                         const sysinfo::process::TimesStat& before, int numCPUs) {
  model::CPUStat s;
  const double dt = static_cast<double>(now.Timestamp - before.Timestamp);
  const double du = now.User - before.User;
  const double ds = now.System - before.System;
  const double cap = 100.0 * numCPUs;
  auto pct = [&](double x) -> float {
    // Two samples with the same timestamp hold no rate; returning 0 avoids a division by zero.
    if (dt == 0) return 0;
    return static_cast<float>(std::min(((x * 100) / dt) * 100, cap));
  };
  s.TotalPct = pct(du + ds);
  s.UserPct = pct(du);
  s.SystemPct = pct(ds);
  // "cpu" is the label of the total over all processors, not of a particular one, so it is
  // reported as empty.
  s.LastCpu = now.CPU == "cpu" ? "" : now.CPU;
  s.NumThreads = p.NumThreads;
  s.Nice = p.Nice;
  s.UserTime = static_cast<int64_t>(now.User);
  s.SystemTime = static_cast<int64_t>(now.System);
  return s;
}

// Both instants are cut to whole seconds before subtracting. From 100.9 to 110.2 counts as 110 -
// 100 = 10 seconds, so a counter going from 5000 to 8000 gives 300 per second. A missing earlier
// run, or a clock that stood still or went back, gives 0.
float CalculateRate(uint64_t cur, uint64_t prev, Clock::time_point lastRun, Clock::time_point now) {
  if (lastRun == Clock::time_point{}) return 0;
  const int64_t e = UnixSeconds(now) - UnixSeconds(lastRun);
  if (e <= 0) return 0;
  return static_cast<float>(cur - prev) / static_cast<float>(e);
}

std::optional<model::IOStat> FormatIO(const FilledProcess& p, const sysinfo::process::IOCountersStat& before,
                                      Clock::time_point lastRun, Clock::time_point now) {
  // Repeats the tests of CalculateRate so that a missing interval yields no IO record at all,
  // rather than one full of zeros that would look like an idle process.
  if (lastRun == Clock::time_point{} || UnixSeconds(now) - UnixSeconds(lastRun) <= 0) return std::nullopt;
  auto rate = [&](uint64_t cur, uint64_t prev) -> float {
    // A counter still at zero is marked -1, which keeps it apart from a counter that has a value
    // but did not move, whose rate is 0.
    if (cur == 0) return -1;
    return CalculateRate(cur, prev, lastRun, now);
  };
  model::IOStat s;
  s.ReadRate = rate(p.IOStat.ReadCount, before.ReadCount);
  s.WriteRate = rate(p.IOStat.WriteCount, before.WriteCount);
  s.ReadBytesRate = rate(p.IOStat.ReadBytes, before.ReadBytes);
  s.WriteBytesRate = rate(p.IOStat.WriteBytes, before.WriteBytes);
  return s;
}

model::SystemInfo ToModel(const SystemInfo& info) {
  model::SystemInfo s;
  s.Uuid = info.uuid;
  auto& os = s.Os.emplace();
  os.Name = info.osName;
  os.Platform = info.platform;
  os.Family = info.family;
  os.Version = info.version;
  os.KernelVersion = info.kernelVersion;
  for (const auto& c : info.cpus) {
    auto& m = s.Cpus.emplace_back();
    m.Number = c.number;
    m.Vendor = c.vendor;
    m.Family = c.family;
    m.Model = c.model;
    m.PhysicalId = c.physicalId;
    m.CoreId = c.coreId;
    m.Cores = c.cores;
    m.Mhz = c.mhz;
    m.CacheSize = c.cacheSize;
  }
  s.TotalMemory = static_cast<int64_t>(info.totalMemory);
  return s;
}

// Lists are filled in order, not evenly: 10 items over 3 chunks give 4 per list, hence 4, 4 and 2.
// With 4 items over 4 chunks each list takes 2, and the last two stay empty. Since per * chunks is
// above n, slot can't run past the end.
std::vector<std::vector<size_t>> ChunkedContainers(size_t n, size_t chunks) {
  if (chunks < 1) chunks = 1;
  const size_t per = n / chunks + 1;
  std::vector<std::vector<size_t>> out(chunks);
  size_t slot = 0;
  std::vector<size_t> cur;
  for (size_t i = 0; i < n; i++) {
    cur.push_back(i);
    if (cur.size() == per) {
      out[slot++] = std::move(cur);
      cur.clear();
    }
  }
  if (!cur.empty() && slot < chunks) out[slot] = std::move(cur);
  return out;
}

namespace {

// What the filters read of a process seen before, from its formatted CPU
// and IO figures.
Common CommonOf(int32_t pid, const FilledProcess& p, const ProcessCacheEntry& e, float totalPct,
                const model::IOStat* io) {
  // args stays null here because the two checks take the command line from different places; the
  // caller sets it before filtering.
  Common c;
  c.pid = pid;
  c.identifier = ProcessIdentifier(pid, p.CreateTime);
  c.firstObserved = e.FirstObserved;
  c.totalPct = totalPct;
  c.hasIO = io != nullptr;
  if (c.hasIO) {
    c.readRate = io->ReadRate;
    c.writeRate = io->WriteRate;
  }
  c.rss = p.MemInfo.RSS;
  return c;
}

// What both checks' records of a process seen before carry; the IO rates
// over the time since `since`.
template <class Rec>
void FormatCommon(Rec& r, int32_t pid, const FilledProcess& p, const ProcessCacheEntry& e,
                  const std::unordered_map<int32_t, std::string>& containerIDs, Clock::time_point since,
                  Clock::time_point now) {
  r.Pid = pid;
  r.CreateTime = p.CreateTime;
  r.Memory = MemoryOf(p);
  // e must still hold the previous sample. If the cache were updated first, both samples would be
  // the same and the percentages would come out as 0.
  r.Cpu = FormatCPU(p, p.CpuTime, e.CPUTime, NumCPUs());
  r.OpenFdCount = p.OpenFdCount;
  if (auto io = FormatIO(p, e.IOStat, since, now)) r.IoStat = *io;
  r.VoluntaryCtxSwitches = static_cast<uint64_t>(p.CtxSwitches.Voluntary);
  r.InvoluntaryCtxSwitches = static_cast<uint64_t>(p.CtxSwitches.Involuntary);
  if (auto ct = containerIDs.find(pid); ct != containerIDs.end()) r.ContainerId = ct->second;
}

// A process seen before as the process check reports it, its IO rates over
// the time since `lastSighting`.
model::Process FormatProcess(int32_t pid, const FilledProcess& p, const ProcessCacheEntry& e,
                             const std::unordered_map<int32_t, std::string>& containerIDs,
                             Clock::time_point lastSighting, Clock::time_point now) {
  model::Process m;
  FormatCommon(m, pid, p, e, containerIDs, lastSighting, now);
  auto& cmd = m.Command.emplace();
  cmd.Args = p.Cmdline;
  cmd.Cwd = p.Cwd;
  cmd.Ppid = p.Ppid;
  cmd.Exe = p.Exe;
  m.User.emplace().Name = p.Username;
  m.State = StateOf(p.Status);
  return m;
}

// A process seen before as the real-time check reports it, its IO rates
// over the time since the last run.
model::ProcessStat FormatStat(int32_t pid, const FilledProcess& p, const ProcessCacheEntry& e,
                              const std::unordered_map<int32_t, std::string>& containerIDs, Clock::time_point lastRun,
                              Clock::time_point now) {
  model::ProcessStat s;
  FormatCommon(s, pid, p, e, containerIDs, lastRun, now);
  s.Nice = p.Nice;
  s.Threads = p.NumThreads;
  s.ProcessState = StateOf(p.Status);
  return s;
}

// Every process seen before, its command line scrubbed, formatted; every
// process's baselines then moved to `now`. Over the time since the
// baselines were taken, not since the last reported run: a run with nothing
// to report moved them too.
Formatted<model::Process> FormatProcesses(ProcessMap& procs, ProcessCache& cache, DataScrubber& scrubber,
                                          const std::unordered_map<int32_t, std::string>& containerIDs,
                                          Clock::time_point lastSighting, Clock::time_point now) {
  Formatted<model::Process> f;
  for (auto& [pid, p] : procs) {
    // Replaces the command line in place, before FormatProcess copies it, so both the reported
    // record and the blacklist match use the scrubbed text. It runs for newly seen processes too,
    // although they are not reported yet.
    p.Cmdline = scrubber.ScrubProcessCommand(p);
    // A process without a live entry has nothing to be compared with. It is left out of this run
    // and can appear in the next one, once the put below has given it baselines.
    if (const ProcessCacheEntry* e = IsProcessCached(cache, p, now)) {
      model::Process m = FormatProcess(pid, p, *e, containerIDs, lastSighting, now);
      Common c = CommonOf(pid, p, *e, m.Cpu->TotalPct, m.IoStat.get());
      f.Add(std::move(c), std::move(m));
    }
    // Must follow the formatting, because e points at the entry this call overwrites.
    PutProcessCache(cache, p, now);
  }
  return f;
}

// The records to report: the top consumers, then those the filters keep,
// sorted by process ID without duplicates. Fills `f.top` and `f.kept`.
template <class Rec>
std::vector<Rec> Reported(Formatted<Rec>& f, const config::AgentConfig& cfg, const std::vector<Pattern>& blacklist,
                          Clock::time_point now) {
  f.top = Inclusions(f.commons, cfg, f.totalMem, f.totalCPU);
  for (size_t i = 0; i < f.commons.size(); i++) {
    if (Keep(f.commons[i], cfg, blacklist, now)) f.kept.push_back(i);
  }
  std::vector<Rec> list;
  list.reserve(f.top.size() + f.kept.size());
  // Copied rather than moved, since the same index can occur several times in top and again in
  // kept.
  for (size_t i : f.top) list.push_back(f.records[i]);
  for (size_t i : f.kept) list.push_back(f.records[i]);
  SortUnique(list);
  return list;
}

// The increment against the last reported run: a process it held with the
// same tags has its metrics updated, one with other tags or not held is
// updated whole, and one it held that is gone now is deleted.
std::vector<model::CollectorCommand> IncrementCommands(const std::vector<model::Process>& list,
                                                       std::map<int32_t, std::shared_ptr<const model::Process>> prev) {
  // prev is a private copy that is used up: each matched process is erased, so what remains at the
  // end has gone. With 1 and 2 held before and 2 and 3 listed now, 2 and 3 get update commands and
  // 1 gets a delete carrying its last reported record.
  std::vector<model::CollectorCommand> cmds;
  for (const auto& p : list) {
    model::CollectorCommand c;
    auto it = prev.find(p.Pid);
    if (it != prev.end()) {
      if (it->second->Tags == p.Tags) {
        c.Command = model::CollectorCommand_UpdateProcessMetrics{.UpdateProcessMetrics = p};
      } else {
        c.Command = model::CollectorCommand_UpdateProcess{.UpdateProcess = p};
      }
      prev.erase(it);
    } else {
      c.Command = model::CollectorCommand_UpdateProcess{.UpdateProcess = p};
    }
    cmds.push_back(std::move(c));
  }
  for (const auto& [pid, p] : prev) {
    model::CollectorCommand c;
    c.Command = model::CollectorCommand_DeleteProcess{.DeleteProcess = *p};
    cmds.push_back(std::move(c));
  }
  return cmds;
}

// One message per chunk, numbered in the group, appended to the result;
// `fill` puts a chunk and what else the kind of message carries into it.
// The last encoding error, if any (the other messages still go).
template <class Msg, class Item, class Fill>
kutil::Error AddMessages(CheckResult& result, std::vector<std::vector<Item>> chunks, Fill fill,
                         const std::string& hostName, int32_t groupID, int64_t startMs) {
  kutil::Error encodeErr;
  for (auto& chunk : chunks) {
    Msg m;
    m.HostName = hostName;
    fill(m, std::move(chunk));
    m.GroupId = groupID;
    // Counts chunks, not encoded messages, so it stays the same through the group even when one of
    // them fails to encode and is skipped.
    m.GroupSize = static_cast<int32_t>(chunks.size());
    auto env = Envelope(std::move(m), startMs);
    if (!env) {
      encodeErr = env.error();
      continue;
    }
    result.CollectorMessages.push_back(std::move(*env));
  }
  return encodeErr;
}

// The five gauges of a reported run.
void ReportCounts(aggregator::Sender& sender, const std::string& hostName, const CheckResult& result, size_t total,
                  size_t top, size_t kept) {
  // The container count is a constant 0. The last two gauges count selections before duplicates
  // are removed: a process that is top in CPU and memory and also passes the filters adds 2 to top
  // and 1 to kept, but 1 to the reported count.
  sender.Gauge("kelvane.taskwatch.containers.total_count", 0, hostName, {});
  sender.Gauge("kelvane.taskwatch.processes.reported_count", static_cast<double>(result.processCount), hostName, {});
  sender.Gauge("kelvane.taskwatch.processes.total_count", static_cast<double>(total), hostName, {});
  sender.Gauge("kelvane.taskwatch.processes.top_usage_count", static_cast<double>(top), hostName, {});
  sender.Gauge("kelvane.taskwatch.processes.white_listed_count", static_cast<double>(kept), hostName, {});
}

}  // namespace

// ---- ProcessCheck -------------------------------------------------------------------

ProcessCheck::~ProcessCheck() = default;

void ProcessCheck::SetClockForTest(std::function<Clock::time_point()> now) {
  kutil::MutexLock lock(mu_);
  now_ = std::move(now);
}

void ProcessCheck::Init(const config::AgentConfig& cfg, const SystemInfo& info) {
  kutil::MutexLock lock(mu_);
  sysInfo_ = std::make_shared<const SystemInfo>(info);
  cache_ = std::make_unique<ProcessCache>(CacheDuration(cfg.ProcessCacheDurationMin, "ProcessCacheDurationMin"));
  scrubber_ = std::make_unique<DataScrubber>(cfg.Scrubber);
  blacklist_ = CompileBlacklist(cfg.Blacklist.Patterns);
  maxPerMessage_ = PerMessageLimit(cfg.MaxPerMessage, "MaxPerMessage");
  // The zero lastRun_ makes the next Run take baselines only, which it must, since the cache has
  // just been replaced by an empty one.
  lastRun_ = lastSighting_ = lastRefresh_ = Clock::time_point{};
  lastProcState_.clear();
}

// IDs that the last reported list did not hold are missing from the result rather than mapped to
// 0. The lock lets this be called while another thread uses the check; it waits for a run in
// progress to end.
std::map<int32_t, int64_t> ProcessCheck::CreateTimesForPIDs(const std::vector<uint32_t>& pids) const {
  kutil::MutexLock lock(mu_);
  std::map<int32_t, int64_t> out;
  for (uint32_t pid : pids) {
    auto it = lastProcState_.find(static_cast<int32_t>(pid));
    if (it != lastProcState_.end()) out[it->first] = it->second->CreateTime;
  }
  return out;
}

RunResult ProcessCheck::Run(const config::AgentConfig& cfg, const taskwatch::util::Features& features, int32_t groupID,
                            Clock::time_point start) {
  kutil::MutexLock lock(mu_);
  if (!cache_) return {nullptr, kutil::Error("process check not initialised")};
  const auto began = Clock::now();
  // The times themselves are not used. A failure here ends the run before any baseline or
  // timestamp has changed.
  if (auto t = sysinfo::cpu::Times(false); !t) return {nullptr, t.error()};
  auto procs = GetAllProcesses(cfg);
  if (!procs) return {nullptr, procs.error()};
  // A container listing error does not stop the run. It is returned at the end along with the
  // result; a run that only takes baselines or has nothing to report returns without it.
  kutil::Error containerErr;
  const auto containerIDs = ContainerIDs(containerErr);
  // Read once, after the listing, and used for the whole run, so the cache entries, the rates and
  // the filters agree on the same instant.
  const auto now = now_();
  cache_->Purge(now);
  if (lastRun_ == Clock::time_point{}) {
    for (const auto& [pid, p] : *procs) PutProcessCache(*cache_, p, now);
    lastRun_ = lastSighting_ = now;
    // With the epoch here the refresh interval has long run out, so the first reported run is a
    // full snapshot, giving later increments something to build on.
    lastRefresh_ = Clock::time_point{};  // the epoch
    lastProcState_.clear();
    return {nullptr, {}};
  }

  Formatted<model::Process> f = FormatProcesses(*procs, *cache_, *scrubber_, containerIDs, lastSighting_, now);
  // Done only after the last Add, because growing the records vector can relocate its elements and
  // leave earlier pointers dangling.
  for (size_t i = 0; i < f.commons.size(); i++) f.commons[i].args = &f.records[i].Command->Args;
  std::vector<model::Process> list = Reported(f, cfg, blacklist_, now);
  scrubber_->IncrementCacheAge();
  // Set before the early return because FormatProcesses has already moved the baselines. With runs
  // at 0, 10 and 20 seconds and nothing to report at 10, the counters at 20 span 10 seconds;
  // dividing by the time since the last reported run would halve the rates.
  lastSighting_ = now;
  // lastProcState_ is left as it was, so the next increment is still made against the list that
  // was last reported.
  if (list.empty()) return {nullptr, {}};

  auto result = std::make_shared<CheckResult>();
  result->processCount = static_cast<int64_t>(list.size());
  // With an interval of 60 s and a snapshot at second 100, runs up to 159 can send increments, and
  // one at 160 sends a snapshot again.
  const bool increment = cfg.EnableIncrementalPublishing && features.FeatureEnabled("incremental-topology") &&
                         now < lastRefresh_ + cfg.IncrementalPublishingRefreshInterval;
  const model::SystemInfo info = ToModel(*sysInfo_);
  const int64_t startMs = UnixMillis(start);
  kutil::Error encodeErr;
  if (increment) {
    log::Debugf("Sending process status increment");
    encodeErr = AddMessages<model::CollectorCommands>(
        *result, Chunk(IncrementCommands(list, lastProcState_), maxPerMessage_, false),
        [&](model::CollectorCommands& m, std::vector<model::CollectorCommand> cmds) {
          m.Commands = std::move(cmds);
          m.Info = info;
        },
        cfg.HostName, groupID, startMs);
  } else {
    log::Debugf("Sending process status snapshot");
    // Passes a copy of the list, which is still needed below to become the new lastProcState_.
    encodeErr = AddMessages<model::CollectorProc>(
        *result, Chunk(list, maxPerMessage_, true),
        [&](model::CollectorProc& m, std::vector<model::Process> items) {
          m.Processes = std::move(items);
          m.Info = info;
        },
        cfg.HostName, groupID, startMs);
    // Moved by snapshots only. If increments moved it as well, frequent runs would keep putting
    // off the next snapshot.
    lastRefresh_ = now;
  }
  lastRun_ = now;
  lastProcState_.clear();
  // Empties the records of list, so it has to come after the messages are built and the processes
  // counted.
  for (auto& p : list) lastProcState_[p.Pid] = std::make_shared<const model::Process>(std::move(p));

  ReportCounts(*GetSender(Name()), cfg.HostName, *result, procs->size(), f.top.size(), f.kept.size());
  const std::string took = kutil::FormatDuration(Clock::now() - began);
  log::Debugf("collected processes in %s, processes found: %v", took, result->processCount);
  log::Debugf("collected containers in %s, containers found: %v", took, 0);
  // The listing error takes precedence over an encoding error; either way the caller also gets the
  // messages that could be built.
  if (containerErr) return {result, containerErr};
  return {result, encodeErr};
}

// ---- RTProcessCheck -----------------------------------------------------------------

void RTProcessCheck::Init(const config::AgentConfig& cfg, const SystemInfo& info) {
  // Unlike ProcessCheck, this class has no lock, so Init and Run must not overlap on the same
  // object.
  sysInfo_ = std::make_shared<const SystemInfo>(info);
  cache_ = std::make_unique<ProcessCache>(CacheDuration(cfg.ProcessCacheDurationMin, "ProcessCacheDurationMin"));
  blacklist_ = CompileBlacklist(cfg.Blacklist.Patterns);
  maxPerMessage_ = PerMessageLimit(cfg.MaxPerMessage, "MaxPerMessage");
  lastRun_ = Clock::time_point{};
}

RunResult RTProcessCheck::Run(const config::AgentConfig& cfg, const taskwatch::util::Features&, int32_t groupID,
                              Clock::time_point start) {
  if (!cache_) return {nullptr, kutil::Error("rtprocess check not initialised")};
  if (auto t = sysinfo::cpu::Times(false); !t) return {nullptr, t.error()};
  auto procs = GetAllProcesses(cfg);
  if (!procs) return {nullptr, procs.error()};
  kutil::Error ignored;  // a listing error is dropped here
  const auto containerIDs = ContainerIDs(ignored);
  const auto now = Clock::now();
  cache_->Purge(now);
  if (lastRun_ == Clock::time_point{}) {
    for (const auto& [pid, p] : *procs) PutProcessCache(*cache_, p, now);
    lastRun_ = now;
    return {nullptr, {}};
  }
  Formatted<model::ProcessStat> f;
  for (auto& [pid, p] : *procs) {
    if (const ProcessCacheEntry* e = IsProcessCached(*cache_, p, now)) {
      model::ProcessStat s = FormatStat(pid, p, *e, containerIDs, lastRun_, now);
      Common c = CommonOf(pid, p, *e, s.Cpu->TotalPct, s.IoStat.get());
      // Points into procs, which outlives the filtering, because the statistics record has no
      // command line of its own. This check does not scrub it; it is used for the blacklist match
      // and is not reported.
      c.args = &p.Cmdline;
      f.Add(std::move(c), std::move(s));
    }
    PutProcessCache(*cache_, p, now);
  }
  std::vector<model::ProcessStat> list = Reported(f, cfg, blacklist_, now);
  // An empty list still yields a result, with a count of 0 and no messages, where ProcessCheck
  // returns null.
  auto result = std::make_shared<CheckResult>();
  result->processCount = static_cast<int64_t>(list.size());
  kutil::Error encodeErr = AddMessages<model::CollectorRealTime>(
      *result, Chunk(std::move(list), maxPerMessage_, true),
      [&](model::CollectorRealTime& m, std::vector<model::ProcessStat> stats) {
        m.Stats = std::move(stats);
        m.NumCpus = static_cast<int32_t>(sysInfo_->cpus.size());
        m.TotalMemory = static_cast<int64_t>(sysInfo_->totalMemory);
      },
      cfg.HostName, groupID, UnixMillis(start));
  // Every run that gets past formatting reaches this line, so lastRun_ also tells when the
  // baselines were taken, and no separate sighting time is needed.
  lastRun_ = now;
  return {result, encodeErr};
}

// Every caller gets the same object, and with it the same lastProcState_, so CreateTimesForPIDs
// answers from the runs made through any other holder.
std::shared_ptr<ProcessCheck> ProcessCheckInstance() {
  static const std::shared_ptr<ProcessCheck> c = std::make_shared<ProcessCheck>();
  return c;
}

}  // namespace kelvane::taskwatch::checks
