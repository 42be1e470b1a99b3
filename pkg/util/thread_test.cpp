#include "pkg/util/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>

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
