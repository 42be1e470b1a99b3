#include "pkg/util/thread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <future>
#include <string>

#include "pkg/util/thread_impl.h"
#include "pkg/util/thread_testutil.h"

namespace kelvane::util {
namespace {

TEST(StartThread, NamesTheThreadBeforeItsBodyRuns) {
  struct Case {
    std::string name, shown;
  };
  for (const Case& c : {Case{"fwd-worker", "fwd-worker"}, Case{"a-name-longer-than-fifteen", "a-name-longer-t"},
                        Case{"", ""}}) {
    std::string seen;
    std::thread t = StartThread(c.name, [&] { seen = CurrentThreadName(); });
    t.join();
    if (c.name.empty()) {
      EXPECT_EQ(seen, CurrentThreadName());  // the starter's name is inherited
    } else {
      EXPECT_EQ(seen, c.shown) << c.name;
    }
  }
}

TEST(StartThread, TryStartRunsTheBody) {
  std::atomic<bool> ran{false};
  auto t = TryStartThread("check-runner", [&] { ran = true; });
  ASSERT_TRUE(t.has_value());
  t->join();
  EXPECT_TRUE(ran);
}

// The slice the kernel reports for the calling thread, in nanoseconds.
uint64_t CurrentSlice() {
  struct {
    uint32_t size, policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period;
  } attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof(attr), 0) != 0) return 0;
  return attr.runtime;
}

// A prompt thread runs in the slice it asked for; the threads it starts
// do not inherit it (the statsd listener starts the first worker).
TEST(RequestPromptWakeUps, OnlyTheAskingThreadGetsTheShortSlice) {
  uint64_t asked = 0;
  uint64_t started = 0;
  uint64_t before = 0;
  bool granted = false;
  std::thread t = StartThread("prompt", [&] {
    before = CurrentSlice();
    granted = RequestPromptWakeUps(std::chrono::microseconds(100));
    asked = CurrentSlice();
    std::thread child = StartThread("child", [&] { started = CurrentSlice(); });
    child.join();
  });
  t.join();
  if (!granted) GTEST_SKIP() << "the kernel takes no slice request";
  EXPECT_EQ(asked, 100000u);
  EXPECT_EQ(started, before);
  EXPECT_NE(started, asked);
}

// Kernels as the slice request meets them: one that keeps it (Linux 6.12
// and later, clamping it to its bounds), one that accepts it and ignores it
// (before 6.12), one that refuses it, and a thread of another policy.
struct FakeKernel {
  static inline uint32_t policy = SCHED_OTHER;
  static inline bool keeps = true;
  static inline bool refuses = false;
  static inline uint64_t slice = 0;
  static int Get(internal::SchedAttr& attr) {
    attr = {};
    attr.size = sizeof(attr);
    attr.policy = policy;
    attr.runtime = keeps ? slice : 0;
    return 0;
  }
  static int Set(const internal::SchedAttr& attr) {
    if (refuses) return -1;
    if (attr.runtime == 0) {
      slice = 3000000;  // the default
    } else {
      slice = std::clamp<uint64_t>(attr.runtime, 100000, 100000000);
    }
    return 0;
  }
};

TEST(SetSlice, TrueOnlyWhereTheKernelKeepsTheSlice) {
  struct Case {
    const char* kernel;
    uint32_t policy;
    bool keeps, refuses;
    std::chrono::nanoseconds slice;
    bool took;
  };
  using std::chrono::microseconds;
  const Case cases[] = {
      {"6.12", SCHED_OTHER, true, false, microseconds(100), true},
      {"6.12, below the bound", SCHED_OTHER, true, false, microseconds(20), true},
      {"6.12, the default", SCHED_OTHER, true, false, microseconds(0), true},
      {"6.1", SCHED_OTHER, false, false, microseconds(100), false},
      {"refused", SCHED_OTHER, true, true, microseconds(100), false},
      {"real-time thread", SCHED_FIFO, true, false, microseconds(100), false},
  };
  const internal::SchedCalls calls{&FakeKernel::Get, &FakeKernel::Set};
  for (const Case& c : cases) {
    FakeKernel::policy = c.policy;
    FakeKernel::keeps = c.keeps;
    FakeKernel::refuses = c.refuses;
    FakeKernel::slice = 0;
    EXPECT_EQ(internal::SetSlice(c.slice, calls), c.took) << c.kernel;
  }
}

// On this machine's kernel: granted exactly when the kernel reports the
// slice asked for.
TEST(RequestPromptWakeUps, GrantedIsWhatTheKernelReports) {
  bool granted = false;
  uint64_t slice = 0;
  std::thread t = StartThread("prompt", [&] {
    granted = RequestPromptWakeUps(std::chrono::microseconds(100));
    slice = CurrentSlice();
  });
  t.join();
  EXPECT_EQ(granted, slice == 100000u) << slice;
}

TEST(StartThread, LetGoLeavesAStuckThreadRunning) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> ended{false};
  size_t before = LetGoThreads();
  std::thread t = StartThread("stuck", [gate, &ended] {
    gate.wait();
    ended = true;
  });
  LetGo(t);
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(LetGoThreads(), before + 1);
  LetGo(t);  // an empty thread is not counted again
  EXPECT_EQ(LetGoThreads(), before + 1);
  release.set_value();
  while (!ended) std::this_thread::yield();
}

}  // namespace
}  // namespace kelvane::util
