#include "pkg/util/stackdump/stackdump.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "pkg/util/mutex.h"
#include "pkg/util/stackdump/elf_symbols.h"
#include "pkg/util/strfmt.h"

namespace kelvane::stackdump {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxFrames = 64;
// Threads asked at once (Limits::maxThreads is held to it).
constexpr size_t kSlots = 512;
// Room kept at the end of the text for the note that it was cut.
constexpr size_t kNoteRoom = 96;
// How long a handler already writing its answer at the deadline is waited for.
constexpr auto kWritingWait = std::chrono::milliseconds(100);
constexpr auto kPollEvery = std::chrono::microseconds(100);
// How often the threads still to answer are looked for among the living.
constexpr auto kLookForEndedEvery = std::chrono::milliseconds(5);

// One thread's answer. `state` is 0 when free, the request's token while
// asked, the token + 1 while the handler writes; `answered` the token whose
// frames are in it. A token is (dump << 17) | (slot << 1): even, never 0.
struct Slot {
  std::atomic<uint64_t> state{0};
  std::atomic<uint64_t> answered{0};
  int depth = 0;
  void* frames[kMaxFrames];
};
Slot gSlots[kSlots];

util::Mutex gDumpMu;  // one dump asks its threads at a time: the slots are shared
uint64_t gDumps GUARDED_BY(gDumpMu) = 0;

int DumpSignal() { return SIGRTMAX - 2; }

// Async-signal-safe: atomics and backtrace(3). backtrace is safe here
// because it takes no lock once warmed up, on the C library and unwinder
// this is built with (glibc 2.35 and later, GCC 12's libgcc_s): glibc links
// to the unwinder (dlopen of libgcc_s) on its first call, which Install
// makes before the handler exists, and later calls read that link with an
// atomic load; the unwinder finds each frame's tables with
// _dl_find_object, which is lock-free and async-signal-safe (no
// dl_iterate_phdr and its loader lock); and it takes its own object lock
// only once a module registered unwind tables by hand
// (__register_frame_info: JIT code), which none of the programs' libraries
// do (none imports it). A Python check's extension that compiles code at
// run time could: from then on every unwind takes that lock, and a thread
// interrupted while holding it (throwing an exception) would hang in the
// handler. Built on an older C library the handler is not installed at all
// (no thread is asked). A signal whose token is not its slot's current
// request (late, or not ours) changes nothing.
void OnSignal(int, siginfo_t* info, void*) {
  const int savedErrno = errno;
  const auto token = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(info->si_value.sival_ptr));
  const size_t index = (token >> 1) & 0xffff;
  uint64_t asked = token;
  if (info->si_code == SI_QUEUE && token != 0 && (token & 1) == 0 && index < kSlots &&
      gSlots[index].state.compare_exchange_strong(asked, token + 1, std::memory_order_acquire)) {
    Slot& s = gSlots[index];
    s.depth = ::backtrace(s.frames, kMaxFrames);
    s.answered.store(token, std::memory_order_release);
    s.state.store(0, std::memory_order_release);
  }
  errno = savedErrno;
}

// The handler, installed on the first dump and kept: empty when it is
// installed, else why not.
const std::string& Install() {
  static const std::string why = []() -> std::string {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 35)
    void* warm[4];
    (void)::backtrace(warm, 4);  // loads the unwinder outside any handler
    struct sigaction old {};
    if (::sigaction(DumpSignal(), nullptr, &old) != 0 || old.sa_handler != SIG_DFL) {
      return util::Sprintf("signal %d has another handler", DumpSignal());
    }
    struct sigaction sa {};
    sa.sa_sigaction = OnSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(DumpSignal(), &sa, nullptr) != 0) {
      return util::Sprintf("signal %d cannot be handled: %s", DumpSignal(), std::strerror(errno));
    }
    return "";
#else
    return "the unwinder of this C library is not safe in a signal handler";
#endif
  }();
  return why;
}

// A function's name demangled, cut at kMaxShownName bytes.
constexpr size_t kMaxMangledName = 1024;
constexpr size_t kMaxShownName = 512;
std::string Demangled(const std::string& name) {
  std::string out = name;
  if (name.starts_with("_Z") && name.size() <= kMaxMangledName) {
    int status = 0;
    char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status == 0 && plain != nullptr) out = plain;
    std::free(plain);
  }
  if (out.size() > kMaxShownName) {
    out.resize(kMaxShownName);
    out += "...";
  }
  return out;
}

// The lines of a set of frames, "module(function+0xoffset) [address]".
// backtrace_symbols(3) names a function from the dynamic symbols only: a
// frame of the program (which exports none of its own functions), or of a
// loaded object it could not name, takes its function from that object's
// symbol table instead (FindFunctions: the program's is /proc/self/exe, the
// file it runs from even once replaced), read once for all the frames and
// not kept. A return address is the instruction after its call, which may
// be past its function's end (a call that never returns): it is looked up
// less one, then as is (an interrupted thread's first frame at a function's
// start). Normal context only: it takes the loader's lock (dladdr), opens
// files and allocates.
class FrameNames {
 public:
  explicit FrameNames(std::span<void* const> frames) {
    std::vector<void*> unique(frames.begin(), frames.end());
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    if (unique.empty()) return;
    char** texts = ::backtrace_symbols(unique.data(), static_cast<int>(unique.size()));
    lines_.reserve(unique.size());
    std::vector<Object> objects;
    for (size_t i = 0; i < unique.size(); i++) {
      lines_.push_back({unique[i], texts ? texts[i] : "?"});
      Dl_info info{};
      link_map* map = nullptr;
      if (::dladdr1(unique[i], &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) {
        continue;
      }
      const bool program = map->l_name == nullptr || map->l_name[0] == '\0';
      if (!program && info.dli_sname != nullptr) continue;  // named from its dynamic symbols
      auto o = std::find_if(objects.begin(), objects.end(), [&](const Object& x) { return x.map == map; });
      if (o == objects.end()) {
        o = objects.insert(objects.end(), {.map = map,
                                           .path = program ? "/proc/self/exe" : map->l_name,
                                           .module = info.dli_fname ? info.dli_fname : "?"});
      }
      o->frames.push_back(i);
    }
    std::free(texts);
    for (const Object& o : objects) Name(o);
  }

  // The lines of `frames` (each one of those named), cut at `maxBytes`.
  std::string Lines(std::span<void* const> frames, size_t maxBytes) const {
    std::string out;
    for (size_t i = 0; i < frames.size() && out.size() < maxBytes; i++) {
      const auto at = std::lower_bound(lines_.begin(), lines_.end(), frames[i],
                                       [](const auto& line, void* addr) { return line.first < addr; });
      out += at != lines_.end() && at->first == frames[i] ? at->second : "?";
      out += "\n";
    }
    if (out.size() > maxBytes) out.resize(maxBytes);
    return out;
  }

 private:
  struct Object {
    const link_map* map;
    std::string path;
    std::string module;
    std::vector<size_t> frames;  // in lines_
  };

  void Name(const Object& o) {
    const auto fileAddress = [&](size_t frame) {
      return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(lines_[frame].first) - o.map->l_addr);
    };
    std::vector<uint64_t> addrs;
    for (size_t frame : o.frames) {
      const uint64_t a = fileAddress(frame);
      if (a > 0) addrs.push_back(a - 1);
      addrs.push_back(a);
    }
    std::sort(addrs.begin(), addrs.end());
    addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
    const auto found = FindFunctions(o.path, addrs);
    if (!found) return;
    const auto function = [&](uint64_t a) {
      return found->of[static_cast<size_t>(std::lower_bound(addrs.begin(), addrs.end(), a) - addrs.begin())];
    };
    for (size_t frame : o.frames) {
      const uint64_t a = fileAddress(frame);
      const int at = a > 0 && function(a - 1) >= 0 ? function(a - 1) : function(a);
      if (at < 0) continue;
      const ElfFunction& f = found->functions[static_cast<size_t>(at)];
      lines_[frame].second =
          util::Sprintf("%s(%s+0x%x) [%p]", o.module, Demangled(f.name), a - f.start, lines_[frame].first);
    }
  }

  std::vector<std::pair<void*, std::string>> lines_;  // by address
};

struct Entry {
  ThreadStack thread;
  std::vector<void*> frames;
  bool blocksSignal = false;
  bool ended = false;  // it ended during the dump: left out
  size_t slot = kSlots;
  uint64_t token = 0;
};

// A small file of /proc whole, or empty when it cannot be read (the thread
// ended).
std::string ReadProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[2048];
  while (out.size() < 16 * 1024) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string TaskDir(pid_t tid) { return "/proc/self/task/" + std::to_string(tid); }

bool Ended(pid_t tid) { return ::access(TaskDir(tid).c_str(), F_OK) != 0 && errno == ENOENT; }

std::string ThreadName(pid_t tid) {
  std::string name = ReadProcFile(TaskDir(tid) + "/comm");
  if (name.size() > 64) name.resize(64);
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name.empty() ? "?" : name;
}

// Whether the thread's "SigBlk:" mask (hexadecimal, bit N-1 for signal N)
// holds `signal`; false when it cannot be read.
bool BlocksSignal(pid_t tid, int signal) {
  const std::string status = ReadProcFile(TaskDir(tid) + "/status");
  const size_t at = status.find("\nSigBlk:");
  if (at == std::string::npos) return false;
  const char* p = status.c_str() + at + 9;
  while (*p == ' ' || *p == '\t') p++;
  char* end = nullptr;
  const unsigned long long mask = std::strtoull(p, &end, 16);
  if (end == p || signal < 1 || signal > 64) return false;
  return (mask >> (signal - 1)) & 1;
}

// The first `max` threads by ID, named; `more` counts the others.
std::vector<Entry> ListThreads(size_t max, size_t& more) {
  std::vector<pid_t> tids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      const long tid = std::strtol(e->d_name, nullptr, 10);
      if (tid > 0) tids.push_back(static_cast<pid_t>(tid));
    }
    ::closedir(d);
  }
  std::sort(tids.begin(), tids.end());
  more = tids.size() > max ? tids.size() - max : 0;
  tids.resize(tids.size() - more);
  std::vector<Entry> out;
  out.reserve(tids.size());
  for (pid_t tid : tids) {
    Entry e{.thread = {.tid = tid, .name = ThreadName(tid)}, .blocksSignal = BlocksSignal(tid, DumpSignal())};
    e.ended = e.thread.name == "?" && Ended(tid);
    out.push_back(std::move(e));
  }
  return out;
}

bool Queue(pid_t pid, pid_t tid, uint64_t token) {
  siginfo_t si{};
  si.si_signo = DumpSignal();
  si.si_code = SI_QUEUE;
  si.si_pid = pid;
  si.si_uid = ::getuid();
  si.si_value.sival_ptr = reinterpret_cast<void*>(static_cast<uintptr_t>(token));
  return ::syscall(SYS_rt_tgsigqueueinfo, pid, tid, DumpSignal(), &si) == 0;
}

// Signals every thread but the caller, each with a free slot of its own.
void AskAll(std::vector<Entry>& threads, pid_t self, uint64_t dump) {
  const pid_t pid = ::getpid();
  size_t next = 0;
  for (Entry& e : threads) {
    if (e.thread.tid == self || e.ended) continue;
    if (e.blocksSignal) {
      e.thread.stack = util::Sprintf("(no stack: the thread blocks the dump's signal %d)\n", DumpSignal());
      continue;
    }
    while (next < kSlots && gSlots[next].state.load(std::memory_order_acquire) != 0) next++;
    if (next == kSlots) {
      e.thread.stack = "(no stack: too many threads asked at once)\n";
      continue;
    }
    const uint64_t token = (dump << 17) | (next << 1);
    gSlots[next].state.store(token, std::memory_order_release);
    if (!Queue(pid, e.thread.tid, token)) {
      const int err = errno;
      gSlots[next].state.store(0, std::memory_order_release);
      e.ended = err == ESRCH;
      e.thread.stack = util::Sprintf("(no stack: the signal could not be sent: %s)\n", std::strerror(err));
      continue;
    }
    e.slot = next++;
    e.token = token;
  }
}

bool Answered(const Entry& e) {
  return e.slot == kSlots || gSlots[e.slot].answered.load(std::memory_order_acquire) == e.token;
}

// Withdraws the request to a thread that ended before it answered; false
// when it answered meanwhile (or its handler is writing the answer).
bool WithdrawEnded(Entry& e) {
  uint64_t asked = e.token;
  if (!Ended(e.thread.tid) || !gSlots[e.slot].state.compare_exchange_strong(asked, 0, std::memory_order_acq_rel)) {
    return false;
  }
  e.ended = true;
  e.slot = kSlots;
  return true;
}

// Takes the answers that came by the deadline; the others are withdrawn
// (one whose handler is writing it is waited for a little longer). A thread
// that ended meanwhile is not waited for.
void Collect(std::vector<Entry>& threads, const Limits& limits) {
  const auto deadline = Clock::now() + limits.wait;
  auto lookForEnded = Clock::now() + kLookForEndedEvery;
  while (Clock::now() < deadline && !std::all_of(threads.begin(), threads.end(), Answered)) {
    std::this_thread::sleep_for(kPollEvery);
    if (Clock::now() < lookForEnded) continue;
    for (Entry& e : threads) {
      if (!Answered(e)) (void)WithdrawEnded(e);
    }
    lookForEnded = Clock::now() + kLookForEndedEvery;
  }
  // One short wait for the answers still being written, shared by all.
  const auto writing = Clock::now() + kWritingWait;
  for (Entry& e : threads) {
    if (e.slot == kSlots) continue;
    Slot& s = gSlots[e.slot];
    uint64_t asked = e.token;
    if (!Answered(e) && WithdrawEnded(e)) continue;
    if (!Answered(e) && s.state.compare_exchange_strong(asked, 0, std::memory_order_acq_rel)) {
      e.thread.stack = util::Sprintf("(no stack: no answer within %d ms)\n", limits.wait.count());
      continue;
    }
    while (!Answered(e) && Clock::now() < writing) std::this_thread::sleep_for(kPollEvery);
    if (!Answered(e)) {
      e.thread.stack = "(no stack: its answer was still being written)\n";
      continue;
    }
    // The first frame is the handler's own.
    const int depth = std::clamp(s.depth, 1, kMaxFrames);
    e.frames.assign(s.frames + 1, s.frames + depth);
  }
}

}  // namespace

std::string Symbolize(std::span<void* const> frames, size_t maxBytes) {
  return FrameNames(frames).Lines(frames, maxBytes);
}

std::string Current(size_t maxBytes) {
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  return Symbolize(std::span<void* const>(frames, static_cast<size_t>(std::max(n, 0))), maxBytes);
}

Dump Threads(const Limits& limits) {
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  Dump out;
  std::vector<Entry> threads;
  {
    // The slots are held only while the threads are asked: the frames are
    // named outside the lock, so a loaded object's file that is slow to
    // open holds up this dump alone, not the next ones.
    util::MutexLock lock(gDumpMu);
    threads = ListThreads(std::clamp<size_t>(limits.maxThreads, 1, kSlots), out.notAsked);
    if (const std::string& why = Install(); why.empty()) {
      AskAll(threads, self, ++gDumps);
      Collect(threads, limits);
    } else {
      for (Entry& e : threads) e.thread.stack = "(no stack: " + why + ")\n";
    }
  }
  // Named once all have answered, every thread's frames together.
  std::vector<void*> all;
  for (Entry& e : threads) {
    if (e.thread.tid == self) {
      e.frames.resize(kMaxFrames);
      e.frames.resize(static_cast<size_t>(std::max(::backtrace(e.frames.data(), kMaxFrames), 0)));
    }
    all.insert(all.end(), e.frames.begin(), e.frames.end());
  }
  const FrameNames names(all);
  out.threads.reserve(threads.size());
  for (Entry& e : threads) {
    if (!e.frames.empty()) e.thread.stack = names.Lines(e.frames, limits.maxStackBytes);
    if (e.ended) {
      out.ended++;
    } else {
      out.threads.push_back(std::move(e.thread));
    }
  }
  return out;
}

std::string Text(const Dump& dump, size_t maxBytes) {
  const size_t budget = maxBytes > 2 * kNoteRoom ? maxBytes - kNoteRoom : maxBytes / 2;
  std::string out;
  for (size_t i = 0; i < dump.threads.size(); i++) {
    const ThreadStack& t = dump.threads[i];
    out += util::Sprintf("thread %d \"%s\":\n", t.tid, t.name);
    out += t.stack;
    out += "\n";
    if (out.size() > budget) {
      out.resize(budget);
      out += util::Sprintf("\n... cut at %d bytes: %d more threads not shown\n", maxBytes,
                           dump.threads.size() - i - 1 + dump.notAsked);
      return out;
    }
  }
  if (dump.notAsked > 0) out += util::Sprintf("... %d more threads not asked\n", dump.notAsked);
  if (dump.ended > 0) out += util::Sprintf("... %d threads ended during the dump\n", dump.ended);
  return out;
}

std::string AllThreads(const Limits& limits) { return Text(Threads(limits), limits.maxBytes); }

}  // namespace kelvane::stackdump
