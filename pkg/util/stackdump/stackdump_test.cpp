#include "pkg/util/stackdump/stackdump.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/util/eventually.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread.h"

namespace kelvane::stackdump {

// Threads parked in a function the dump must name (exported: the test binary
// puts its symbols in the dynamic table).
struct Park {
  util::Mutex mu;
  util::CondVar cv;
  bool released GUARDED_BY(mu) = false;
  std::atomic<int> parked{0};
};

[[gnu::noinline]] void ParkedForDumpTest(Park& p);
void ParkedForDumpTest(Park& p) {
  util::MutexLock lock(p.mu);
  p.parked++;
  p.cv.Wait(lock, [&]() REQUIRES(p.mu) { return p.released; });
  asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
}

namespace {

class Parked {
 public:
  Parked(const std::string& name, int n, bool blockSignals = false) {
    for (int i = 0; i < n; i++) {
      threads_.push_back(util::StartThread(name, [this, blockSignals] {
        if (blockSignals) {
          sigset_t all;
          sigfillset(&all);
          ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        }
        ParkedForDumpTest(park_);
      }));
    }
    EXPECT_TRUE(util::Eventually([&] { return park_.parked == n; }));
  }
  ~Parked() {
    {
      util::MutexLock lock(park_.mu);
      park_.released = true;
    }
    park_.cv.NotifyAll();
    for (auto& t : threads_) t.join();
  }

 private:
  Park park_;
  std::vector<std::thread> threads_;
};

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
  Parked parked("dump-parked", 3);
  const std::set<long> before = TaskIDs();
  const std::string dump = AllThreads();
  std::set<long> seen;
  int parkedSeen = 0;
  for (const Block& b : Blocks(dump)) {
    EXPECT_TRUE(seen.insert(b.tid).second) << "thread listed twice: " << b.tid;
    if (b.name != "dump-parked") continue;
    parkedSeen++;
    EXPECT_NE(b.body.find("ParkedForDumpTest"), std::string::npos) << b.body;
  }
  EXPECT_EQ(seen, before) << dump;
  EXPECT_EQ(parkedSeen, 3) << dump;
  // The dumping thread shows its own stack too.
  const std::string self = std::to_string(::syscall(SYS_gettid));
  EXPECT_NE(dump.find("thread " + self + " \""), std::string::npos);
}

// A thread that blocks the signal is named with no stack; its late signal,
// taken once it unblocks, is ignored, and the next dump still works.
TEST(AllThreads, ThreadThatCannotAnswerIsListedWithNoStack) {
  std::atomic<bool> unblock{false}, unblocked{false};
  std::thread t = util::StartThread("dump-deaf", [&] {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    while (!unblock) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
    unblocked = true;
    while (unblock) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(util::Eventually([] { return AllThreads().find("\"dump-deaf\"") != std::string::npos; }));
  const std::string dump = AllThreads({.wait = std::chrono::milliseconds(50)});
  bool found = false;
  for (const Block& b : Blocks(dump)) {
    if (b.name != "dump-deaf") continue;
    found = true;
    EXPECT_EQ(b.body, "(no stack: no answer within 50 ms)\n\n");
  }
  EXPECT_TRUE(found) << dump;
  unblock = true;
  ASSERT_TRUE(util::Eventually([&] { return unblocked.load(); }));
  unblock = false;
  t.join();
  Parked parked("dump-parked", 1);
  EXPECT_NE(AllThreads().find("ParkedForDumpTest"), std::string::npos);
}

TEST(AllThreads, ThreadsEndingDuringTheDumpDoNotHoldItUp) {
  std::atomic<bool> stop{false};
  std::thread churn = util::StartThread("dump-churn", [&] {
    while (!stop) {
      std::thread brief = util::StartThread("dump-brief", [] {});
      brief.join();
    }
  });
  for (int i = 0; i < 10; i++) {
    const std::string dump = AllThreads({.wait = std::chrono::milliseconds(50)});
    EXPECT_NE(dump.find("\"dump-churn\""), std::string::npos) << dump;
  }
  stop = true;
  churn.join();
}

TEST(AllThreads, TextAndThreadsBounded) {
  Parked parked("dump-parked", 40);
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

TEST(Symbolize, OneLinePerFrameCutAtTheBound) {
  void* frames[3] = {reinterpret_cast<void*>(&ParkedForDumpTest), nullptr, nullptr};
  const std::string all = Symbolize(frames, 4096);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 3);
  EXPECT_NE(all.find("ParkedForDumpTest"), std::string::npos) << all;
  EXPECT_EQ(Symbolize(frames, 5).size(), 5u);
  EXPECT_EQ(Symbolize({}, 4096), "");
}

}  // namespace
}  // namespace kelvane::stackdump
