#include "pkg/collector/runner/runner.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/collector/check/check_testutil.h"
#include "pkg/collector/runner/expvars/expvars.h"
#include "pkg/config/keys.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/thread.h"

namespace kelvane::collector::runner {
namespace {

using check::FakeCheck;
using namespace std::chrono_literals;

template <class F>
bool Eventually(F f) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    expvars::ResetForTest();
    log::logtest::ResetForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec_, "debug");
    prevHostname_ = worker::SetHostnameFunc([] { return std::string("h"); });
  }
  void TearDown() override {
    config::Global().Set("check_runners", int64_t{4});
    worker::SetHostnameFunc(prevHostname_);
    log::logtest::ResetForTest();
  }
  bool Logged(const std::string& msg) {
    auto m = rec_->Messages();
    return std::find(m.begin(), m.end(), msg) != m.end();
  }
  std::shared_ptr<log::logtest::Recorder> rec_;
  worker::HostnameFunc prevHostname_;
};

TEST_F(RunnerTest, DynamicPoolGrowsWithInstances) {
  config::Global().Set("check_runners", int64_t{0});
  auto r = NewRunner();
  const int id = r->ID();
  // No worker before the first check; its update starts the first four.
  EXPECT_EQ(r->WorkerCount(), 0u);
  r->UpdateNumWorkers(1);
  EXPECT_EQ(r->WorkerCount(), 4u);
  EXPECT_TRUE(Logged(util::Sprintf("Runner %d added 4 workers (total: 4)", id)));
  struct Step {
    int64_t instances;
    size_t workers;
    const char* log;
  } steps[] = {
      {10, 4, nullptr},
      {11, 10, "Runner %d added 6 workers (total: 10)"},
      {15, 10, nullptr},
      {16, 15, "Runner %d added 5 workers (total: 15)"},
      {21, 20, "Runner %d added 5 workers (total: 20)"},
      {26, 25, "Runner %d added 5 workers (total: 25)"},
      {12, 25, nullptr},  // never shrinks
      {100, 25, nullptr},
  };
  for (const auto& s : steps) {
    r->UpdateNumWorkers(s.instances);
    EXPECT_EQ(r->WorkerCount(), s.workers) << s.instances;
    if (s.log) {
      EXPECT_TRUE(Logged(util::Sprintf(s.log, id))) << s.log;
    }
  }
  r->Stop();
}

TEST_F(RunnerTest, StaticPool) {
  config::Global().Set("check_runners", int64_t{2});
  auto r = NewRunner();
  EXPECT_EQ(r->WorkerCount(), 0u);
  r->UpdateNumWorkers(30);  // the first check: the static count, whatever the instances
  EXPECT_EQ(r->WorkerCount(), 2u);
  r->UpdateNumWorkers(31);
  EXPECT_EQ(r->WorkerCount(), 2u);
  r->AddWorker();  // a long-running check
  EXPECT_EQ(r->WorkerCount(), 3u);
  r->Stop();

  config::Global().Set("check_runners", int64_t{-1});
  auto none = NewRunner();
  EXPECT_EQ(none->WorkerCount(), 0u);
  none->AddWorker();
  EXPECT_EQ(none->WorkerCount(), 1u);
}

TEST_F(RunnerTest, RunsChecksAndStops) {
  config::Global().Set("check_runners", int64_t{1});
  auto r = NewRunner();
  r->StartWorkers();  // no scheduler here: the test queues the checks itself
  auto c = std::make_shared<FakeCheck>("cpu", 15s, "cpu:1");
  ASSERT_TRUE(r->GetChan()->Send(c));
  EXPECT_TRUE(Eventually([&] { return expvars::GetCounter("Runs") == 1; }));
  EXPECT_TRUE(r->ShouldAddCheckStats("cpu:1"));  // no scheduler linked
  EXPECT_NE(expvars::CheckStats("cpu:1"), nullptr);

  auto sched = scheduler::NewScheduler(r->GetChan());
  r->SetScheduler(sched);
  EXPECT_FALSE(r->ShouldAddCheckStats("cpu:1"));

  r->Stop();
  EXPECT_TRUE(Logged(util::Sprintf("Runner %d shut down", r->ID())));
  r->Stop();
  EXPECT_TRUE(Logged(util::Sprintf("Runner %d already stopped, nothing to do here...", r->ID())));
  EXPECT_TRUE(Eventually([&] { return r->WorkerCount() == 0; }));  // workers leave once the queue closes
}

TEST_F(RunnerTest, StopCheck) {
  config::Global().Set("check_runners", int64_t{1});
  util::FakeClock clock;
  auto r = NewRunner(clock);
  r->StartWorkers();  // no scheduler here: the test queues the checks itself
  EXPECT_FALSE(r->StopCheck("not-running"));
  EXPECT_TRUE(Logged("Check not-running is not running, not stopping it"));

  // A running check whose Stop returns at once.
  util::Chan<util::Signal> release(0);
  auto c = std::make_shared<FakeCheck>("long", 15s, "long:1");
  c->SetRun([&] {
    release.Recv();
    return util::Error();
  });
  c->SetStop([&] { release.Close(); });
  ASSERT_TRUE(r->GetChan()->Send(c));
  ASSERT_TRUE(Eventually([&] { return r->Tracker()->Check("long:1") != nullptr; }));
  EXPECT_FALSE(r->StopCheck("long:1"));
  EXPECT_TRUE(Eventually([&] { return r->Tracker()->Check("long:1") == nullptr; }));
  r.reset();  // while `release` still exists
}

TEST_F(RunnerTest, ChecksStillQueuedAtStopAreNotRun) {
  config::Global().Set("check_runners", int64_t{1});
  util::FakeClock clock;
  auto r = NewRunner(clock);
  r->StartWorkers();  // no scheduler here: the test queues the checks itself
  // The only worker is busy until its check is stopped.
  util::Chan<util::Signal> release(0);
  auto busy = std::make_shared<FakeCheck>("busy", 15s, "busy:1");
  busy->SetRun([&] {
    release.Recv();
    return util::Error();
  });
  busy->SetStop([&] { release.Close(); });
  ASSERT_TRUE(r->GetChan()->Send(busy));
  ASSERT_TRUE(Eventually([&] { return r->Tracker()->Check("busy:1") != nullptr; }));

  // A bucket laid down meanwhile waits in the queue, no worker being free.
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) {
    auto c = std::make_shared<FakeCheck>("queued", 15s, "queued:" + std::to_string(i));
    c->SetRun([&] {
      ++ran;
      return util::Error();
    });
    ASSERT_TRUE(r->GetChan()->TrySend(c)) << i;
  }
  r->Stop();
  EXPECT_TRUE(Eventually([&] { return r->WorkerCount() == 0; }));
  EXPECT_EQ(ran.load(), 0);
  r.reset();  // while `release` still exists
}

TEST_F(RunnerTest, StopCheckTimesOut) {
  config::Global().Set("check_runners", int64_t{1});
  util::FakeClock clock;
  auto r = NewRunner(clock);
  r->StartWorkers();  // no scheduler here: the test queues the checks itself
  // Shared with the check's calls: those let go on in the background may
  // still be returning from it after the test ends.
  auto release = std::make_shared<util::Chan<util::Signal>>(0);
  auto c = std::make_shared<FakeCheck>("stuck", 15s, "stuck:1");
  c->SetRun([release] {
    release->Recv();
    return util::Error();
  });
  c->SetStop([release] { release->Recv(); });  // Stop blocks too
  ASSERT_TRUE(r->GetChan()->Send(c));
  ASSERT_TRUE(Eventually([&] { return r->Tracker()->Check("stuck:1") != nullptr; }));

  const size_t before = clock.Waiters();
  util::Error err;
  std::thread t([&] { err = r->StopCheck("stuck:1"); });
  ASSERT_TRUE(clock.BlockUntil(before + 1));
  clock.Add(kStopCheckTimeout);
  t.join();
  EXPECT_EQ(err.message(), "timeout during stop operation on check id stuck:1");

  // Shutdown with a check that does not stop: its stop request times out
  // and is reported; the runner's wait ends with it.
  std::thread stopper([&] { r->Stop(); });
  ASSERT_TRUE(Eventually([&] { return clock.Waiters() >= before + 2; }));  // 500 ms and 2 s timers
  clock.Add(kStopCheckTimeout);
  stopper.join();
  EXPECT_TRUE(Logged("Check stuck not responding after 500ms: timeout during stop operation on check id stuck:1"));
  EXPECT_TRUE(Logged(util::Sprintf("Runner %d shut down", r->ID())));
  release->Close();  // lets Run and the Stop calls return
  r.reset();
}

// The end of a runner whose check never returns from Run nor from Stop (a
// check stuck in the interpreter): Stop gives up after its limits and the
// destructor joins nothing that is stuck; the worker and the Stop call go
// on in the background and end safely once the check returns, after the
// runner is gone.
TEST_F(RunnerTest, EndLetsGoOfAWorkerWhoseCheckNeverReturns) {
  config::Global().Set("check_runners", int64_t{2});
  auto r = NewRunner();
  r->StartWorkers();  // no scheduler here: the test queues the checks itself
  auto release = std::make_shared<util::Chan<util::Signal>>(0);
  auto c = std::make_shared<FakeCheck>("stuck", 15s, "stuck:1");
  c->SetRun([release] {
    release->Recv();
    return util::Error();
  });
  c->SetStop([release] { release->Recv(); });
  ASSERT_TRUE(r->GetChan()->Send(c));
  ASSERT_TRUE(Eventually([&] { return r->Tracker()->Check("stuck:1") != nullptr; }));
  const int id = r->ID();
  const size_t letGoBefore = util::LetGoThreads();

  std::atomic<bool> ended{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread end([&] {
    r.reset();
    ended = true;
  });
  ASSERT_TRUE(Eventually([&] { return ended.load(); }));
  end.join();
  const auto took = std::chrono::steady_clock::now() - start;
  // The 500 ms stop limit and the idle workers' grace, nothing more.
  EXPECT_LT(took, kStopTimeout + kWorkerExitGrace);
  EXPECT_TRUE(Logged("Check stuck not responding after 500ms: timeout during stop operation on check id stuck:1"));
  EXPECT_TRUE(Logged(util::Sprintf("Runner %d shut down", id)));
  // The stuck worker and the stuck Stop call (the idle worker is joined
  // unless it was too slow to leave in its grace).
  EXPECT_GE(util::LetGoThreads() - letGoBefore, 2u);

  // The check returns after all: its worker finishes the run's bookkeeping
  // on what it shares with the runner that is gone, then leaves.
  release->Close();
  EXPECT_TRUE(Eventually([] { return expvars::GetCounter("Runs") == 1; }));
  EXPECT_TRUE(Eventually([] { return expvars::GetCounter("RunningChecks") == 0; }));
}

}  // namespace
}  // namespace kelvane::collector::runner
