#include "pkg/util/stackdump/stackdump.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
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
// answer, cost a dump at most its wait for answers (plus the time given to
// an answer being written, and the symbols).
TEST(AllThreads, ThreadsEndingDuringTheDumpDoNotHoldItUp) {
  std::atomic<bool> stop{false};
  std::thread churn = util::StartThread("dump-churn", [&] {
    while (!stop) {
      std::thread brief = util::StartThread("dump-brief", [] {});
      brief.join();
    }
  });
  const auto wait = std::chrono::milliseconds(50);
  const auto bound = wait + std::chrono::milliseconds(100) + std::chrono::seconds(1) * testutil::TimeFactor();
  for (int i = 0; i < 10; i++) {
    const auto start = std::chrono::steady_clock::now();
    const std::string dump = AllThreads({.wait = wait});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LE(took, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_NE(dump.find("\"dump-churn\""), std::string::npos) << dump;
  }
  stop = true;
  churn.join();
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
