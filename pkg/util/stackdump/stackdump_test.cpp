#include "pkg/util/stackdump/stackdump.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/util/eventually.h"
#include "pkg/util/stackdump/stackdump_testutil.h"
#include "pkg/util/thread.h"
#include "pkg/util/time_factor_testutil.h"

namespace kelvane::stackdump {
namespace {

using testutil::ParkedThreads;

std::set<long> TaskIDs() {
  std::set<long> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    out.insert(std::stol(e.path().filename()));
  return out;
}

// Each thread's block: its ID, its name, what follows up to the next one.
struct Block {
  long tid;
  std::string name, body;
};
std::vector<Block> Blocks(const std::string& dump) {
  std::vector<Block> out;
  std::vector<size_t> bodyAt;
  const std::regex head(R"re(^thread (\d+) "([^"]*)":$)re", std::regex::multiline);
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), head); it != std::sregex_iterator(); ++it) {
    if (!out.empty()) out.back().body = dump.substr(bodyAt.back(), static_cast<size_t>(it->position()) - bodyAt.back());
    out.push_back({std::stol((*it)[1]), (*it)[2], {}});
    bodyAt.push_back(static_cast<size_t>(it->position() + it->length()) + 1);
  }
  if (!out.empty()) out.back().body = dump.substr(std::min(bodyAt.back(), dump.size()));
  return out;
}

TEST(AllThreads, EveryThreadOnceAndWhereEachIsBlocked) {
  ParkedThreads parked("dump-parked", 3);
  const std::set<long> before = TaskIDs();
  const std::string dump = AllThreads();
  std::set<long> seen;
  int parkedSeen = 0;
  for (const Block& b : Blocks(dump)) {
    EXPECT_TRUE(seen.insert(b.tid).second) << "thread listed twice: " << b.tid;
    if (b.name != "dump-parked") continue;
    parkedSeen++;
    EXPECT_NE(b.body.find("ParkedForStackTest"), std::string::npos) << b.body;
  }
  EXPECT_EQ(seen, before) << dump;
  EXPECT_EQ(parkedSeen, 3) << dump;
  // The dumping thread shows its own stack too.
  const std::string self = std::to_string(::syscall(SYS_gettid));
  EXPECT_NE(dump.find("thread " + self + " \""), std::string::npos);
}

// The dump signal's bit in a thread's "SigPnd:" (pending for it alone).
bool PendingDumpSignal(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("SigPnd:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGRTMAX - 2 - 1)) & 1;
  }
  return false;
}

// A thread that blocks the signal is listed as such, with no stack, and is
// not sent it: no signal is left pending for it, however many dumps run,
// and it answers once it no longer blocks it.
TEST(AllThreads, AThreadThatBlocksTheSignalIsListedAndNotSent) {
  std::vector<long> deaf;
  {
    ParkedThreads blocked("dump-deaf", 2, true);
    for (int i = 0; i < 3; i++) {
      const std::string dump = AllThreads();
      deaf.clear();
      for (const Block& b : Blocks(dump)) {
        if (b.name != "dump-deaf") continue;
        deaf.push_back(b.tid);
        EXPECT_EQ(b.body, "(no stack: the thread blocks the dump's signal " + std::to_string(SIGRTMAX - 2) + ")\n\n");
      }
      ASSERT_EQ(deaf.size(), 2u) << dump;
    }
    for (long tid : deaf) EXPECT_FALSE(PendingDumpSignal(tid)) << tid;
  }
  ParkedThreads parked("dump-parked", 1);
  EXPECT_NE(AllThreads().find("ParkedForStackTest"), std::string::npos);
}

// Answers that come after the dump gave up on them (no time at all to
// answer) change nothing: the next dump has every stack.
TEST(AllThreads, LateAnswersChangeNothing) {
  ParkedThreads parked("dump-parked", 3);
  for (const Block& b : Blocks(AllThreads({.wait = std::chrono::milliseconds(0)}))) {
    if (b.name != "dump-parked") continue;
    EXPECT_TRUE(b.body.find("ParkedForStackTest") != std::string::npos ||
                b.body == "(no stack: no answer within 0 ms)\n\n" ||
                b.body == "(no stack: its answer was still being written)\n\n")
        << b.body;
  }
  int answered = 0;
  for (const Block& b : Blocks(AllThreads())) {
    if (b.name == "dump-parked" && b.body.find("ParkedForStackTest") != std::string::npos) answered++;
  }
  EXPECT_EQ(answered, 3);
}

// Threads that end between the listing and the signal, or before they
// answer, are not waited for: with a long wait for answers, each dump ends
// far sooner than it. Each brief thread is open to the signal for a moment,
// then closes to it for a while and ends (as the C library's thread exit
// closes it): one listed while open and sent the signal once closed ends
// without answering.
TEST(AllThreads, ThreadsEndingDuringTheDumpDoNotHoldItUp) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int i = 0; i < 8; i++) {
    churn.push_back(util::StartThread("dump-churn", [&] {
      while (!stop) {
        std::thread brief = util::StartThread("dump-brief", [] {
          // The thread's life, not a wait for anything.
          const auto open = std::chrono::steady_clock::now() + std::chrono::microseconds(30);
          while (std::chrono::steady_clock::now() < open) {}
          sigset_t all;
          sigfillset(&all);
          ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        brief.join();
      }
    }));
  }
  const auto wait = std::chrono::seconds(30);
  const auto bound = kelvane::testutil::Scaled(std::chrono::milliseconds(2000));
  for (int i = 0; i < 100; i++) {
    const auto start = std::chrono::steady_clock::now();
    const std::string dump = AllThreads({.wait = wait});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(dump.find("\"dump-churn\""), std::string::npos) << dump;
    EXPECT_LE(took, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    if (took > bound) break;
  }
  stop = true;
  for (auto& t : churn) t.join();
}

// A thread parked in a library loaded from `dir`'s copy of the test's
// library; the file is then replaced by a FIFO.
class LibraryReplacedByAFifo {
 public:
  explicit LibraryReplacedByAFifo(const std::string& dir) : path_(dir + "/libreplaced.so") {
    std::filesystem::copy_file(KELVANE_STACKDUMP_LIBRARY, path_);
    lib_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib_, nullptr) << ::dlerror();
    if (lib_ == nullptr) return;
    using Run = void (*)(void (*)(void*), void*);
    const auto run = reinterpret_cast<Run>(::dlsym(lib_, "RunInLibrary"));
    EXPECT_NE(run, nullptr);
    if (run == nullptr) return;
    thread_ = util::StartThread("dump-in-library", [this, run] {
      run([](void* p) { testutil::ParkedForStackTest(*static_cast<testutil::Parking*>(p)); }, &park_);
    });
    EXPECT_TRUE(util::Eventually([&] { return park_.parked == 1; }));
    std::filesystem::remove(path_);
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0) << std::strerror(errno);
  }
  ~LibraryReplacedByAFifo() {
    {
      util::MutexLock lock(park_.mu);
      park_.released = true;
    }
    park_.cv.NotifyAll();
    if (thread_.joinable()) thread_.join();
    if (lib_ != nullptr) ::dlclose(lib_);
  }

  // Lets a reader blocked in opening the FIFO go on (it then fails to read
  // it); false when none is.
  bool ReleaseAReader() const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

 private:
  const std::string path_;
  void* lib_ = nullptr;
  testutil::Parking park_;
  std::thread thread_;
};

// A loaded object whose file is now a FIFO (no writer: a blocking open
// would wait for good) costs the dump no more than its wait: the frame is
// left unnamed and the dump goes on.
TEST(AllThreads, ALoadedObjectWhoseFileIsNowAFifoDoesNotHoldTheDump) {
  std::string dir = (std::filesystem::temp_directory_path() / "stackdump-fifo-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  {
    LibraryReplacedByAFifo lib(dir);
    std::atomic<bool> done{false};
    std::string dump;
    std::thread dumper = util::StartThread("dump-fifo", [&] {
      dump = AllThreads({.wait = std::chrono::milliseconds(250)});
      done = true;
    });
    const bool inTime =
        util::Eventually([&] { return done.load(); }, kelvane::testutil::Scaled(std::chrono::seconds(3)));
    while (!done) {
      if (!lib.ReleaseAReader()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    dumper.join();
    EXPECT_TRUE(inTime) << "the dump waited on the FIFO";
    bool seen = false;
    for (const Block& b : Blocks(dump)) {
      if (b.name != "dump-in-library") continue;
      seen = true;
      EXPECT_NE(b.body.find("libreplaced.so(RunInLibrary+0x"), std::string::npos) << b.body;
    }
    EXPECT_TRUE(seen) << dump;
  }
  std::filesystem::remove_all(dir);
}

TEST(AllThreads, TextAndThreadsBounded) {
  ParkedThreads parked("dump-parked", 40);
  const std::string cut = AllThreads({.maxBytes = 3000});
  EXPECT_LE(cut.size(), 3000u);
  EXPECT_NE(cut.find("\n... cut at 3000 bytes: "), std::string::npos) << cut;

  const std::string few = AllThreads({.maxThreads = 3});
  EXPECT_EQ(Blocks(few).size(), 3u) << few;
  EXPECT_TRUE(few.ends_with(" more threads not asked\n")) << few;

  const std::string shallow = AllThreads({.maxStackBytes = 10});
  for (const Block& b : Blocks(shallow)) {
    if (!b.body.starts_with("(no stack")) {
      EXPECT_LE(b.body.size(), 10u + 1) << b.body;
    }
  }
}

std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << command;
  return out;
}

// A program that exports none of its functions, as the agent: each thread's
// frames in it are named from its symbol table, demangled, the offset from
// the function's start, the module and address as backtrace_symbols gives
// them; frames in the C library keep its names.
TEST(Symbolize, NamesTheFunctionsOfAProgramThatExportsNone) {
  const std::string program = KELVANE_STACKDUMP_UNEXPORTED;
  ASSERT_EQ(Output("nm -D --defined-only '" + program + "'").find("WaitsWhereNoDynamicSymbolNamesIt"),
            std::string::npos);
  const std::string dump = Output("'" + program + "'");
  const std::vector<Block> blocks = Blocks(dump);
  // The main thread first (its ID is the lowest); a sanitizer's own thread
  // beside it takes its name and blocks every signal.
  ASSERT_FALSE(blocks.empty()) << dump;
  EXPECT_EQ(blocks[0].name, std::filesystem::path(program).filename().string().substr(0, 15));
  EXPECT_NE(blocks[0].body.find(program + "(main+0x"), std::string::npos) << blocks[0].body;
  EXPECT_NE(blocks[0].body.find(program + "(kelvane::stackdump::Threads(kelvane::stackdump::Limits const&)+0x"),
            std::string::npos)
      << blocks[0].body;
  int parked = 0;
  for (const Block& b : blocks) {
    if (b.name == "unexported") {
      parked++;
      EXPECT_NE(b.body.find(program + "((anonymous namespace)::WaitsWhereNoDynamicSymbolNamesIt()+0x"),
                std::string::npos)
          << b.body;
      EXPECT_NE(b.body.find("libc.so.6("), std::string::npos) << b.body;
    }
    EXPECT_EQ(b.body.find(program + "(+0x"), std::string::npos) << b.body;
  }
  EXPECT_EQ(parked, 1) << dump;
}

TEST(Symbolize, OneLinePerFrameCutAtTheBound) {
  void* frames[3] = {reinterpret_cast<void*>(&testutil::ParkedForStackTest), nullptr, nullptr};
  const std::string all = Symbolize(frames, 4096);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 3);
  EXPECT_NE(all.find("ParkedForStackTest"), std::string::npos) << all;
  EXPECT_EQ(Symbolize(frames, 5).size(), 5u);
  EXPECT_EQ(Symbolize({}, 4096), "");
}

}  // namespace
}  // namespace kelvane::stackdump
