#include "pkg/util/containers/providers/cgroups/cgroups.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "pkg/config/keys.h"
#include "pkg/util/containers/containers.h"
#include "pkg/util/log/log.h"
#include "pkg/util/rfc3339.h"
#include "pkg/util/strfmt.h"
#include "platform/sysinfo/sysinfo.h"

namespace kelvane::containers::cgroups {

namespace {

// Control-group and /proc files are small; a larger one is read in part.
constexpr size_t kMaxFileBytes = 4 << 20;

bool ReadFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[8192];
  bool ok = true;
  while (out.size() < kMaxFileBytes) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxFileBytes - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

template <class T>
bool ParseNum(std::string_view s, T& v) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

bool ReadUint(const std::string& path, uint64_t& v) {
  std::string text;
  return ReadFile(path, text) && ParseNum(text, v);
}

// "key value" lines.
std::map<std::string, uint64_t> ReadKV(const std::string& path, bool* ok) {
  std::map<std::string, uint64_t> out;
  std::string text;
  *ok = ReadFile(path, text);
  std::istringstream in(text);
  std::string k;
  uint64_t v = 0;
  while (in >> k >> v) out[k] = v;
  return out;
}

// "maj:min Op value" lines of blkio.
bool ReadBlkio(const std::string& path, std::map<std::string, std::pair<uint64_t, uint64_t>>& out) {
  std::string text;
  if (!ReadFile(path, text)) return false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string dev, op;
    uint64_t v = 0;
    if (!(ls >> dev >> op >> v)) continue;
    if (dev.find(':') == std::string::npos) continue;
    if (op == "Read") out[dev].first = v;
    if (op == "Write") out[dev].second = v;
  }
  return true;
}

std::optional<uint64_t> ReadOpt(const std::string& path) {
  uint64_t v = 0;
  if (!ReadUint(path, v)) return std::nullopt;
  return v;
}

std::optional<uint64_t> Key(const std::map<std::string, uint64_t>& kv, const char* key, uint64_t scale = 1) {
  auto it = kv.find(key);
  if (it == kv.end()) return std::nullopt;
  return it->second * scale;
}

// A v2 limit file: a number, or "max" for none.
enum class Limit { Absent, Unlimited, Value };
Limit ReadLimit(const std::string& path, uint64_t& v) {
  std::string text;
  if (!ReadFile(path, text)) return Limit::Absent;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text == "max") return Limit::Unlimited;
  return ParseNum(text, v) ? Limit::Value : Limit::Absent;
}

// "maj:min rbytes=.. wbytes=.. rios=.. wios=.. ..." lines of io.stat.
bool ReadIOStat(const std::string& path, CgroupStats& s) {
  std::string text;
  if (!ReadFile(path, text)) return false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string dev, field;
    if (!(ls >> dev) || dev.find(':') == std::string::npos) continue;
    while (ls >> field) {
      const size_t eq = field.find('=');
      if (eq == std::string::npos) continue;
      uint64_t v = 0;
      if (!ParseNum(std::string_view(field).substr(eq + 1), v)) continue;
      const std::string_view name = std::string_view(field).substr(0, eq);
      if (name == "rbytes") s.ioBytes[dev].first = v;
      if (name == "wbytes") s.ioBytes[dev].second = v;
      if (name == "rios") s.ioOps[dev].first = v;
      if (name == "wios") s.ioOps[dev].second = v;
    }
  }
  return true;
}

// The v1 names of the v2 memory.stat figures that have one.
void AddV1MemoryNames(std::map<std::string, uint64_t>& st) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"anon", "rss"}, {"file", "cache"}, {"anon_thp", "rss_huge"}, {"file_mapped", "mapped_file"}};
  for (const auto& [v2, v1] : kNames) {
    if (auto it = st.find(v2); it != st.end()) st[v1] = it->second;
  }
  // v2 figures are hierarchical: the v1 totals are the same numbers.
  for (const char* k : {"rss", "cache", "rss_huge", "mapped_file", "pgfault", "pgmajfault", "inactive_anon",
                        "active_anon", "inactive_file", "active_file", "unevictable"}) {
    if (auto it = st.find(k); it != st.end()) st[std::string("total_") + k] = it->second;
  }
}

CgroupStats ReadUnifiedStats(const std::string& d) {
  CgroupStats s;
  s.unified = true;
  bool ok = false;
  if (auto st = ReadKV(d + "/cpu.stat", &ok); ok) {
    s.hasCPU = true;
    s.cpuUsageNs = Key(st, "usage_usec", 1000);
    s.cpuUserNs = Key(st, "user_usec", 1000);
    s.cpuSystemNs = Key(st, "system_usec", 1000);
    s.nrPeriods = Key(st, "nr_periods");
    s.nrThrottled = Key(st, "nr_throttled");
    s.throttledTimeNs = Key(st, "throttled_usec", 1000);
  }
  std::string text;
  if (ReadFile(d + "/cpu.max", text)) {
    std::istringstream in(text);
    std::string quota;
    int64_t period = 0;
    if (in >> quota >> period) {
      s.cfsPeriodUs = period;
      if (quota != "max") (void)ParseNum(quota, s.cfsQuotaUs);
    }
  }
  if (auto cur = ReadOpt(d + "/pids.current")) {
    s.hasPids = true;
    s.pidsCurrent = cur;
  }
  if (uint64_t v = 0; ReadLimit(d + "/pids.max", v) == Limit::Value) s.pidsLimit = v;
  s.memoryStat = ReadKV(d + "/memory.stat", &ok);
  s.hasMemory = ok;
  AddV1MemoryNames(s.memoryStat);
  if (auto cur = ReadOpt(d + "/memory.current")) {
    s.hasMemory = true;
    s.memUsage = cur;
  }
  uint64_t limit = 0;
  switch (ReadLimit(d + "/memory.max", limit)) {
    case Limit::Value:
      s.memLimit = limit;
      break;
    case Limit::Unlimited:
      s.memLimit = std::numeric_limits<uint64_t>::max();
      break;
    case Limit::Absent:
      break;
  }
  // Times the usage reached memory.max: the counter v1 calls failcnt.
  if (auto ev = ReadKV(d + "/memory.events", &ok); ok) s.memFailCnt = Key(ev, "max");
  s.hasIO = ReadIOStat(d + "/io.stat", s);
  return s;
}

uint64_t ClockTicks() {
  static const uint64_t hz = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<uint64_t>(v) : 100u;
  }();
  return hz;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string ContainerIDInPath(std::string_view text) {
  size_t run = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && IsHex(text[i])) {
      ++run;
      continue;
    }
    if (run == 64) return std::string(text.substr(i - 64, 64));
    run = 0;
  }
  return {};
}

// A path of /proc/<pid>/cgroup read from inside a cgroup namespace (the
// agent's container on a v2 node) is relative to the namespace's root, and
// starts with "/.." for every other container: "/../docker-<id>.scope".
// Its directory under `base` is the one, at some depth, whose subtree holds
// the rest of the path; the prefix found is kept for every later path.
constexpr int kMaxSearchDepth = 8;
constexpr size_t kMaxSearchDirs = 20000;

std::optional<std::string> FindPrefix(const std::string& base, const std::string& rest) {
  std::vector<std::string> level{""};
  size_t seen = 0;
  for (int depth = 0; depth <= kMaxSearchDepth && !level.empty(); ++depth) {
    std::vector<std::string> next;
    for (const std::string& rel : level) {
      if (IsDir(base + rel + rest)) return rel;
      DIR* d = ::opendir((base + rel).c_str());
      if (d == nullptr) continue;
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.' || e->d_type != DT_DIR) continue;
        if (++seen > kMaxSearchDirs) break;
        next.push_back(rel + "/" + e->d_name);
      }
      ::closedir(d);
    }
    level = std::move(next);
  }
  return std::nullopt;
}

std::string CgroupDir(const std::string& base, const std::string& path) {
  if (!path.starts_with("/..")) return base + path;
  std::string_view rest = path;
  while (rest.starts_with("/..")) rest.remove_prefix(3);
  if (rest.empty() || rest.front() != '/') return {};
  static util::Mutex mu;
  static std::map<std::string, std::string> prefixes;  // base and the "/.." count -> prefix
  const std::string key = base + "\n" + std::to_string(path.size() - rest.size());
  {
    util::MutexLock lock(mu);
    if (auto it = prefixes.find(key); it != prefixes.end() && IsDir(base + it->second + std::string(rest))) {
      return base + it->second + std::string(rest);
    }
  }
  auto prefix = FindPrefix(base, std::string(rest));
  if (!prefix) return {};
  util::MutexLock lock(mu);
  prefixes[key] = *prefix;
  return base + *prefix + std::string(rest);
}

}  // namespace

CgroupPaths ParseProcCgroup(std::string_view text) {
  CgroupPaths out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t a = line.find(':');
    if (a == std::string_view::npos) continue;
    size_t b = line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    std::string_view ctrls = line.substr(a + 1, b - a - 1);
    std::string path(line.substr(b + 1));
    if (ctrls.empty()) {
      if (line.substr(0, a) == "0") out[kUnified] = path;
      continue;
    }
    while (!ctrls.empty()) {
      size_t c = ctrls.find(',');
      out[std::string(ctrls.substr(0, c))] = path;
      if (c == std::string_view::npos) break;
      ctrls.remove_prefix(c + 1);
    }
  }
  return out;
}

std::string ControllerDir(const Roots& roots, const CgroupPaths& paths, const std::string& controller) {
  auto it = paths.find(controller);
  if (it == paths.end()) return {};
  for (const std::string& mount : {controller, std::string("cpu,cpuacct"), std::string("cpuacct,cpu")}) {
    if (mount != controller && controller != "cpu" && controller != "cpuacct") continue;
    std::string dir = CgroupDir(roots.cgroup + "/" + mount, it->second);
    if (!dir.empty() && IsDir(dir)) return dir;
  }
  return {};
}

std::string UnifiedDir(const Roots& roots, const CgroupPaths& paths) {
  for (const char* c : {"cpu", "cpuacct", "memory", "pids", "blkio"}) {
    if (!ControllerDir(roots, paths, c).empty()) return {};
  }
  auto it = paths.find(kUnified);
  if (it == paths.end()) return {};
  std::string dir = CgroupDir(roots.cgroup, it->second);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st {};
  if (dir.empty() || !IsDir(dir) || ::stat((dir + "/cgroup.controllers").c_str(), &st) != 0) return {};
  return dir;
}

CgroupStats ReadCgroupStats(const Roots& roots, const CgroupPaths& paths) {
  if (std::string d = UnifiedDir(roots, paths); !d.empty()) return ReadUnifiedStats(d);
  CgroupStats s;
  if (std::string d = ControllerDir(roots, paths, "cpuacct"); !d.empty()) {
    bool ok = false;
    auto st = ReadKV(d + "/cpuacct.stat", &ok);
    if (ok) {
      s.hasCPU = true;
      const uint64_t nsPerTick = 1000000000ull / ClockTicks();
      s.cpuUserNs = Key(st, "user", nsPerTick);
      s.cpuSystemNs = Key(st, "system", nsPerTick);
    }
    if ((s.cpuUsageNs = ReadOpt(d + "/cpuacct.usage"))) s.hasCPU = true;
  }
  if (std::string d = ControllerDir(roots, paths, "cpu"); !d.empty()) {
    s.shares = ReadOpt(d + "/cpu.shares");
    bool ok = false;
    auto st = ReadKV(d + "/cpu.stat", &ok);
    s.nrPeriods = Key(st, "nr_periods");
    s.nrThrottled = Key(st, "nr_throttled");
    s.throttledTimeNs = Key(st, "throttled_time");
    std::string text;
    if (ReadFile(d + "/cpu.cfs_quota_us", text)) (void)ParseNum(text, s.cfsQuotaUs);
    if (ReadFile(d + "/cpu.cfs_period_us", text)) (void)ParseNum(text, s.cfsPeriodUs);
  }
  if (std::string d = ControllerDir(roots, paths, "pids"); !d.empty()) {
    s.pidsCurrent = ReadOpt(d + "/pids.current");
    s.hasPids = s.pidsCurrent.has_value();
    if (uint64_t v = 0; ReadLimit(d + "/pids.max", v) == Limit::Value) s.pidsLimit = v;
  }
  if (std::string d = ControllerDir(roots, paths, "memory"); !d.empty()) {
    bool ok = false;
    s.memoryStat = ReadKV(d + "/memory.stat", &ok);
    s.hasMemory = ok;
    s.memUsage = ReadOpt(d + "/memory.usage_in_bytes");
    s.memLimit = ReadOpt(d + "/memory.limit_in_bytes");
    s.memSoftLimit = ReadOpt(d + "/memory.soft_limit_in_bytes");
    s.kmemUsage = ReadOpt(d + "/memory.kmem.usage_in_bytes");
    s.memFailCnt = ReadOpt(d + "/memory.failcnt");
    s.hasSwap = ReadUint(d + "/memory.memsw.usage_in_bytes", s.memswUsage);
  }
  if (std::string d = ControllerDir(roots, paths, "blkio"); !d.empty()) {
    bool a = ReadBlkio(d + "/blkio.throttle.io_service_bytes", s.ioBytes);
    bool b = ReadBlkio(d + "/blkio.throttle.io_serviced", s.ioOps);
    s.hasIO = a || b;
  }
  return s;
}

namespace {

// Processes of a tree read at most: far more than a container holds.
constexpr size_t kMaxTreePids = 1 << 16;

// `root` and its descendants, by the proc root's IDs.
std::vector<int32_t> ProcessTree(const Roots& roots, int32_t root) {
  std::vector<int32_t> out{root};
  std::set<int32_t> seen{root};
  for (size_t i = 0; i < out.size() && out.size() < kMaxTreePids; ++i) {
    const std::string tasks = roots.proc + "/" + std::to_string(out[i]) + "/task";
    DIR* d = ::opendir(tasks.c_str());
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string text;
      if (!ReadFile(tasks + "/" + e->d_name + "/children", text)) continue;
      std::istringstream in(text);
      for (int32_t child = 0; in >> child;) {
        if (child > 0 && seen.insert(child).second) out.push_back(child);
      }
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<int32_t> ReadCgroupPids(const Roots& roots, const CgroupPaths& paths, int mainPid) {
  std::vector<int32_t> out;
  std::string d = UnifiedDir(roots, paths);
  if (d.empty()) d = ControllerDir(roots, paths, "pids");
  if (d.empty()) d = ControllerDir(roots, paths, "memory");
  if (d.empty()) d = ControllerDir(roots, paths, "cpuacct");
  std::string text;
  if (d.empty() || !ReadFile(d + "/cgroup.procs", text)) return out;
  std::istringstream in(text);
  bool foreign = false;
  for (int32_t pid = 0; in >> pid;) {
    if (pid == 0) foreign = true;
    out.push_back(pid);
  }
  if (!foreign && !out.empty()) return out;
  if (mainPid <= 0) return {};
  return ProcessTree(roots, mainPid);
}

std::vector<InterfaceNetStats> ReadNetDev(const Roots& roots, int pid) {
  std::vector<InterfaceNetStats> out;
  std::string text;
  if (!ReadFile(roots.proc + "/" + std::to_string(pid) + "/net/dev", text)) return out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name == "lo" || name.empty()) continue;
    std::istringstream ls(line.substr(colon + 1));
    uint64_t f[16] = {0};
    int n = 0;
    while (n < 16 && ls >> f[n]) ++n;
    if (n < 10) continue;
    InterfaceNetStats s;
    s.NetworkName = name;
    s.BytesRcvd = f[0];
    s.PacketsRcvd = f[1];
    s.BytesSent = f[8];
    s.PacketsSent = f[9];
    out.push_back(std::move(s));
  }
  return out;
}

std::expected<int, util::Error> CountFDs(const Roots& roots, int pid) {
  const std::string dir = roots.proc + "/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(util::Errorf("cannot open %s: %s", dir, std::string(std::strerror(errno))));
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

std::map<std::string, std::string> ReadDeviceNames(const Roots& roots) {
  std::map<std::string, std::string> out;
  std::string text;
  if (!ReadFile(roots.proc + "/partitions", text)) return out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string major, minor, blocks, name;
    if (!(ls >> major >> minor >> blocks >> name)) continue;
    if (major == "major") continue;
    out[major + ":" + minor] = name;
  }
  return out;
}

std::shared_ptr<ContainerMetrics> ToContainerMetrics(const CgroupStats& s, std::optional<uint64_t> openFiles,
                                                     const std::map<std::string, std::string>& devices) {
  auto m = std::make_shared<ContainerMetrics>();
  if (s.hasCPU) {
    auto c = std::make_shared<ContainerCPUStats>();
    c->Timestsamp = util::Now();
    // This record has no room for an absent figure: those are 0 here.
    c->User = static_cast<double>(s.cpuUserNs.value_or(0) / 10000000);
    c->System = static_cast<double>(s.cpuSystemNs.value_or(0) / 10000000);
    c->UsageTotal = static_cast<double>(s.cpuUsageNs.value_or(0)) / 1e7;
    c->Shares = static_cast<double>(s.shares.value_or(0));
    c->NrThrottled = s.nrThrottled.value_or(0);
    // hundredths of a second, as the other times
    c->ThrottledTime = static_cast<double>(s.throttledTimeNs.value_or(0)) / 1e7;
    c->ThreadCount = s.pidsCurrent.value_or(0);
    m->CPU = std::move(c);
  }
  if (s.hasMemory) {
    auto mem = std::make_shared<ContainerMemStats>();
    auto get = [&](const char* k) {
      auto it = s.memoryStat.find(k);
      return it == s.memoryStat.end() ? uint64_t{0} : it->second;
    };
    mem->Cache = get("cache");
    mem->Swap = get("swap");
    mem->SwapPresent = s.memoryStat.contains("swap");
    mem->RSS = get("rss");
    mem->RSSHuge = get("rss_huge");
    mem->MappedFile = get("mapped_file");
    mem->Pgpgin = get("pgpgin");
    mem->Pgpgout = get("pgpgout");
    mem->Pgfault = get("pgfault");
    mem->Pgmajfault = get("pgmajfault");
    mem->InactiveAnon = get("inactive_anon");
    mem->ActiveAnon = get("active_anon");
    mem->InactiveFile = get("inactive_file");
    mem->ActiveFile = get("active_file");
    mem->Unevictable = get("unevictable");
    mem->HierarchicalMemoryLimit = get("hierarchical_memory_limit");
    mem->HierarchicalMemSWLimit = get("hierarchical_memsw_limit");
    mem->TotalCache = get("total_cache");
    mem->TotalRSS = get("total_rss");
    mem->TotalRSSHuge = get("total_rss_huge");
    mem->TotalMappedFile = get("total_mapped_file");
    mem->TotalPgpgIn = get("total_pgpgin");
    mem->TotalPgpgOut = get("total_pgpgout");
    mem->TotalPgFault = get("total_pgfault");
    mem->TotalPgMajFault = get("total_pgmajfault");
    mem->TotalInactiveAnon = get("total_inactive_anon");
    mem->TotalActiveAnon = get("total_active_anon");
    mem->TotalInactiveFile = get("total_inactive_file");
    mem->TotalActiveFile = get("total_active_file");
    mem->TotalUnevictable = get("total_unevictable");
    mem->MemUsageInBytes = s.memUsage.value_or(0);
    mem->SoftMemLimit = s.memSoftLimit.value_or(0);
    mem->KernMemUsage = s.kmemUsage.value_or(0);
    mem->MemFailCnt = s.memFailCnt.value_or(0);
    m->Memory = std::move(mem);
  }
  if (!s.hasIO && !openFiles) return m;
  auto io = std::make_shared<ContainerIOStats>();
  auto devName = [&](const std::string& key) {
    auto it = devices.find(key);
    return it == devices.end() ? key : it->second;
  };
  for (const auto& [dev, rw] : s.ioBytes) {
    io->ReadBytes += rw.first;
    io->WriteBytes += rw.second;
    io->DeviceReadBytes[devName(dev)] += rw.first;
    io->DeviceWriteBytes[devName(dev)] += rw.second;
  }
  for (const auto& [dev, rw] : s.ioOps) {
    io->ReadOperations += rw.first;
    io->WriteOperations += rw.second;
    io->DeviceReadOperations[devName(dev)] += rw.first;
    io->DeviceWriteOperations[devName(dev)] += rw.second;
  }
  io->OpenFiles = openFiles.value_or(0);
  io->OpenFilesCounted = openFiles.has_value();
  m->IO = std::move(io);
  return m;
}

ContainerLimits LimitsFromInspect(const docker::HostConfig& h) {
  ContainerLimits l;
  if (h.NanoCpus > 0) {
    l.CPULimit = static_cast<double>(h.NanoCpus) / 1e7;
  } else if (h.CpuQuota > 0 && h.CpuPeriod > 0) {
    l.CPULimit = static_cast<double>(h.CpuQuota) / static_cast<double>(h.CpuPeriod) * 100;
  }
  l.MemLimit = h.Memory > 0 ? static_cast<uint64_t>(h.Memory) : 0;
  l.ThreadLimit = h.PidsLimit > 0 ? static_cast<uint64_t>(h.PidsLimit) : 0;
  return l;
}

namespace {

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// One warning per key and path for the life of the process.
void WarnMissingRoot(const char* key, const std::string& path) {
  static util::Mutex mu;
  static std::set<std::string> warned;
  {
    util::MutexLock lock(mu);
    if (!warned.insert(std::string(key) + "=" + path).second) return;
  }
  (void)log::Warnf("%s is %q, which does not exist: no container figure is read from it", std::string(key), path);
}

std::string ConfiguredRoot(const char* key, const std::string& fallback) {
  std::string path = WithoutTrailingSlashes(config::Global().GetString(key));
  if (path.empty()) path = fallback;
  if (!IsDir(path)) WarnMissingRoot(key, path);
  return path;
}

}  // namespace

Roots RootsFromConfig() {
  Roots r;
  r.proc = ConfiguredRoot("container_proc_root", r.proc);
  r.cgroup = ConfiguredRoot("container_cgroup_root", r.cgroup);
  return r;
}

Provider::Provider(DockerGetter docker, std::optional<Roots> roots)
    : docker_(docker ? std::move(docker) : DockerGetter(&docker::GetDockerUtil)) {
  if (roots) std::call_once(rootsOnce_, [&] { roots_ = std::move(*roots); });
}

const Roots& Provider::roots() const {
  std::call_once(rootsOnce_, [this] { roots_ = RootsFromConfig(); });
  return roots_;
}

std::shared_ptr<const Provider::Snapshot> Provider::snapshot() const {
  util::ReaderLock lock(containersMu_);
  return containers_;
}

util::Error Provider::Prefetch() {
  auto du = docker_();
  if (!du) return du.error();
  auto [ctx, cancel] = util::WithTimeout(util::Background(), (*du)->QueryTimeout());
  auto list = (*du)->RawContainerList(ctx, {});
  cancel();
  if (!list) return list.error();
  std::vector<std::string> ids;
  ids.reserve(list->size());
  for (const auto& c : *list) ids.push_back(c.ID);
  return PrefetchListed(ids);
}

util::Error Provider::PrefetchListed(const std::vector<std::string>& ids) {
  util::MutexLock serial(prefetchMu_);
  auto du = docker_();
  if (!du) return du.error();
  const auto devices = ReadDeviceNames(roots());
  auto snap = std::make_shared<Snapshot>();
  for (const std::string& id : ids) {
    Bundle b;
    auto [ictx, icancel] = util::WithTimeout(util::Background(), (*du)->QueryTimeout());
    auto co = (*du)->Inspect(ictx, id, false);
    icancel();
    if (!co) {
      log::Debugf("Impossible to inspect container %s: %v", id, co.error());
      (*snap)[id] = std::move(b);
      continue;
    }
    if (auto t = util::ParseRFC3339(co->State.StartedAt)) {
      b.startTime = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
    } else {
      log::Debugf("Impossible to get start time for container %s: %v", id, t.error());
    }
    b.limits = std::make_shared<ContainerLimits>(LimitsFromInspect(co->Host));
    b.pid = static_cast<int>(co->State.Pid);
    std::string text;
    if (b.pid > 0 && ReadFile(roots().proc + "/" + std::to_string(b.pid) + "/cgroup", text)) {
      b.paths = ParseProcCgroup(text);
      const CgroupStats st = ReadCgroupStats(roots(), b.paths);
      std::optional<uint64_t> fds;
      for (int32_t pid : ReadCgroupPids(roots(), b.paths, b.pid)) {
        if (auto n = CountFDs(roots(), pid)) fds = fds.value_or(0) + static_cast<uint64_t>(*n);
      }
      b.metrics = ToContainerMetrics(st, fds, devices);
      b.net = ReadNetDev(roots(), b.pid);
    } else {
      log::Debugf("Impossible to get stats for container %s: %v", id,
                  util::Errorf("no control groups for its process %d", b.pid));
    }
    (*snap)[id] = std::move(b);
  }
  util::WriterLock lock(containersMu_);
  containers_ = std::move(snap);
  return {};
}

bool Provider::ContainerExists(const std::string& id) {
  auto s = snapshot();
  return s && s->contains(id);
}

namespace {
const util::Error& NotFound() {
  static const util::Error e("container not found");
  return e;
}
}  // namespace

std::expected<int64_t, util::Error> Provider::GetContainerStartTime(const std::string& id) {
  auto s = snapshot();
  if (!s || !s->contains(id)) return std::unexpected(NotFound());
  return s->at(id).startTime;
}

std::expected<std::shared_ptr<const ContainerMetrics>, util::Error> Provider::GetContainerMetrics(
    const std::string& id) {
  auto s = snapshot();
  if (!s || !s->contains(id)) return std::unexpected(NotFound());
  return s->at(id).metrics;
}

std::expected<std::shared_ptr<const ContainerLimits>, util::Error> Provider::GetContainerLimits(
    const std::string& id) {
  auto s = snapshot();
  if (!s || !s->contains(id)) return std::unexpected(NotFound());
  return s->at(id).limits;
}

std::expected<CgroupPaths, util::Error> Provider::GetCgroupPaths(const std::string& id) {
  auto s = snapshot();
  if (!s || !s->contains(id)) return std::unexpected(NotFound());
  return s->at(id).paths;
}

std::expected<ContainerNetStats, util::Error> Provider::GetNetworkMetrics(
    const std::string& id, const std::map<std::string, std::string>& networks) {
  auto s = snapshot();
  if (!s || !s->contains(id)) return std::unexpected(NotFound());
  ContainerNetStats out;
  for (const InterfaceNetStats& i : s->at(id).net) {
    auto st = std::make_shared<InterfaceNetStats>(i);
    if (auto it = networks.find(i.NetworkName); it != networks.end()) st->NetworkName = it->second;
    out.Interfaces.push_back(std::move(st));
  }
  return out;
}

std::expected<std::vector<int32_t>, util::Error> Provider::GetPIDs(const std::string& id) {
  auto s = snapshot();
  if (!s || !s->contains(id)) return std::unexpected(NotFound());
  return ReadCgroupPids(roots(), s->at(id).paths, s->at(id).pid);
}

std::expected<std::string, util::Error> Provider::ContainerIDForPID(int pid) {
  std::string text;
  if (!ReadFile(roots().proc + "/" + std::to_string(pid) + "/cgroup", text)) {
    return std::unexpected(util::Errorf("cannot read the control groups of process %d", pid));
  }
  return ContainerIDInPath(text);
}

std::expected<std::string, util::Error> Provider::GetAgentCID() { return containers::GetAgentCID(); }

std::expected<int, util::Error> Provider::GetNumFileDescriptors(int pid) { return CountFDs(roots(), pid); }

namespace {

// Rows read from a route table at most: far more than any host holds.
constexpr size_t kMaxRoutes = 1048576;

// The route table of <proc>/net/route, or of a process's network
// namespace when `pid` is set.
std::expected<std::vector<platform::sysinfo::Route>, util::Error> RouteTable(const Roots& roots,
                                                                             std::optional<int> pid) {
  platform::sysinfo::Roots sys;
  sys.proc = pid ? roots.proc + "/" + std::to_string(*pid) : roots.proc;
  return platform::sysinfo::ReadIPv4Routes(sys, kMaxRoutes);
}

}  // namespace

std::expected<std::vector<NetworkDestination>, util::Error> Provider::DetectNetworkDestinations(int pid) {
  auto routes = RouteTable(roots(), pid);
  if (!routes) return std::unexpected(routes.error());
  std::vector<NetworkDestination> out;
  out.reserve(routes->size());
  for (const auto& r : *routes) {
    out.push_back(NetworkDestination{.Interface = r.Iface, .Subnet = r.Destination, .Mask = r.Mask});
  }
  return out;
}

std::expected<std::pair<std::string, std::string>, util::Error> DefaultRoute(const Roots& roots) {
  auto routes = RouteTable(roots, std::nullopt);
  if (!routes) return std::unexpected(util::Error("cannot read the route table", routes.error()));
  for (const auto& r : *routes) {
    if (r.Destination != 0) continue;
    char buf[INET_ADDRSTRLEN] = {0};
    in_addr a{};
    a.s_addr = r.Gateway;  // the table holds the address in network order
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return std::make_pair(r.Iface, r.Gateway == 0 ? std::string() : std::string(buf));
  }
  return std::unexpected(util::Error("couldn't retrieve default gateway information"));
}

std::expected<std::optional<std::string>, util::Error> Provider::GetDefaultGateway() {
  auto r = DefaultRoute(roots());
  if (!r) return std::unexpected(r.error());
  if (r->second.empty()) return std::optional<std::string>();
  return std::optional<std::string>(r->second);
}

std::expected<std::vector<std::string>, util::Error> Provider::GetDefaultHostIPs() {
  auto r = DefaultRoute(roots());
  if (!r) return std::unexpected(r.error());
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(util::Error("cannot list the host's addresses"));
  std::vector<std::string> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || r->first != i->ifa_name) continue;
    char buf[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    out.emplace_back(buf);
    break;
  }
  ::freeifaddrs(list);
  if (out.empty()) return std::unexpected(util::Error("couldn't retrieve default gateway information"));
  return out;
}

}  // namespace kelvane::containers::cgroups
