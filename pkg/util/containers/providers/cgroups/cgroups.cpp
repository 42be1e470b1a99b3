/*
 * Turns the control-group files and /proc of a host into figures for containers, and serves them
 * from a snapshot. A prefetch takes container IDs, asks Docker for each one's main PID and limits,
 * finds the process's cgroup folders through a HostReader, and reads the counters from the v2
 * folder or the v1 controller folders. The raw figures become a metrics record, and the finished
 * map replaces the old snapshot in one step. Getters keyed by container ID answer from that
 * snapshot; those that take a PID or ask for routes and addresses read the host when called. The
 * HostReader holds per-run caches and counters, so a run starts with NewRun and one run at a time
 * uses the reader.
 */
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
#include <deque>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <unordered_map>

#include "pkg/util/containers/containers.h"
#include "pkg/util/log/log.h"
#include "pkg/util/rfc3339.h"
#include "pkg/util/strfmt.h"
#include "platform/sysinfo/sysinfo.h"

namespace kelvane::containers::cgroups {

namespace {

// Control-group and /proc files are small; a larger one is read in part.
constexpr size_t kMaxFileBytes = 4 << 20;

// At most `limit` bytes of `path` (a FIFO or a device never blocks the read).
bool ReadFile(const std::string& path, std::string& out, size_t limit = kMaxFileBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  out.clear();
  char buf[8192];
  bool ok = true;
  // Reaching `limit` is not a failure: the loop ends and the caller gets true with the truncated
  // text. A caller that cares has to compare the size with the limit itself.
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    // A read error returns false, but `out` keeps the bytes read before it. When the open fails,
    // `out` is not touched at all.
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

// stat follows symbolic links, so a link to a folder counts as a folder.
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Accepts the text only when, blanks trimmed, all of it is one number in range of T: "42\n" gives
// 42, while "max", "12 34" and an empty file fail. On failure `v` keeps the value it had, so
// callers can preset a default.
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
  // `*ok` says that the file was read, not that it held anything: an empty file gives true and an
  // empty map. Pairs are split on white space, and parsing ends at the first value that is not a
  // number, keeping the pairs before it.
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
    // The closing "Total 300" line has two fields, so the extraction of `v` fails and the line is
    // skipped. Counting it would add the sum as if it were another device.
    if (!(ls >> dev >> op >> v)) continue;
    if (dev.find(':') == std::string::npos) continue;
    // The other operations, such as Sync and Async, count the same requests again under another
    // heading, so they are passed over.
    if (op == "Read") out[dev].first = v;
    if (op == "Write") out[dev].second = v;
  }
  return true;
}

// None covers a missing file as well as text that is not a number; a real 0 stays distinct from
// both.
std::optional<uint64_t> ReadOpt(const std::string& path) {
  uint64_t v = 0;
  if (!ReadUint(path, v)) return std::nullopt;
  return v;
}

// `scale` converts units on the way out: a usage_usec of 5 with scale 1000 comes back as 5000
// nanoseconds. A missing key gives none rather than 0.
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
  // Unreadable content is reported like a missing file. `v` holds a limit only when the result is
  // Value.
  return ParseNum(text, v) ? Limit::Value : Limit::Absent;
}

// A v2 limit file: its value, UINT64_MAX for "max", none without the file.
std::optional<uint64_t> ReadUnifiedLimit(const std::string& path) {
  uint64_t v = 0;
  switch (ReadLimit(path, v)) {
    case Limit::Value:
      return v;
    case Limit::Unlimited:
      return std::numeric_limits<uint64_t>::max();
    case Limit::Absent:
      break;
  }
  return std::nullopt;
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
    // The first field has to look like "maj:min"; the remaining fields are name=value pairs in any
    // order. "8:0 rbytes=100 wbytes=20 rios=3 wios=1" gives ioBytes["8:0"] = {100, 20} and
    // ioOps["8:0"] = {3, 1}.
    if (!(ls >> dev) || dev.find(':') == std::string::npos) continue;
    while (ls >> field) {
      const size_t eq = field.find('=');
      if (eq == std::string::npos) continue;
      uint64_t v = 0;
      if (!ParseNum(std::string_view(field).substr(eq + 1), v)) continue;
      const std::string_view name = std::string_view(field).substr(0, eq);
      // operator[] creates the device's pair on first use with both halves at 0, so a line with
      // just one direction still yields a complete pair.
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
  // The order of the two loops matters: the v1 names are added first, so that the second loop
  // finds them and adds their totals. An "anon" of 4096 becomes "rss" 4096 and then "total_rss"
  // 4096; with the loops swapped, total_rss would be missing.
  static const std::pair<const char*, const char*> kNames[] = {
      {"anon", "rss"}, {"file", "cache"}, {"anon_thp", "rss_huge"}, {"file_mapped", "mapped_file"}};
  for (const auto& [v2, v1] : kNames) {
    if (auto it = st.find(v2); it != st.end()) st[v1] = it->second;
  }
  // v2 figures are hierarchical: the v1 totals are the same numbers.
  for (const char* k : {"rss", "cache", "rss_huge", "mapped_file", "pgfault", "pgmajfault", "inactive_anon",
                        "active_anon", "inactive_file", "active_file", "unevictable"}) {
    // Inserting into a std::map leaves its iterators valid, so `it` can still be read while the
    // new key is added.
    if (auto it = st.find(k); it != st.end()) st[std::string("total_") + k] = it->second;
  }
}

CgroupStats ReadUnifiedStats(const std::string& d) {
  CgroupStats s;
  s.unified = true;
  bool ok = false;
  // The condition is `ok`, set by the call in the initializer. The v2 times are in microseconds
  // and are scaled by 1000, so both cgroup versions fill the same nanosecond fields.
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
    // The file holds "quota period". "50000 100000" sets both figures; "max 100000" sets the
    // period and leaves the quota at its default, which is how an unlimited CPU shows.
    if (in >> quota >> period) {
      s.cfsPeriodUs = period;
      if (quota != "max") (void)ParseNum(quota, s.cfsQuotaUs);
    }
  }
  if (auto cur = ReadOpt(d + "/pids.current")) {
    s.hasPids = true;
    s.pidsCurrent = cur;
  }
  // "max" leaves pidsLimit unset, the same as a missing file. The memory limits below do tell the
  // two apart, because the sum of memory and swap limits depends on it.
  if (uint64_t v = 0; ReadLimit(d + "/pids.max", v) == Limit::Value) s.pidsLimit = v;
  s.memoryStat = ReadKV(d + "/memory.stat", &ok);
  // Either memory.stat or memory.current is enough to set hasMemory, so one missing file does not
  // hide the figures of the other.
  s.hasMemory = ok;
  AddV1MemoryNames(s.memoryStat);
  if (auto cur = ReadOpt(d + "/memory.current")) {
    s.hasMemory = true;
    s.memUsage = cur;
  }
  s.memLimit = ReadUnifiedLimit(d + "/memory.max");
  s.swapUsage = ReadOpt(d + "/memory.swap.current");
  s.swapLimit = ReadUnifiedLimit(d + "/memory.swap.max");
  // Times the usage reached memory.max: the counter v1 calls failcnt.
  if (auto ev = ReadKV(d + "/memory.events", &ok); ok) s.memFailCnt = Key(ev, "max");
  s.hasIO = ReadIOStat(d + "/io.stat", s);
  return s;
}

uint64_t ClockTicks() {
  // The tick rate is asked for once per process and kept; 100 stands in when sysconf gives no
  // positive answer, so the division by it in ReadStats never meets a zero.
  static const uint64_t hz = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<uint64_t>(v) : 100u;
  }();
  return hz;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string ContainerIDInPath(std::string_view text) {
  size_t run = 0;
  // Finds the first run of exactly 64 lower-case hex digits; a run of 65 is not an ID. The loop
  // goes one step past the end so that a run closing the text is checked too, as in "/docker/<id>"
  // with no newline after it. In "docker-<id>.scope" the "-" and the "." delimit the run.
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

}  // namespace

CgroupPaths ParseProcCgroup(std::string_view text) {
  CgroupPaths out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // A line is "id:controllers:path", split at its first two colons, so a path may itself contain
    // colons. "4:cpu,cpuacct:/docker/abc" stores "/docker/abc" under both "cpu" and "cpuacct".
    size_t a = line.find(':');
    if (a == std::string_view::npos) continue;
    size_t b = line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    std::string_view ctrls = line.substr(a + 1, b - a - 1);
    std::string path(line.substr(b + 1));
    if (ctrls.empty()) {
      // An empty controller list with hierarchy 0 is the v2 line, "0::/path". With another number
      // it names nothing that can be looked up and is dropped.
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

namespace {

// The deepest prefix a search for a cgroup folder tries.
constexpr int kMaxSearchDepth = 8;
// What a pass reads of one <proc>/<pid>/cgroup: a line per hierarchy.
constexpr size_t kMaxProcCgroupBytes = 64 << 10;

// The controllers a container's processes are found by, the first the
// paths name; the unified hierarchy last (a v2-only host).
constexpr const char* kProcessKeys[] = {"pids", "memory", "cpuacct", kUnified};
// The index of kUnified in kProcessKeys. Both ProcessKey overloads rely on that order, so this
// constant has to move with the array.
constexpr int kUnifiedKey = 3;

// "<controller>\n<path>" of the first of kProcessKeys that `text` (a
// /proc/<pid>/cgroup) names; "" when it names none.
std::string ProcessKey(std::string_view text) {
  // One past the last index means that nothing has been found yet; a lower `best` is a better
  // match. The text is scanned without building a map, as this runs for each process on the host.
  int best = kUnifiedKey + 1;
  std::string_view bestPath;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t a = line.find(':');
    const size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    std::string_view ctrls = line.substr(a + 1, b - a - 1);
    const std::string_view path = line.substr(b + 1);
    // The unified path is a fallback, taken only while nothing else has matched; a v1 match on a
    // later line still replaces it.
    if (ctrls.empty() && line.substr(0, a) == "0" && best > kUnifiedKey) {
      best = kUnifiedKey;
      bestPath = path;
    }
    while (!ctrls.empty()) {
      const size_t c = ctrls.find(',');
      // Only keys better than the current one are tried, so line order does not matter.
      // "5:memory:/a", "3:pids:/b" and "0::/c" set best to 1 and then to 0, and the result is
      // "pids\n/b".
      for (int k = 0; k < best && k < kUnifiedKey; ++k) {
        if (ctrls.substr(0, c) == kProcessKeys[k]) best = k, bestPath = path;
      }
      ctrls = c == std::string_view::npos ? std::string_view() : ctrls.substr(c + 1);
    }
  }
  if (best > kUnifiedKey) return {};
  return std::string(kProcessKeys[best]) + '\n' + std::string(bestPath);
}

// Builds the key from parsed paths in the same order and format as the overload above. The two
// have to agree, or Pids would look up a key under which scanProcesses filed nothing.
std::string ProcessKey(const CgroupPaths& paths) {
  for (const char* k : kProcessKeys) {
    if (auto it = paths.find(k); it != paths.end()) return std::string(k) + '\n' + it->second;
  }
  return {};
}

bool IsPidName(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

}  // namespace

// The folders a run's searches listed under one base, breadth first, each
// kept as its parent's index and its name: a path is rebuilt from them.
struct HostReader::Listing {
  struct Folder {
    // An index rather than a pointer, because `folders` is a vector that moves its elements as it
    // grows.
    size_t parent = 0;
    int depth = 0;
    std::string_view name;  // in `names`; the base's is ""
  };
  std::deque<std::string> names;  // never moved: the views stay valid
  // Index 0 is the base. Children are appended when their parent is listed, and folders are listed
  // in index order, so a lower index is never deeper than a higher one. findPrefix relies on this
  // to try shallow folders first.
  std::vector<Folder> folders{Folder{}};
  size_t listed = 0;                                         // folders[0, listed) listed
  std::unordered_multimap<std::string_view, size_t> byName;  // a folder's name -> its parent's index

  // The path of folders[i] relative to the base ("" the base itself).
  std::string rel(size_t i) const {
    // Climbs from the folder to the base and then joins the names in reverse: a "docker" whose
    // parent is "system.slice" gives "/system.slice/docker".
    std::vector<std::string_view> parts;
    for (; i != 0; i = folders[i].parent) parts.push_back(folders[i].name);
    std::string out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) out.append("/").append(*it);
    return out;
  }
};

HostReader::HostReader(Roots roots, WalkBounds bounds) : roots_(std::move(roots)), bounds_(bounds) {}

void HostReader::NewRun() {
  // The new number also lets each bound log its warning again. prefixes_ is deliberately left out
  // of the reset, as cgroupDir checks a prefix against the file system before each use;
  // procRootsNamespace_ stays too. Misses are dropped, so a folder not found in one run is
  // searched for again in the next.
  ++run_;
  counts_ = {};
  misses_.clear();
  listings_.clear();
  scanned_ = false;
  processes_.clear();
  openFiles_.clear();
  searchBytesFull_ = false;
}

// Each call is counted, but a bound logs once per run: `warnedRun` is the caller's own record of
// the run in which that bound last warned.
void HostReader::cut(size_t& warnedRun, const char* what, size_t bound) {
  ++counts_.cut;
  if (warnedRun == run_) return;
  warnedRun = run_;
  (void)log::Warnf("Container figures: %s stopped at its bound of %d a run; what lies past it is left out of this run",
                   std::string(what), bound);
}

std::string HostReader::cgroupDir(const std::string& base, const std::string& path) {
  // A cgroup path is shown relative to the reader's cgroup namespace, so a process outside it gets
  // leading "/.." parts. These cannot be joined to the mount; the real prefix has to be found by
  // search.
  if (!path.starts_with("/..")) return base + path;
  std::string_view rest = path;
  while (rest.starts_with("/..")) rest.remove_prefix(3);
  if (rest.empty() || rest.front() != '/') return {};
  const std::string tail(rest);
  // Paths that climb equally far from one base share a cached prefix. "/../../docker/abc" leaves
  // the tail "/docker/abc" with 6 characters removed, so the key ends in 6; with "/system.slice"
  // cached, the result is base + "/system.slice/docker/abc". The IsDir check turns down a prefix
  // that does not fit this tail, and a new search then replaces it.
  const std::string key = base + "\n" + std::to_string(path.size() - rest.size());
  if (auto it = prefixes_.find(key); it != prefixes_.end() && IsDir(base + it->second + tail)) {
    return base + it->second + tail;
  }
  const std::string miss = base + "\n" + path;
  // A failed search may have listed many folders, so the same path is not searched for twice in a
  // run.
  if (misses_.contains(miss)) return {};
  auto prefix = findPrefix(base, tail);
  if (!prefix) {
    misses_.insert(miss);
    ++counts_.searchesMissed;
    return {};
  }
  prefixes_[key] = *prefix;
  return base + *prefix + tail;
}

// The shallowest folder under `base` (to kMaxSearchDepth) that holds
// `rest`, from the folders this run's searches listed, listing more only
// when those hold none.
std::optional<std::string> HostReader::findPrefix(const std::string& base, const std::string& rest) {
  // The first component of the tail, "docker" for "/docker/abc". Only folders with a child of that
  // name can be the prefix, which saves a stat on all the others. A tail of just "/" has no first
  // component and is matched against the base itself.
  const std::string first = rest.substr(1, rest.find('/', 1) - 1);
  if (first.empty()) return IsDir(base + rest) ? std::optional<std::string>("") : std::nullopt;
  auto& slot = listings_[base];
  if (!slot) slot = std::make_shared<Listing>();
  Listing& l = *slot;
  // The lookup by name returns earlier parents again after each listing; this set keeps them from
  // being checked twice.
  std::set<size_t> tried;
  for (;;) {
    std::vector<size_t> parents;
    const auto [from, to] = l.byName.equal_range(first);
    for (auto it = from; it != to; ++it) {
      if (!tried.contains(it->second)) parents.push_back(it->second);
    }
    // Index order is breadth-first order, so sorting puts the shallowest candidate first; the
    // multimap alone promises no such order.
    std::sort(parents.begin(), parents.end());
    for (size_t p : parents) {
      tried.insert(p);
      if (std::string rel = l.rel(p); IsDir(base + rel + rest)) return rel;
    }
    if (!listNext(base, l)) return std::nullopt;
  }
}

// Lists the next folder of `l`; false when none is left or a bound stops it.
bool HostReader::listNext(const std::string& base, Listing& l) {
  while (l.listed < l.folders.size() && l.folders[l.listed].depth > kMaxSearchDepth) ++l.listed;
  // Folders below kMaxSearchDepth are recorded but were skipped above without being listed, so a
  // folder at depth 8 can still be a prefix while one at depth 9 cannot.
  if (l.listed >= l.folders.size()) return false;
  if (counts_.searchFolders >= bounds_.searchFolders) {
    cut(foldersWarned_, "the search for cgroup folders (folders listed)", bounds_.searchFolders);
    return false;
  }
  if (counts_.searchEntries >= bounds_.searchEntries) {
    cut(entriesWarned_, "the search for cgroup folders (entries read)", bounds_.searchEntries);
    return false;
  }
  if (searchBytesFull_) {
    cut(bytesWarned_, "the search for cgroup folders (bytes kept)", bounds_.searchBytes);
    return false;
  }
  // The folder counts as listed before it is opened, so one that cannot be opened is not tried
  // again. The result is then still true, as other folders may be left.
  const size_t parent = l.listed++;
  ++counts_.searchFolders;
  DIR* d = ::opendir((base + l.rel(parent)).c_str());
  if (d == nullptr) return true;
  while (dirent* e = ::readdir(d)) {
    // Stops in the middle of a folder when the run's entries are used up. The cut is reported by
    // the next call, and only if the search still needs more folders.
    if (counts_.searchEntries >= bounds_.searchEntries) break;
    ++counts_.searchEntries;
    // The type comes from the directory entry itself, without a stat. Symbolic links are not
    // followed, so the walk cannot loop.
    if (e->d_name[0] == '.' || e->d_type != DT_DIR) continue;
    const std::string_view name(e->d_name);
    // Checked before the name is stored, so the bytes kept stay within the bound. Each entry is
    // charged a fixed overhead on top of its name.
    if (counts_.searchBytes + name.size() + kSearchEntryBytes > bounds_.searchBytes) {
      searchBytesFull_ = true;
      break;
    }
    counts_.searchBytes += name.size() + kSearchEntryBytes;
    // The name has to be copied, as readdir may reuse its buffer. The view points at the copy in
    // the deque, which appending does not move, and both `folders` and `byName` share it.
    const std::string_view kept = l.names.emplace_back(name);
    l.folders.push_back({.parent = parent, .depth = l.folders[parent].depth + 1, .name = kept});
    l.byName.emplace(kept, parent);
  }
  ::closedir(d);
  return true;
}

std::string HostReader::ControllerDir(const CgroupPaths& paths, const std::string& controller) {
  auto it = paths.find(controller);
  if (it == paths.end()) return {};
  // v1 hosts often mount cpu and cpuacct together. For "cpu" the folders tried are "cpu",
  // "cpu,cpuacct" and "cpuacct,cpu"; for other controllers just their own name. An empty result
  // means that no folder was found.
  for (const std::string& mount : {controller, std::string("cpu,cpuacct"), std::string("cpuacct,cpu")}) {
    if (mount != controller && controller != "cpu" && controller != "cpuacct") continue;
    std::string dir = cgroupDir(roots_.cgroup + "/" + mount, it->second);
    if (!dir.empty() && IsDir(dir)) return dir;
  }
  return {};
}

std::string HostReader::UnifiedDir(const CgroupPaths& paths) {
  // A hybrid host has a unified line as well as v1 controllers. If even one v1 folder exists, the
  // figures come from v1 and this returns "".
  for (const char* c : {"cpu", "cpuacct", "memory", "pids", "blkio"}) {
    if (!ControllerDir(paths, c).empty()) return {};
  }
  auto it = paths.find(kUnified);
  if (it == paths.end()) return {};
  std::string dir = cgroupDir(roots_.cgroup, it->second);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st {};
  // cgroup.controllers exists in v2 cgroup folders, so its presence shows that the folder really
  // belongs to the unified hierarchy and is not just a folder at that path.
  if (dir.empty() || !IsDir(dir) || ::stat((dir + "/cgroup.controllers").c_str(), &st) != 0) return {};
  return dir;
}

CgroupStats HostReader::ReadStats(const CgroupPaths& paths) {
  // On v2 one folder holds all the files. On v1 each controller has its own, so each block below
  // stands alone and a missing controller leaves its fields unset.
  if (std::string d = UnifiedDir(paths); !d.empty()) return ReadUnifiedStats(d);
  CgroupStats s;
  if (std::string d = ControllerDir(paths, "cpuacct"); !d.empty()) {
    bool ok = false;
    auto st = ReadKV(d + "/cpuacct.stat", &ok);
    if (ok) {
      s.hasCPU = true;
      // cpuacct.stat counts clock ticks. At 100 ticks a second one tick is 10,000,000 ns, so 250
      // ticks become 2,500,000,000 ns.
      const uint64_t nsPerTick = 1000000000ull / ClockTicks();
      s.cpuUserNs = Key(st, "user", nsPerTick);
      s.cpuSystemNs = Key(st, "system", nsPerTick);
    }
    // The assignment is also the condition: the total alone is enough to set hasCPU, even when
    // cpuacct.stat could not be read.
    if ((s.cpuUsageNs = ReadOpt(d + "/cpuacct.usage"))) s.hasCPU = true;
  }
  if (std::string d = ControllerDir(paths, "cpu"); !d.empty()) {
    s.shares = ReadOpt(d + "/cpu.shares");
    bool ok = false;
    auto st = ReadKV(d + "/cpu.stat", &ok);
    // `ok` is not consulted: without the file the map is empty and these three come out as none.
    s.nrPeriods = Key(st, "nr_periods");
    s.nrThrottled = Key(st, "nr_throttled");
    s.throttledTimeNs = Key(st, "throttled_time");
    std::string text;
    if (ReadFile(d + "/cpu.cfs_quota_us", text)) (void)ParseNum(text, s.cfsQuotaUs);
    if (ReadFile(d + "/cpu.cfs_period_us", text)) (void)ParseNum(text, s.cfsPeriodUs);
  }
  if (std::string d = ControllerDir(paths, "pids"); !d.empty()) {
    s.pidsCurrent = ReadOpt(d + "/pids.current");
    s.hasPids = s.pidsCurrent.has_value();
    if (uint64_t v = 0; ReadLimit(d + "/pids.max", v) == Limit::Value) s.pidsLimit = v;
  }
  if (std::string d = ControllerDir(paths, "memory"); !d.empty()) {
    bool ok = false;
    s.memoryStat = ReadKV(d + "/memory.stat", &ok);
    s.hasMemory = ok;
    s.memUsage = ReadOpt(d + "/memory.usage_in_bytes");
    s.memLimit = ReadOpt(d + "/memory.limit_in_bytes");
    s.memSoftLimit = ReadOpt(d + "/memory.soft_limit_in_bytes");
    s.kmemUsage = ReadOpt(d + "/memory.kmem.usage_in_bytes");
    s.memFailCnt = ReadOpt(d + "/memory.failcnt");
    // The memsw files are there only when the kernel accounts for swap, so hasSwap tells a real 0
    // from no figure.
    s.hasSwap = ReadUint(d + "/memory.memsw.usage_in_bytes", s.memswUsage);
  }
  if (std::string d = ControllerDir(paths, "blkio"); !d.empty()) {
    bool a = ReadBlkio(d + "/blkio.throttle.io_service_bytes", s.ioBytes);
    bool b = ReadBlkio(d + "/blkio.throttle.io_serviced", s.ioOps);
    s.hasIO = a || b;
  }
  return s;
}

// At most `limit` bytes of the file `name` under the folder `dir`, into
// `out`; a short read is the file's end (as /proc's files give them).
void ReadAt(int dir, const char* name, size_t limit, std::string& out) {
  // Cleared before the open, so a process that has exited since its name was listed leaves empty
  // text and not that of the process before it. Opening relative to the folder's descriptor saves
  // resolving the proc root's path each time.
  out.clear();
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  char buf[4096];
  while (out.size() < limit) {
    const size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < want) break;
  }
  ::close(fd);
}

// One pass over <proc>: each process under the key of its cgroup file.
void HostReader::scanProcesses() {
  // Set before the folder is opened, so a failure is not repeated for each container of the run.
  scanned_ = true;
  DIR* d = ::opendir(roots_.proc.c_str());
  if (d == nullptr) return;
  std::string name, text;
  while (dirent* e = ::readdir(d)) {
    if (!IsPidName(e->d_name)) continue;
    if (counts_.processFiles >= bounds_.processFiles) {
      cut(processFilesWarned_, "the pass over the host's processes (files read)", bounds_.processFiles);
      break;
    }
    if (counts_.processBytes >= bounds_.processBytes) {
      cut(processBytesWarned_, "the pass over the host's processes (bytes read)", bounds_.processBytes);
      break;
    }
    int32_t pid = 0;
    // A name of digits too large for an int32_t fails here and is skipped before it counts against
    // the bounds.
    if (!ParseNum(std::string_view(e->d_name), pid) || pid <= 0) continue;
    ++counts_.processFiles;
    // The check above leaves at least one byte in the budget, so the limit is above 0 and the
    // running total cannot pass its bound.
    const size_t limit = std::min(kMaxProcCgroupBytes, bounds_.processBytes - counts_.processBytes);
    name.assign(e->d_name).append("/cgroup");
    ReadAt(::dirfd(d), name.c_str(), limit, text);
    counts_.processBytes += text.size();
    // A path cut short would file the process under the wrong cgroup. With no newline in the text,
    // rfind gives npos, npos + 1 wraps to 0, and the whole text is dropped.
    if (text.size() == limit) text.erase(text.rfind('\n') + 1);  // read in part: its whole lines
    if (std::string key = ProcessKey(text); !key.empty()) processes_[std::move(key)].push_back(pid);
  }
  ::closedir(d);
}

// cgroup.procs of the cgroup's folder when the reader numbers processes as
// the proc root does (its own PID there is the one it has); none when it
// does not, or the file is missing or names a process 0 (one outside the
// reader's namespace).
std::optional<std::vector<int32_t>> HostReader::cgroupProcs(const CgroupPaths& paths) {
  // Worked out once and kept for the reader's lifetime. <proc>/self names the reader's PID as that
  // proc mount counts it: if the link says "4321" while getpid() says 7, the mount numbers another
  // namespace, and the PIDs in cgroup.procs would not match its folders.
  if (!procRootsNamespace_) {
    char link[32] = {0};
    const ssize_t n = ::readlink((roots_.proc + "/self").c_str(), link, sizeof link - 1);
    procRootsNamespace_ = n > 0 && std::string_view(link, static_cast<size_t>(n)) == std::to_string(::getpid());
  }
  if (!*procRootsNamespace_) return std::nullopt;
  std::string d = UnifiedDir(paths);
  if (d.empty()) d = ControllerDir(paths, "pids");
  if (d.empty()) d = ControllerDir(paths, "memory");
  if (d.empty()) d = ControllerDir(paths, "cpuacct");
  std::string text;
  if (d.empty() || !ReadFile(d + "/cgroup.procs", text)) return std::nullopt;
  std::vector<int32_t> out;
  std::istringstream in(text);
  for (int32_t pid = 0; in >> pid;) {
    // One such process discards the whole list and not just its entry, so that the caller falls
    // back to the scan of <proc> instead of returning a list with a gap.
    if (pid <= 0) return std::nullopt;
    out.push_back(pid);
  }
  return out;
}

std::vector<int32_t> HostReader::Pids(const CgroupPaths& paths, int mainPid) {
  std::vector<int32_t> out;
  // An empty list from cgroup.procs still counts as an answer; the scan is used only when there is
  // none. The scan runs once per run, on first need, and serves all later containers.
  if (auto procs = cgroupProcs(paths)) {
    out = std::move(*procs);
  } else if (const std::string key = ProcessKey(paths); !key.empty()) {
    if (!scanned_) scanProcesses();
    if (auto it = processes_.find(key); it != processes_.end()) out = it->second;
  }
  // The main process is added even when neither source listed it. Sorting comes first because
  // std::unique drops only neighbouring duplicates: {30, 12} with main PID 12 becomes {12, 30}.
  if (mainPid > 0) out.push_back(mainPid);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<uint64_t> HostReader::OpenFiles(const std::vector<int32_t>& pids) {
  std::optional<uint64_t> total;
  for (int32_t pid : pids) {
    // The count is kept per PID for the run, so a process that appears in several lists is read
    // once. A stored none means that its folder could not be opened; it is left out of the sum, so
    // 10, none and 5 give 15.
    auto [it, fresh] = openFiles_.try_emplace(pid);
    if (fresh && !countOpenFiles(pid, it->second)) {
      // The entry is removed because its none would later pass for a folder that could not be
      // opened. The whole result is none, as a partial sum would look like a real but lower count.
      openFiles_.erase(it);
      cut(fdWarned_, "counting the containers' open files (descriptors)", bounds_.fdEntries);
      return std::nullopt;
    }
    if (it->second) total = total.value_or(0) + *it->second;
  }
  return total;
}

// The descriptors in <proc>/<pid>/fd into `n` (empty when the folder cannot
// be opened); false when the run's bound stopped the count.
bool HostReader::countOpenFiles(int32_t pid, std::optional<uint64_t>& n) {
  n.reset();
  DIR* d = ::opendir((roots_.proc + "/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return true;
  ++counts_.fdFolders;
  uint64_t count = 0;
  bool stopped = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // Tested only once there is another descriptor to count, so a folder that ends exactly at the
    // bound is still complete.
    if ((stopped = counts_.fdEntries >= bounds_.fdEntries)) break;
    ++counts_.fdEntries;
    ++count;
  }
  ::closedir(d);
  if (!stopped) n = count;
  return !stopped;
}

// This and the two functions below build a reader for a single call, so nothing found is
// remembered between calls. Provider keeps one reader for its runs instead.
std::string ControllerDir(const Roots& roots, const CgroupPaths& paths, const std::string& controller) {
  return HostReader(roots).ControllerDir(paths, controller);
}

std::string UnifiedDir(const Roots& roots, const CgroupPaths& paths) { return HostReader(roots).UnifiedDir(paths); }

CgroupStats ReadCgroupStats(const Roots& roots, const CgroupPaths& paths) { return HostReader(roots).ReadStats(paths); }

std::vector<InterfaceNetStats> ReadNetDev(const Roots& roots, int pid) {
  std::vector<InterfaceNetStats> out;
  std::string text;
  if (!ReadFile(roots.proc + "/" + std::to_string(pid) + "/net/dev", text)) return out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    // The two heading lines of net/dev contain no colon and drop out here.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name == "lo" || name.empty()) continue;
    std::istringstream ls(line.substr(colon + 1));
    uint64_t f[16] = {0};
    int n = 0;
    while (n < 16 && ls >> f[n]) ++n;
    // Ten columns are needed, because the last one used is f[9]. The first eight describe received
    // traffic and the next eight sent traffic, so bytes and packets sit at 0 and 1, and again at 8
    // and 9.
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
    // The heading "major minor #blocks name" has four fields and would otherwise pass as a device.
    // A row "8 0 1000 sda" maps "8:0" to "sda", the same form of key as in the blkio and io.stat
    // figures.
    if (major == "major") continue;
    out[major + ":" + minor] = name;
  }
  return out;
}

namespace {

// v2's memory.stat has neither the hierarchical limits nor "swap": the
// limit is memory.max, the swap memory.swap.current, and the limit of
// memory and swap together (v1's memsw limit) memory.max plus
// memory.swap.max, unlimited when either is.
void FillUnifiedLimits(const CgroupStats& s, ContainerMemStats& mem) {
  constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
  mem.HierarchicalMemoryLimit = s.memLimit.value_or(0);
  if (s.swapUsage) {
    mem.Swap = *s.swapUsage;
    mem.SwapPresent = true;
  }
  // Without both limits no sum can be formed, and the field keeps what the caller put there.
  if (!s.memLimit || !s.swapLimit) return;
  const uint64_t a = *s.memLimit, b = *s.swapLimit;
  // The comparison with kUnlimited - a detects an overflow before adding. 1073741824 of memory and
  // 536870912 of swap give 1610612736; if either is unlimited or the sum would not fit, the result
  // is unlimited instead of a small wrapped number.
  mem.HierarchicalMemSWLimit = a == kUnlimited || b == kUnlimited || b > kUnlimited - a ? kUnlimited : a + b;
}

}  // namespace

std::shared_ptr<ContainerMetrics> ToContainerMetrics(const CgroupStats& s, std::optional<uint64_t> openFiles,
                                                     const std::map<std::string, std::string>& devices) {
  auto m = std::make_shared<ContainerMetrics>();
  if (s.hasCPU) {
    auto c = std::make_shared<ContainerCPUStats>();
    c->Timestsamp = util::Now();
    // This record has no room for an absent figure: those are 0 here.
    c->User = static_cast<double>(s.cpuUserNs.value_or(0) / 10000000);
    c->System = static_cast<double>(s.cpuSystemNs.value_or(0) / 10000000);
    // 10,000,000 ns are a hundredth of a second. The total keeps its fraction, while user and
    // system time above are divided as integers: 25,000,000 ns give 2.5 here and 2 there.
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
    // Tells a swap of 0 from a kernel that does not report swap, as `get` returns 0 for both.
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
    // Has to follow the lookups above: v2's memory.stat lacks these limit keys, so the lookups
    // store 0, which would overwrite the values filled in here.
    if (s.unified) FillUnifiedLimits(s, *mem);
    mem->MemUsageInBytes = s.memUsage.value_or(0);
    mem->SoftMemLimit = s.memSoftLimit.value_or(0);
    mem->KernMemUsage = s.kmemUsage.value_or(0);
    mem->MemFailCnt = s.memFailCnt.value_or(0);
    m->Memory = std::move(mem);
  }
  // IO stays null when there is neither an I/O figure nor a count of open files. One of the two is
  // enough to create the record, since it carries both.
  if (!s.hasIO && !openFiles) return m;
  auto io = std::make_shared<ContainerIOStats>();
  auto devName = [&](const std::string& key) {
    auto it = devices.find(key);
    // A device missing from the partition table keeps its "maj:min" as its name, so its figures
    // are not lost.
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
  // Separates a count of 0 from no count, which OpenFiles alone shows as the same 0.
  io->OpenFilesCounted = openFiles.has_value();
  m->IO = std::move(io);
  return m;
}

ContainerLimits LimitsFromInspect(const docker::HostConfig& h) {
  ContainerLimits l;
  // The limit is a percentage of one CPU. NanoCpus takes precedence: 1,500,000,000 gives 150.
  // Otherwise quota over period is used, so 50000 over 100000 gives 50. With neither, CPULimit
  // keeps its default.
  if (h.NanoCpus > 0) {
    l.CPULimit = static_cast<double>(h.NanoCpus) / 1e7;
  } else if (h.CpuQuota > 0 && h.CpuPeriod > 0) {
    l.CPULimit = static_cast<double>(h.CpuQuota) / static_cast<double>(h.CpuPeriod) * 100;
  }
  // Docker uses 0 and negative numbers for no limit. Both become 0, which also keeps a -1 from
  // turning into a huge unsigned number.
  l.MemLimit = h.Memory > 0 ? static_cast<uint64_t>(h.Memory) : 0;
  l.ThreadLimit = h.PidsLimit > 0 ? static_cast<uint64_t>(h.PidsLimit) : 0;
  return l;
}

Provider::Provider(DockerGetter docker, RootsSource roots)
    : docker_(docker ? std::move(docker) : DockerGetter(&docker::GetDockerUtil)), rootsSource_(std::move(roots)) {}

Provider::Provider(DockerGetter docker, Roots roots)
    : Provider(std::move(docker), RootsSource([r = std::move(roots)] { return r; })) {}

const Roots& Provider::roots() const {
  // The source is called on first use, not at construction, and once even with several threads.
  // After that roots_ does not change, so the reference can be read without a lock.
  std::call_once(rootsOnce_, [this] {
    if (rootsSource_) roots_ = rootsSource_();
  });
  return roots_;
}

std::shared_ptr<const Provider::Snapshot> Provider::snapshot() const {
  util::ReaderLock lock(containersMu_);
  // Copies the shared pointer under the lock. The caller can then read the map without a lock,
  // because a published map is not modified again and the copy keeps it alive after a newer one
  // replaces it. Null until the first prefetch finishes.
  return containers_;
}

util::Error Provider::Prefetch() {
  auto du = docker_();
  if (!du) return du.error();
  auto [ctx, cancel] = util::WithTimeout(util::Background(), (*du)->QueryTimeout());
  auto list = (*du)->RawContainerList(ctx, {});
  // Released before the result is examined, so the error path frees the timeout as well.
  cancel();
  if (!list) return list.error();
  std::vector<std::string> ids;
  ids.reserve(list->size());
  for (const auto& c : *list) ids.push_back(c.ID);
  return PrefetchListed(ids);
}

util::Error Provider::PrefetchListed(const std::vector<std::string>& ids) {
  // Held for the whole run, because reader_ and its caches have no lock of their own.
  // containersMu_ is taken only for the swap at the end, so getters keep answering from the old
  // snapshot while the host is read.
  util::MutexLock serial(prefetchMu_);
  auto du = docker_();
  // Returning here leaves the previous snapshot in place.
  if (!du) return du.error();
  // Created once and kept, so the cgroup prefixes found in one run are reused by the next.
  if (!reader_) reader_ = std::make_unique<HostReader>(roots());
  reader_->NewRun();
  const auto devices = ReadDeviceNames(roots());
  auto snap = std::make_shared<Snapshot>();
  // Each listed ID gets an entry, even if its inspection fails; a bundle with nothing filled in
  // still makes the container count as existing.
  for (const std::string& id : ids) (*snap)[id] = inspected(**du, id, devices);
  util::WriterLock lock(containersMu_);
  containers_ = std::move(snap);
  return {};
}

// Uses reader_, so the caller has to hold prefetchMu_. Each part that fails leaves its fields at
// their defaults and the rest is still filled in.
Provider::Bundle Provider::inspected(docker::DockerUtil& du, const std::string& id,
                                     const std::map<std::string, std::string>& devices) {
  Bundle b;
  auto [ictx, icancel] = util::WithTimeout(util::Background(), du.QueryTimeout());
  auto co = du.Inspect(ictx, id, false);
  icancel();
  if (!co) {
    log::Debugf("Impossible to inspect container %s: %v", id, co.error());
    return b;
  }
  if (auto t = util::ParseRFC3339(co->State.StartedAt)) {
    b.startTime = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
  } else {
    log::Debugf("Impossible to get start time for container %s: %v", id, t.error());
  }
  b.limits = std::make_shared<ContainerLimits>(LimitsFromInspect(co->Host));
  b.pid = static_cast<int>(co->State.Pid);
  std::string text;
  // A container that is not running has PID 0 and gets no figures, though its limits and start
  // time are already set by then.
  if (b.pid > 0 && ReadFile(roots().proc + "/" + std::to_string(b.pid) + "/cgroup", text)) {
    b.paths = ParseProcCgroup(text);
    const CgroupStats st = reader_->ReadStats(b.paths);
    // The process list comes before the metrics, as the count of open files is taken over these
    // PIDs.
    b.pids = reader_->Pids(b.paths, b.pid);
    b.metrics = ToContainerMetrics(st, reader_->OpenFiles(b.pids), devices);
    b.net = ReadNetDev(roots(), b.pid);
  } else {
    log::Debugf("Impossible to get stats for container %s: %v", id,
                util::Errorf("no control groups for its process %d", b.pid));
  }
  return b;
}

bool Provider::ContainerExists(const std::string& id) {
  // Answers for the last prefetch, not for the present moment; before the first one the result is
  // false.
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
  // Success means that the container is in the snapshot, not that its figures were read: `metrics`
  // is not set for one that was stopped or could not be inspected.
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
    // Works on a copy, because the snapshot is shared with other readers and must not be renamed
    // in place. With {"eth0", "bridge"} in `networks`, eth0 is reported as "bridge"; an interface
    // without an entry keeps its own name.
    auto st = std::make_shared<InterfaceNetStats>(i);
    if (auto it = networks.find(i.NetworkName); it != networks.end()) st->NetworkName = it->second;
    out.Interfaces.push_back(std::move(st));
  }
  return out;
}

std::expected<std::vector<int32_t>, util::Error> Provider::GetPIDs(const std::string& id) {
  auto s = snapshot();
  if (!s || !s->contains(id)) return std::unexpected(NotFound());
  return s->at(id).pids;
}

std::expected<std::string, util::Error> Provider::ContainerIDForPID(int pid) {
  std::string text;
  if (!ReadFile(roots().proc + "/" + std::to_string(pid) + "/cgroup", text)) {
    return std::unexpected(util::Errorf("cannot read the control groups of process %d", pid));
  }
  // Reads the live process, not the snapshot. A process whose cgroup paths hold no container ID
  // gives an empty string as a success; only an unreadable file is an error.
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
  platform::sysinfo::Roots sys = roots;
  // With the root "/proc" and PID 42 the root becomes "/proc/42", so the same net/route below it
  // is that process's own table. Only this local copy of the roots is changed.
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
    // A destination of 0 marks a default route; the first such row decides both the interface and
    // the gateway.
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
  // Three outcomes: an error when there is no default route or the table cannot be read, a success
  // with no value when the route has no gateway, and otherwise the address as text.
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
    // An interface without an address has a null ifa_addr, so that test has to come first. The
    // interface must be the one the default route uses.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || r->first != i->ifa_name) continue;
    char buf[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    out.emplace_back(buf);
    // The first IPv4 address is enough, so the list returned holds exactly one. It was copied into
    // a string, so freeing the system's list afterwards does not affect it.
    break;
  }
  ::freeifaddrs(list);
  if (out.empty()) return std::unexpected(util::Error("couldn't retrieve default gateway information"));
  return out;
}

}  // namespace kelvane::containers::cgroups
