// The Linux source of the performance counters: /proc/stat for processor
// times and the run queue, /proc/meminfo for memory, /proc/diskstats for
// disks, /proc/sys/fs/file-nr for open files.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "platform/pdh/pdh.h"

namespace kelvane::platform::pdh {
namespace {

// The unit of reading and sharing: Take reads the files of one source, and Recent keeps one
// snapshot per source. Cpu and System both read /proc/stat but are kept apart, because System also
// counts processes.
enum class Source { Cpu, Memory, System, Disk, Process };

struct ObjectDef {
  std::string name;
  Source source;
  // True when a path must name an instance, false when it must not; AddCounter refuses both
  // mismatches.
  bool multi;
  std::vector<std::string> counters;
};

// Built on first use and not changed afterwards, so pointers into it, such as CounterState::def,
// stay valid. The counter names are matched again as text in CpuTicksOf and SampleOf. A new name
// has to be added there too: a Memory name that kFrom lacks throws, and a Disk name that kOrder
// lacks runs past its end.
const std::vector<ObjectDef>& Objects() {
  static const std::vector<ObjectDef> kObjects = [] {
    const std::vector<std::string> cpu = {"% Processor Time", "% User Time",     "% Privileged Time", "% Idle Time",
                                          "% Interrupt Time", "% I/O Wait Time", "% Steal Time",      "% Guest Time"};
    return std::vector<ObjectDef>{
        {"Processor", Source::Cpu, true, cpu},
        {"Processor Information", Source::Cpu, true, cpu},
        {"Memory",
         Source::Memory,
         false,
         {"Available Bytes", "Cache Bytes", "Committed Bytes", "Pool Paged Bytes", "Pool Nonpaged Bytes"}},
        {"System", Source::System, false, {"Processes", "Processor Queue Length"}},
        {"LogicalDisk",
         Source::Disk,
         true,
         {"Disk Reads/sec", "Disk Writes/sec", "Disk Read Bytes/sec", "Disk Write Bytes/sec",
          "Current Disk Queue Length", "Avg. Disk sec/Read", "Avg. Disk sec/Write"}},
        {"Process", Source::Process, true, {"Handle Count"}},
    };
  }();
  return kObjects;
}

const ObjectDef* FindObject(std::string_view name) {
  for (const auto& o : Objects()) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Index table: every object and counter name once, at even indices from 2.
const std::vector<std::string>& Names() {
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const auto& o : Objects()) {
      // The order of Objects fixes the indices. Processor and its eight counters take 2 to 18,
      // Processor Information gets 20, its counters are already known and add nothing, and Memory
      // follows at 22.
      if (seen.insert(o.name).second) names.push_back(o.name);
      for (const auto& c : o.counters) {
        if (seen.insert(c).second) names.push_back(c);
      }
    }
    return names;
  }();
  return kNames;
}

// True only when the whole text is a number that fits: "", "12a" and an overflowing value all
// fail. For "12a" *v has already become 12, so a caller must not use it after a failure.
bool ParseU64(std::string_view s, uint64_t* v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && p == s.data() + s.size();
}

// Splits at runs of blanks and tabs, so the two blanks after "cpu" yield no empty field. A newline
// is no separator here. The results are views into line and last only as long as its text.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
    // Blanks at the end of the line leave i and j equal, and no field is added.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Reads a small file whole; none when it cannot be read. Bounded so that a
// runaway file cannot eat memory.
// A /proc or /sys file read whole with plain system calls (a stream's set-up
// costs more than reading these small files); bounded at 16 MiB.
std::optional<std::string> ReadSmall(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  // Under a page: the kernel allocates the asked size (plus one) for each
  // read of a sysctl file, and a larger ask costs a multi-page allocation.
  char buf[4095];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal came before any data did; the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Tested after the append, so the result can exceed the bound by less than one buffer. The
    // text is then cut, not refused.
    if (out.size() > (size_t{16} << 20)) break;
  }
  ::close(fd);
  return out;
}

// Calls f for each line without its newline. "a\nb\n" gives a and b with no empty line after them,
// while an empty line in the middle is passed on.
template <class F>
void ForLines(const std::string& text, F&& f) {
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    f(line);
    // Needed for a last line without a newline: npos + 1 wraps to 0, nothing would be removed and
    // the loop would not end.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
}

// Ticks of one "cpu" line: user nice system idle iowait irq softirq steal
// guest guest_nice. The kernel counts guest time inside user time (and
// guest_nice inside nice): the total is the first eight.
using CpuTicks = std::array<uint64_t, 10>;
// Adding guest time as well would count it twice: with 100 user ticks of which 30 are guest, the
// share in the total is 100, not 130.
inline constexpr size_t kTimeFields = 8;

// One reading of one source: only that source's fields are filled. The Ok flags say that the file
// was read; a value it did not give stays an empty optional or a missing key. Recent hands it out
// as const, so it can be used without the lock.
struct Snapshot {
  // 0 is never given out, so a counter without a sample so far can use 0 for "none read".
  uint64_t id = 0;  // 1, 2, ... in the order taken
  util::Time time;
  bool statOk = false, meminfoOk = false, diskOk = false;
  std::map<std::string, CpuTicks> cpu;  // "" = aggregate, "0", "1", ...
  // The order of the file, kept apart because the map would sort "10" before "2".
  std::vector<std::string> cpuOrder;
  std::optional<uint64_t> procsRunning;
  std::map<std::string, uint64_t> meminfo;  // bytes
  // reads, writes, read bytes, write bytes, in flight, ms reading, ms writing
  std::map<std::string, std::array<uint64_t, 7>> disk;
  std::vector<std::string> diskOrder;
  std::optional<uint64_t> processes;
  std::optional<uint64_t> openFiles;
};

// A name that is a partition of another listed device ("sda1" of "sda",
// "nvme0n1p2" of "nvme0n1") is left out of the disks' total.
bool IsPartitionOf(const std::string& name, const std::string& dev) {
  // The length test also keeps a device from being a partition of itself.
  if (name.size() <= dev.size() || !name.starts_with(dev)) return false;
  std::string_view tail = std::string_view(name).substr(dev.size());
  if (tail.starts_with('p')) tail.remove_prefix(1);
  if (tail.empty()) return false;
  // "sda1" leaves "1" and "nvme0n1p2" leaves "2", both partitions; "sdaa" leaves "a" and stays a
  // disk of its own.
  for (char c : tail) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Counters are sampled in CollectQueryData, which moves the current sample to the previous one and
// stores a new one. GetFormattedCounterValue reads no file and computes from those two samples.
// One mutex covers queries, counters and shared snapshots; the options do not change after
// construction.
class LinuxPdh final : public Pdh {
 public:
  explicit LinuxPdh(LinuxOptions o) : opts_(std::move(o)) {
    if (!opts_.now) opts_.now = [] { return util::Now(); };
  }

  uint32_t ReadEnglishNames(std::vector<std::string>* texts) override {
    texts->clear();
    const auto& names = Names();
    for (size_t i = 0; i < names.size(); i++) {
      // Index and name alternate in the list: "2", "Processor", "4", "% Processor Time" and so on.
      // LookupPerfNameByIndex must undo the same numbering.
      texts->push_back(std::to_string(2 * (i + 1)));
      texts->push_back(names[i]);
    }
    return ERROR_SUCCESS;
  }

  uint32_t LookupPerfNameByIndex(uint32_t index, std::string* name) override {
    const auto& names = Names();
    // Zero, odd indices and those past the end name nothing. Index 20 is accepted and leads to
    // names[9], Processor Information.
    if (index == 0 || index % 2 != 0 || index / 2 > names.size()) return PDH_INVALID_ARGUMENT;
    *name = names[index / 2 - 1];
    return ERROR_SUCCESS;
  }

  uint32_t EnumObjectItems(std::string_view object, std::vector<std::string>* counters,
                           std::vector<std::string>* instances) override {
    const ObjectDef* def = FindObject(object);
    if (!def) return PDH_CSTATUS_NO_OBJECT;
    std::shared_ptr<const Snapshot> snap;
    {
      std::lock_guard lock(mu_);
      // 0 matches no snapshot id, so any recent snapshot will do, even one that a counter has just
      // used.
      snap = Recent(def->source, 0);
    }
    // Works without the lock: the snapshot is const, and the shared pointer keeps it alive even if
    // another thread replaces it in recent_.
    if (!Readable(*snap, def->source)) return PDH_CSTATUS_NO_OBJECT;
    *counters = def->counters;
    *instances = InstancesOf(*def, *snap);
    return ERROR_SUCCESS;
  }

  uint32_t MakeCounterPath(const CounterPathElements& elements, std::string* path) override {
    // Only builds text; whether the object and counter exist is found out in AddCounter.
    if (elements.object.empty() || elements.counter.empty()) return PDH_INVALID_ARGUMENT;
    *path = MakePath(elements);
    return ERROR_SUCCESS;
  }

  uint32_t OpenQuery(PDH_HQUERY* query) override {
    std::lock_guard lock(mu_);
    *query = nextHandle_++;
    // The lookup itself creates the empty set that makes the handle known; without it the handle
    // would be refused as invalid.
    queries_[*query];
    return ERROR_SUCCESS;
  }

  uint32_t CloseQuery(PDH_HQUERY query) override {
    std::lock_guard lock(mu_);
    auto it = queries_.find(query);
    if (it == queries_.end()) return PDH_INVALID_HANDLE;
    // The counters go with their query. If they stayed, RemoveCounter would bring the closed query
    // back to life through queries_[...].
    for (auto c : it->second) counters_.erase(c);
    queries_.erase(it);
    return ERROR_SUCCESS;
  }

  uint32_t AddCounter(PDH_HQUERY query, std::string_view path, PDH_HCOUNTER* counter) override {
    CounterPathElements e;
    // The path is checked against the constant table before the lock is taken; the query handle is
    // looked at last, so a bad path is reported even when the handle is bad too.
    if (!ParsePath(path, &e)) return PDH_CSTATUS_BAD_COUNTERNAME;
    if (!e.machine.empty()) return PDH_CSTATUS_NO_MACHINE;
    const ObjectDef* def = FindObject(e.object);
    if (!def) return PDH_CSTATUS_NO_OBJECT;
    bool known = false;
    for (const auto& c : def->counters) known = known || c == e.counter;
    if (!known) return PDH_CSTATUS_NO_COUNTER;
    // Processor without an instance compares true with true, Memory with an instance false with
    // false; both are refused.
    if (def->multi == e.instance.empty()) return PDH_CSTATUS_BAD_COUNTERNAME;
    std::lock_guard lock(mu_);
    auto q = queries_.find(query);
    if (q == queries_.end()) return PDH_INVALID_HANDLE;
    *counter = nextHandle_++;
    q->second.insert(*counter);
    // The instance is not checked here. One that does not exist shows up as
    // PDH_CSTATUS_NO_INSTANCE in the sample, and the counter starts to work if it appears later.
    counters_[*counter] = CounterState{query, def, e.instance, e.counter, {}, {}};
    return ERROR_SUCCESS;
  }

  uint32_t AddEnglishCounter(PDH_HQUERY query, std::string_view path, PDH_HCOUNTER* counter) override {
    // The table holds only English names, so both calls are the same.
    return AddCounter(query, path, counter);
  }

  uint32_t RemoveCounter(PDH_HCOUNTER counter) override {
    std::lock_guard lock(mu_);
    auto it = counters_.find(counter);
    if (it == counters_.end()) return PDH_INVALID_HANDLE;
    // The entry exists, because CloseQuery erases a query's counters together with the query.
    queries_[it->second.query].erase(counter);
    counters_.erase(it);
    return ERROR_SUCCESS;
  }

  uint32_t CollectQueryData(PDH_HQUERY query) override {
    std::lock_guard lock(mu_);
    auto q = queries_.find(query);
    if (q == queries_.end()) return PDH_INVALID_HANDLE;
    if (q->second.empty()) return PDH_NO_DATA;
    for (auto c : q->second) {
      auto& st = counters_[c];
      // Passing the counter's own last id forces a new reading when needed. If two processor
      // counters both saw snapshot 7, the first causes snapshot 8 and the second, within the
      // window, shares it.
      std::shared_ptr<const Snapshot> snap = Recent(st.def->source, st.lastSnapshot);
      st.lastSnapshot = snap->id;
      // The previous sample moves down even when it failed, so after a failed reading the counters
      // that need a difference take two good collections to recover.
      st.prev = std::move(st.cur);
      st.cur = SampleOf(st, *snap);
    }
    return ERROR_SUCCESS;
  }

  uint32_t GetFormattedCounterValue(PDH_HCOUNTER counter, uint32_t format,
                                    PDH_FMT_COUNTERVALUE_DOUBLE* value) override {
    if (format != PDH_FMT_DOUBLE) return PDH_INVALID_ARGUMENT;
    std::lock_guard lock(mu_);
    auto it = counters_.find(counter);
    if (it == counters_.end()) return PDH_INVALID_HANDLE;
    const auto& st = it->second;
    // The return value says only that there is no usable value; the cause goes into CStatus, and
    // the number is set to 0 so that no old one remains.
    auto fail = [&](uint32_t cstatus) {
      value->CStatus = cstatus;
      value->DoubleValue = 0;
      return PDH_INVALID_DATA;
    };
    // Nothing has been collected yet.
    if (!st.cur) return fail(PDH_CSTATUS_INVALID_DATA);
    if (st.cur->status != PDH_CSTATUS_VALID_DATA) return fail(st.cur->status);
    const Sample& cur = *st.cur;
    double v = 0;
    switch (cur.kind) {
      case Kind::Instant:
        v = cur.a;
        break;
      case Kind::Percent: {
        // A difference needs two good samples, so the first collection gives no value for Percent,
        // Rate or Ratio.
        if (!st.prev || st.prev->status != PDH_CSTATUS_VALID_DATA) return fail(PDH_CSTATUS_INVALID_DATA);
        // Totals that went backwards, as after a reset, give invalid data and not a negative
        // share.
        if (cur.a < st.prev->a || cur.b < st.prev->b) return fail(PDH_CSTATUS_INVALID_DATA);
        const double total = cur.b - st.prev->b;
        // With a going from 600 to 650 and b from 1000 to 1200, the result is 100 * 50 / 200 = 25.
        // No growth in b gives 0 and avoids the division by zero.
        v = total > 0 ? 100.0 * (cur.a - st.prev->a) / total : 0;
        break;
      }
      case Kind::Rate: {
        if (!st.prev || st.prev->status != PDH_CSTATUS_VALID_DATA) return fail(PDH_CSTATUS_INVALID_DATA);
        const double secs = std::chrono::duration<double>(cur.time - st.prev->time).count();
        // The time comes from opts_.now; a clock that stood still or was set back leaves no
        // interval to divide by.
        if (cur.a < st.prev->a || secs <= 0) return fail(PDH_CSTATUS_INVALID_DATA);
        // From 1000 to 1500 in 2 seconds is 250 per second.
        v = (cur.a - st.prev->a) / secs;
        break;
      }
      case Kind::Ratio: {
        if (!st.prev || st.prev->status != PDH_CSTATUS_VALID_DATA) return fail(PDH_CSTATUS_INVALID_DATA);
        if (cur.a < st.prev->a || cur.b < st.prev->b) return fail(PDH_CSTATUS_INVALID_DATA);
        const double n = cur.b - st.prev->b;
        // If time spent grows from 1.2 s to 1.5 s while 30 reads complete, the result is 0.01 s
        // per read.
        v = n > 0 ? (cur.a - st.prev->a) / n : 0;
        break;
      }
    }
    value->CStatus = PDH_CSTATUS_VALID_DATA;
    value->DoubleValue = v;
    return ERROR_SUCCESS;
  }

 private:
  // Instant: a; Percent: share of b's growth that a's growth is; Rate: a's
  // growth per second; Ratio: a's growth per unit of b's growth (0 when b
  // did not grow).
  enum class Kind { Instant, Percent, Rate, Ratio };
  // The raw reading of a counter, with the kind that says how two of them become a value. When
  // status is not valid, the numbers mean nothing. Only Rate uses time.
  struct Sample {
    uint32_t status = PDH_CSTATUS_VALID_DATA;
    Kind kind = Kind::Instant;
    double a = 0, b = 0;
    util::Time time;
  };
  struct CounterState {
    PDH_HQUERY query = 0;
    const ObjectDef* def = nullptr;
    std::string instance;
    std::string counter;
    uint64_t lastSnapshot = 0;
    std::optional<Sample> cur, prev;
  };

  // For Process the number itself must have been parsed, not just the file read, because SampleOf
  // dereferences openFiles right after this test.
  static bool Readable(const Snapshot& s, Source src) {
    switch (src) {
      case Source::Cpu:
      case Source::System:
        return s.statOk;
      case Source::Memory:
        return s.meminfoOk;
      case Source::Disk:
        return s.diskOk;
      case Source::Process:
        return s.openFiles.has_value();
    }
    return false;
  }

  // The ticks a processor counter counts, out of `total`. User, privileged,
  // idle, I/O wait, interrupt and steal time are apart and make the whole;
  // guest time is inside user time.
  static uint64_t CpuTicksOf(std::string_view counter, const CpuTicks& t, uint64_t total) {
    // total already contains both idle and I/O wait, so the unsigned subtraction cannot go below
    // zero. For ticks 100 20 30 800 40 5 5 0 the total is 1000 and the result 160.
    if (counter == "% Processor Time") return total - t[3] - t[4];
    if (counter == "% User Time") return t[0] + t[1];
    if (counter == "% Privileged Time") return t[2];
    if (counter == "% Idle Time") return t[3];
    if (counter == "% I/O Wait Time") return t[4];
    if (counter == "% Interrupt Time") return t[5] + t[6];
    if (counter == "% Steal Time") return t[7];
    return t[8] + t[9];  // "% Guest Time"
  }

  static std::vector<std::string> InstancesOf(const ObjectDef& def, const Snapshot& s) {
    std::vector<std::string> out;
    switch (def.source) {
      case Source::Cpu:
        if (def.name == "Processor") {
          for (const auto& n : s.cpuOrder) out.push_back(n);
          out.push_back("_Total");
        } else {
          // Processor Information puts the group number before the processor: "0,3" is processor 3
          // of the one group 0. SampleOf takes the prefix off again.
          for (const auto& n : s.cpuOrder) out.push_back("0," + n);
          out.push_back("0,_Total");
          out.push_back("_Total");
        }
        break;
      case Source::Disk:
        out = s.diskOrder;
        out.push_back("_Total");
        break;
      case Source::Process:
        out.push_back("_Total");
        break;
      default:
        break;
    }
    return out;
  }

  // Turns a snapshot into this counter's raw sample. Failures are stored in the sample's status
  // and not returned, so one missing instance does not spoil the collection of the other counters.
  Sample SampleOf(const CounterState& st, const Snapshot& s) const {
    Sample out;
    out.time = s.time;
    if (!Readable(s, st.def->source)) {
      out.status = PDH_CSTATUS_NO_OBJECT;
      return out;
    }
    auto missing = [&] {
      out.status = PDH_CSTATUS_NO_INSTANCE;
      return out;
    };
    switch (st.def->source) {
      case Source::Cpu: {
        std::string key = st.instance;
        if (st.def->name == "Processor Information") {
          // "0,3" becomes "3" and "0,_Total" becomes "_Total"; "1,0" or a bare "3" is refused,
          // since no such instance is listed.
          if (key == "0,_Total") key = "_Total";
          else if (key.starts_with("0,")) key = key.substr(2);
          else if (key != "_Total") return missing();
        }
        // The aggregate "cpu" line is stored under the empty name.
        if (key == "_Total") key = "";
        auto it = s.cpu.find(key);
        if (it == s.cpu.end()) return missing();
        const CpuTicks& t = it->second;
        uint64_t total = 0;
        for (size_t i = 0; i < kTimeFields; i++) total += t[i];
        out.kind = Kind::Percent;
        out.b = static_cast<double>(total);
        out.a = static_cast<double>(CpuTicksOf(st.counter, t, total));
        return out;
      }
      case Source::Memory: {
        static const std::map<std::string, std::vector<std::string>> kFrom = {
            {"Available Bytes", {"MemAvailable"}},    {"Cache Bytes", {"Cached"}},
            {"Committed Bytes", {"Committed_AS"}},    {"Pool Paged Bytes", {"SReclaimable"}},
            {"Pool Nonpaged Bytes", {"SUnreclaim"}},
        };
        double sum = 0;
        for (const auto& key : kFrom.at(st.counter)) {
          auto it = s.meminfo.find(key);
          // A field the kernel does not report gives invalid data; a zero would look like a real
          // reading.
          if (it == s.meminfo.end()) {
            out.status = PDH_CSTATUS_INVALID_DATA;
            return out;
          }
          sum += static_cast<double>(it->second);
        }
        out.a = sum;
        return out;
      }
      case Source::System: {
        // kind keeps its default, Instant, here as for Memory and Process: these are levels, not
        // growing totals.
        const auto& v = st.counter == "Processes" ? s.processes : s.procsRunning;
        if (!v) {
          out.status = PDH_CSTATUS_INVALID_DATA;
          return out;
        }
        out.a = static_cast<double>(*v);
        return out;
      }
      case Source::Disk: {
        std::array<uint64_t, 7> d{};
        if (st.instance == "_Total") {
          for (const auto& name : s.diskOrder) {
            bool part = false;
            // The kernel counts a partition's traffic on its disk as well. With 100 reads on sda,
            // 60 of them on sda1, the total must be 100 and not 160.
            for (const auto& other : s.diskOrder) part = part || IsPartitionOf(name, other);
            if (part) continue;
            const auto& x = s.disk.at(name);
            for (size_t i = 0; i < d.size(); i++) d[i] += x[i];
          }
        } else {
          auto it = s.disk.find(st.instance);
          if (it == s.disk.end()) return missing();
          d = it->second;
        }
        // The first five names stand in the order of the fields of d, so the position found is
        // also the index into d. Reordering either one alone would mix up the counters.
        static const std::vector<std::string> kOrder = {
            "Disk Reads/sec",       "Disk Writes/sec",           "Disk Read Bytes/sec",
            "Disk Write Bytes/sec", "Current Disk Queue Length", "Avg. Disk sec/Read",
            "Avg. Disk sec/Write"};
        size_t i = 0;
        while (kOrder[i] != st.counter) i++;
        if (i >= 5) {
          // Time spent per completed I/O over the interval, in seconds.
          out.kind = Kind::Ratio;
          // Position 5 divides the milliseconds reading, d[5], by the reads, d[0]; position 6
          // divides the milliseconds writing, d[6], by the writes, d[1].
          out.a = static_cast<double>(d[i]) / 1000.0;
          out.b = static_cast<double>(d[i - 5]);
          return out;
        }
        // Requests in flight are a level and are reported as they are; the four before them are
        // totals that only make sense per second.
        out.kind = i == 4 ? Kind::Instant : Kind::Rate;
        out.a = static_cast<double>(d[i]);
        return out;
      }
      case Source::Process:
        if (st.instance != "_Total") return missing();
        out.a = static_cast<double>(*s.openFiles);
        return out;
    }
    return out;
  }

  // Reads only what src needs and leaves the other fields empty, so the result must not be asked
  // about another source.
  Snapshot Take(Source src, util::Time now) const {
    Snapshot s;
    s.time = now;
    const std::string& root = opts_.proc_root;
    if (src == Source::Cpu || src == Source::System) {
      if (auto text = ReadSmall(root + "/stat")) {
        s.statOk = true;
        ForLines(*text, [&](std::string_view line) {
          // Only the processor lines and the run queue count: the long
          // interrupt lines are not split at all.
          if (!line.starts_with("cpu") && !line.starts_with("procs_running")) return;
          auto f = Fields(line);
          if (f.empty()) return;
          if (f[0].starts_with("cpu")) {
            // "cpu" gives the empty name and "cpu12" gives "12"; anything else after the prefix
            // drops the line.
            std::string name(f[0].substr(3));
            for (char c : name) {
              if (c < '0' || c > '9') return;
            }
            // At least user, nice, system and idle must be there. Later columns that a line lacks
            // stay 0.
            if (f.size() < 5) return;
            CpuTicks t{};
            for (size_t i = 0; i < t.size() && i + 1 < f.size(); i++) {
              // One unreadable number drops the whole line, since a partial total would give wrong
              // percentages.
              if (!ParseU64(f[i + 1], &t[i])) return;
            }
            // The first line of a name wins. The aggregate stays out of the order list because
            // InstancesOf adds it as "_Total".
            if (s.cpu.emplace(name, t).second && !name.empty()) s.cpuOrder.push_back(name);
          } else if (f[0] == "procs_running" && f.size() == 2) {
            uint64_t v;
            if (ParseU64(f[1], &v)) s.procsRunning = v;
          }
        });
        if (src == Source::System) {
          std::error_code ec;
          uint64_t n = 0;
          // Every process has a folder named after its number in the proc root, so the entries
          // with purely numeric names are counted. The error_code forms keep a failure from
          // throwing.
          for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            uint64_t pid;
            if (ParseU64(name, &pid)) n++;
          }
          // A listing that broke off would give too small a count, so none is stored.
          if (!ec) s.processes = n;
        }
      }
    }
    if (src == Source::Memory) {
      if (auto text = ReadSmall(root + "/meminfo")) {
        s.meminfoOk = true;
        ForLines(*text, [&](std::string_view line) {
          auto f = Fields(line);
          // A line looks like "Cached: 2048 kB": the name with its colon, the number and mostly a
          // unit.
          if (f.size() < 2 || !f[0].ends_with(':')) return;
          uint64_t v;
          if (!ParseU64(f[1], &v)) return;
          if (f.size() >= 3 && f[2] == "kB") {
            // The product would wrap around to a small number, so the entry is left out and reads
            // as missing.
            if (v > UINT64_MAX / 1024) return;
            v *= 1024;
          }
          // The colon is cut off, so that the key matches the names in kFrom.
          s.meminfo[std::string(f[0].substr(0, f[0].size() - 1))] = v;
        });
      }
    }
    if (src == Source::Disk) {
      if (auto text = ReadSmall(root + "/diskstats")) {
        s.diskOk = true;
        ForLines(*text, [&](std::string_view line) {
          auto f = Fields(line);
          // Major number, minor number and name, then eleven values. Shorter lines are dropped,
          // and extra columns at the end are ignored.
          if (f.size() < 14) return;
          uint64_t v[11];
          for (size_t i = 0; i < 11; i++) {
            // v[0] is the fourth column. Sectors in this file are 512 bytes whatever the disk
            // itself uses, so 8 sectors read become 4096 bytes below.
            if (!ParseU64(f[i + 3], &v[i])) return;
          }
          std::string name(f[2]);
          // This name is reserved for the sum over the disks, and a device called so could not be
          // told from it.
          if (name == "_Total") return;
          // reads, writes, sectors read, sectors written, in flight, ms reading, ms writing
          std::array<uint64_t, 7> d = {v[0], v[4], v[2] * 512, v[6] * 512, v[8], v[3], v[7]};
          if (s.disk.emplace(name, d).second) s.diskOrder.push_back(name);
        });
      }
    }
    if (src == Source::Process) {
      if (auto text = ReadSmall(root + "/sys/fs/file-nr")) {
        // The file holds one line of numbers, of which the first, the allocated file handles, is
        // wanted. The newline stays attached to the last field and does not disturb it.
        auto f = Fields(*text);
        uint64_t v;
        if (!f.empty() && ParseU64(f[0], &v)) s.openFiles = v;
      }
    }
    return s;
  }

  // The latest snapshot of the source when it is less than kShareWindow
  // old and is not `used` (the one a counter read last time), else a new
  // one: the queries of one check run (a query per counter) and the
  // enumeration that follows their reads share one read of the file, while
  // a counter never reads the same snapshot twice. The caller holds mu_.
  static constexpr auto kShareWindow = std::chrono::milliseconds(50);
  std::shared_ptr<const Snapshot> Recent(Source src, uint64_t used) {
    const util::Time now = opts_.now();
    auto& slot = recent_[src];
    // The test now >= slot->time matters when the clock is set back: the age would be negative,
    // hence below the window, and an old snapshot would be shared until the clock caught up.
    if (slot && slot->id != used && now >= slot->time && now - slot->time < kShareWindow) return slot;
    auto fresh = std::make_shared<Snapshot>(Take(src, now));
    // Counted up before use, so the first id is 1 and 0 stays free for "none".
    fresh->id = ++snapshots_;
    // Only the slot changes hands; whoever still holds the former snapshot keeps it alive.
    slot = std::move(fresh);
    return slot;
  }

  LinuxOptions opts_;
  // Held for every access to the members below, and also while Take reads the files, so callers
  // that arrive together wait and can then share the result.
  std::mutex mu_;
  std::map<Source, std::shared_ptr<const Snapshot>> recent_;
  uint64_t snapshots_ = 0;
  // Queries and counters draw from the same sequence, so a handle of one kind is never valid as
  // the other, and 0 is never a valid handle.
  uintptr_t nextHandle_ = 1;
  // Each counter is recorded twice, here under its query and in counters_ with its state; adding
  // and removing must change both.
  std::map<PDH_HQUERY, std::set<PDH_HCOUNTER>> queries_;
  std::map<PDH_HCOUNTER, CounterState> counters_;
};

}  // namespace

std::unique_ptr<Pdh> NewLinuxPdh(LinuxOptions options) { return std::make_unique<LinuxPdh>(std::move(options)); }

}  // namespace kelvane::platform::pdh
