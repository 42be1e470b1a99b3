#include "pkg/collector/util/task_group.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <memory>
#include <string>

#include "pkg/util/chan.h"
#include "pkg/util/eventually.h"
#include "pkg/util/thread.h"

namespace kelvane::collector::collectorutil {
namespace {

std::string CurrentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The end of a group joins what has ended and lets go of a task that never
// returns; the tasks run on threads named after the group.
TEST(TaskGroupTest, EndJoinsTheFinishedAndLetsGoOfTheStuck) {
  auto release = std::make_shared<util::Chan<util::Signal>>(0);
  auto names = std::make_shared<util::Chan<std::string>>(2);
  std::atomic<int> finished{0};
  const size_t letGoBefore = util::LetGoThreads();
  {
    TaskGroup g("check-stop");
    g.Go([names, &finished] {
      names->Send(CurrentThreadName());
      ++finished;
    });
    g.Go([names, release] {
      names->Send(CurrentThreadName());
      release->Recv();
    });
    EXPECT_EQ(names->Recv().value_or(""), "check-stop");
    EXPECT_EQ(names->Recv().value_or(""), "check-stop");
    ASSERT_TRUE(util::Eventually([&] { return finished.load() == 1 && g.Running() == 1; }));
  }  // returns although one task is stuck
  EXPECT_EQ(util::LetGoThreads() - letGoBefore, 1u);
  release->Close();
}

TEST(TaskGroupTest, GoJoinsTheTasksThatEnded) {
  TaskGroup g("check-cancel");
  std::atomic<int> ran{0};
  g.Go([&] { ++ran; });
  ASSERT_TRUE(util::Eventually([&] { return ran.load() == 1; }));
  ASSERT_TRUE(util::Eventually([&] {
    g.Go([] {});  // reaps the ended ones
    return g.Size() <= 2;
  }));
  g.Wait();
  EXPECT_EQ(g.Size(), 0u);
}

}  // namespace
}  // namespace kelvane::collector::collectorutil
