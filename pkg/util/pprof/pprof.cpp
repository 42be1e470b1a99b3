#include "pkg/util/pprof/pprof.h"

#include <dirent.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/util/mutex.h"
#include "pkg/util/pprof/pprof_impl.h"
#include "pkg/util/profiling/profiling.h"
#include "pkg/util/stackdump/stackdump.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::pprof {
namespace fs = std::filesystem;

namespace {

std::string ReadSmall(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The value of "Name:\tvalue" in a status file.
std::string StatusField(const std::string& status, std::string_view name) {
  const std::string key = std::string(name) + ":";
  size_t pos = 0;
  while (pos < status.size()) {
    const size_t end = status.find('\n', pos);
    std::string_view line(status.data() + pos, (end == std::string::npos ? status.size() : end) - pos);
    if (line.starts_with(key)) {
      line.remove_prefix(key.size());
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      return std::string(line);
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return "";
}

// What the stack page dumps: every thread the dump can ask (a few hundred
// in a busy agent), each stack whole (64 frames), the text within 1 MiB;
// a thread has a second to answer (on a loaded machine too: the flare waits
// 4 seconds for the page, the logs agent 2).
constexpr stackdump::Limits kPageLimits{
    .maxBytes = 1 << 20, .maxThreads = 512, .maxStackBytes = 8 * 1024, .wait = std::chrono::seconds(1)};

// The value of "debug" in a query; 0 when absent or not a number.
int DebugLevel(std::string_view query) {
  int level = 0;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    if (part.starts_with("debug=")) {
      const std::string_view value = part.substr(6);
      int n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      level = ec == std::errc() && p == value.data() + value.size() ? n : 0;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return level;
}

Page Error(int status, std::string text) { return Page{status, "text/plain; charset=utf-8", std::move(text) + "\n"}; }

// Room kept at the end of the grouped page for the note that it was cut
// (its numbers at their widest).
constexpr size_t kCutNoteRoom = 96;

// The stack page's last dump as its two texts, which serve every page asked
// within `every_` of it: a dump interrupts every thread, and a client that
// asks without pause costs at most one a second. A dump is taken on a
// thread of its own, outside the lock; the requests that come while one is
// taken wait for it (at most `wait_`) rather than take their own. A dump
// that never ends (a loaded object's file on a hung mount, read to name the
// frames) holds its own thread only: each page then answers at its bound,
// and no second dump is started until that one ends.
class StackPages {
 public:
  // Never destroyed: a page may be asked while the process exits (and a
  // dump that never ends is never joined).
  static StackPages& Get() {
    static auto* pages = new StackPages;
    return *pages;
  }

  Page Text(bool full) {
    util::MutexLock lock(mu_);
    const Clock::time_point deadline = Clock::now() + wait_;
    if (!takenAt_ || Clock::now() - *takenAt_ >= every_) {
      if (!taking_) {
        // The last dump's thread has ended its work: joined at once.
        if (worker_.joinable()) worker_.join();
        auto t = util::TryStartThread("stack-page", [this] { Take(); });
        if (!t) return Error(500, "cannot take the stack dump: " + t.error().message());
        taking_ = true;
        worker_ = std::move(*t);
      }
      const uint64_t want = dumps_ + 1;
      if (!cv_.WaitUntil(lock, deadline, [&]() REQUIRES(mu_) { return dumps_ >= want; })) {
        return Error(503, util::Sprintf("the stack dump did not end within %dms (naming the frames reads each "
                                        "loaded object's file); ask again later",
                                        wait_.count()));
      }
    }
    return Page{200, "text/plain; charset=utf-8", full ? full_ : grouped_};
  }

  void SetEvery(std::chrono::milliseconds every) {
    util::MutexLock lock(mu_);
    every_ = every;
    takenAt_.reset();
  }
  void SetWait(std::chrono::milliseconds wait) {
    util::MutexLock lock(mu_);
    wait_ = wait;
  }
  void SetDump(std::function<stackdump::Dump()> dump) {
    util::MutexLock lock(mu_);
    dump_ = std::move(dump);
  }

 private:
  using Clock = std::chrono::steady_clock;

  // The dump's thread.
  void Take() {
    std::function<stackdump::Dump()> dump;
    {
      util::MutexLock lock(mu_);
      dump = dump_;
    }
    const stackdump::Dump d = dump ? dump() : stackdump::Threads(kPageLimits);
    std::string full = stackdump::Text(d, kPageLimits.maxBytes);
    std::string grouped = GroupedStacks(d, kPageLimits.maxBytes);
    util::MutexLock lock(mu_);
    full_ = std::move(full);
    grouped_ = std::move(grouped);
    // From its end: a dump slow to answer is not followed at once by
    // another.
    takenAt_ = Clock::now();
    dumps_++;
    taking_ = false;
    cv_.NotifyAll();
  }

  util::Mutex mu_;
  util::CondVar cv_;
  std::chrono::milliseconds every_ GUARDED_BY(mu_) = std::chrono::seconds(1);
  std::chrono::milliseconds wait_ GUARDED_BY(mu_) = kStackPageWait;
  std::function<stackdump::Dump()> dump_ GUARDED_BY(mu_);
  std::optional<Clock::time_point> takenAt_ GUARDED_BY(mu_);
  std::string full_ GUARDED_BY(mu_);
  std::string grouped_ GUARDED_BY(mu_);
  // Dumps ended; whether one is being taken, on `worker_`.
  uint64_t dumps_ GUARDED_BY(mu_) = 0;
  bool taking_ GUARDED_BY(mu_) = false;
  std::thread worker_ GUARDED_BY(mu_);
};

// One CPU profile at a time: the profiler is process-wide.
util::Mutex& ProfileMu() {
  static util::Mutex mu;
  return mu;
}

}  // namespace

util::Mutex& ProfileMuForUploader() { return ProfileMu(); }

std::expected<int, util::Error> ParseSeconds(std::string_view query) {
  std::string_view value;
  bool found = false;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (part.starts_with("seconds=")) {
      value = part.substr(8);
      found = true;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!found) return 30;
  int n = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || p != value.data() + value.size() || n < 1 || n > kMaxProfileSeconds) {
    return std::unexpected(
        util::Errorf("invalid value for seconds: %q (1 to %d)", std::string(value), kMaxProfileSeconds));
  }
  return n;
}

// Takes the profile while the profiler is held.
static Page TakeCPUProfile(int seconds) {
  // The profile is written into a private folder, then read back.
  std::string dir = (fs::temp_directory_path() / "kelvane-cpu-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return Error(500, "cannot create a folder for the profile");
  const std::string file = dir + "/cpu.prof";
  Page page;
  if (!StartCPUProfiler(file)) {
    page = Error(500, "could not enable CPU profiling");
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    StopCPUProfiler();
    page = Page{200, "application/octet-stream", ReadSmall(file)};
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return page;
}

Page CPUProfile(std::string_view query) {
  auto seconds = ParseSeconds(query);
  if (!seconds) return Error(400, seconds.error().message());
  util::Mutex& mu = ProfileMu();
  if (!mu.TryLock()) return Error(500, "a CPU profile is already being taken");
  Page page = TakeCPUProfile(*seconds);
  mu.Unlock();
  return page;
}

Page Heap() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = ::open_memstream(&buf, &len);
  if (!f) return Error(500, "cannot open a memory stream");
  const int rc = ::malloc_info(0, f);
  std::fclose(f);
  std::string body = "# allocator state (malloc_info)\n";
  if (rc == 0 && buf) body.append(buf, len);
  std::free(buf);
  body += "\n# memory of the process (/proc/self/smaps_rollup)\n" + ReadSmall("/proc/self/smaps_rollup");
  return Page{200, "text/plain; charset=utf-8", std::move(body)};
}

std::string ThreadTable(const std::string& taskDir, std::string_view columns) {
  std::vector<std::string> tids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(taskDir, ec)) tids.push_back(e.path().filename().string());
  std::sort(tids.begin(), tids.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  std::string out;
  if (columns == "mutex") {
    out = "tid\tname\tnonvoluntary_ctxt_switches\trun_ns\trunqueue_wait_ns\n";
  } else if (columns == "block") {
    out = "tid\tname\tstate\tvoluntary_ctxt_switches\twchan\n";
  } else {
    out = "tid\tname\tstate\twchan\tsyscall\n";
  }
  for (const std::string& tid : tids) {
    const std::string base = taskDir + "/" + tid;
    const std::string status = ReadSmall(base + "/status");
    if (status.empty()) continue;  // the thread ended meanwhile
    const std::string name = StatusField(status, "Name");
    const std::string state = StatusField(status, "State");
    if (columns == "mutex") {
      std::istringstream sched(ReadSmall(base + "/schedstat"));
      std::string run = "0", wait = "0";
      sched >> run >> wait;
      out += tid + "\t" + name + "\t" + StatusField(status, "nonvoluntary_ctxt_switches") + "\t" + run + "\t" + wait +
             "\n";
    } else if (columns == "block") {
      out += tid + "\t" + name + "\t" + state + "\t" + StatusField(status, "voluntary_ctxt_switches") + "\t" +
             Trimmed(ReadSmall(base + "/wchan")) + "\n";
    } else {
      out += tid + "\t" + name + "\t" + state + "\t" + Trimmed(ReadSmall(base + "/wchan")) + "\t" +
             Trimmed(ReadSmall(base + "/syscall")) + "\n";
    }
  }
  return out;
}

Page Mutex() {
  return Page{200, "text/plain; charset=utf-8",
              util::Sprintf("# lock contention per thread; runtime_mutex_profile_fraction: %d\n",
                            profiling::GetMutexProfileFraction()) +
                  ThreadTable("/proc/self/task", "mutex")};
}

Page Block() {
  return Page{
      200, "text/plain; charset=utf-8",
      util::Sprintf("# blocking per thread; runtime_block_profile_rate: %d\n", profiling::GetBlockProfileRate()) +
          ThreadTable("/proc/self/task", "block")};
}

Page Threads() {
  return Page{200, "text/plain; charset=utf-8",
              "# threads of the process\n" + ThreadTable("/proc/self/task", "threads")};
}

std::string GroupedStacks(const stackdump::Dump& dump, size_t maxBytes) {
  struct Group {
    const std::string* stack;
    std::vector<const stackdump::ThreadStack*> threads;
  };
  std::vector<Group> groups;
  std::map<std::string_view, size_t> index;
  for (const stackdump::ThreadStack& t : dump.threads) {
    auto [it, added] = index.try_emplace(t.stack, groups.size());
    if (added) groups.push_back(Group{&t.stack, {}});
    groups[it->second].threads.push_back(&t);
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.threads.size() > b.threads.size(); });
  std::string notes;
  if (dump.notAsked > 0) notes += util::Sprintf("... %d more threads not asked\n", dump.notAsked);
  if (dump.ended > 0) notes += util::Sprintf("... %d threads ended during the dump\n", dump.ended);
  std::string out = util::Sprintf("# %d threads, %d different stacks\n\n", dump.threads.size(), groups.size());
  for (size_t g = 0; g < groups.size(); g++) {
    std::string block =
        util::Sprintf("%d %s:", groups[g].threads.size(), groups[g].threads.size() == 1 ? "thread" : "threads");
    for (const stackdump::ThreadStack* t : groups[g].threads) block += util::Sprintf(" %d \"%s\"", t->tid, t->name);
    block += "\n" + *groups[g].stack + "\n";
    // A stack before the last one leaves room for the note of a cut after it.
    const size_t room = g + 1 < groups.size() ? kCutNoteRoom : 0;
    if (out.size() + block.size() + room + notes.size() > maxBytes) {
      out += util::Sprintf("... cut at %d bytes: %d more stacks not shown\n", maxBytes, groups.size() - g);
      break;
    }
    out += block;
  }
  out += notes;
  if (out.size() > maxBytes) out.resize(maxBytes);  // a bound smaller than the heading and the notes
  return out;
}

void SetStackPageEveryForTest(std::chrono::milliseconds every) { StackPages::Get().SetEvery(every); }
void SetStackPageWaitForTest(std::chrono::milliseconds wait) { StackPages::Get().SetWait(wait); }
void SetStackDumpForTest(std::function<stackdump::Dump()> dump) { StackPages::Get().SetDump(std::move(dump)); }

Page Goroutine(std::string_view query) {
  const int level = DebugLevel(query);
  if (level >= 1) return StackPages::Get().Text(level >= 2);
  return Threads();
}

}  // namespace kelvane::pprof
