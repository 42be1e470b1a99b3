#include "pkg/collector/collector.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/collector/check/check_testutil.h"
#include "pkg/collector/runner/expvars/expvars.h"
#include "pkg/collector/worker/worker.h"
#include "pkg/config/keys.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/thread.h"

namespace kelvane::collector {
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

// Moves the fake clock on in small steps until `done` is set: the timers
// the code under test waits on may be registered at any moment.
void AdvanceUntil(util::FakeClock& clock, const std::atomic<bool>& done) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; !done && std::chrono::steady_clock::now() < deadline;) {
    clock.Add(100ms);
    std::this_thread::sleep_for(1ms);
  }
}

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    expvars::ResetForTest();
    log::logtest::ResetForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec_, "info");
    prevHostname_ = worker::SetHostnameFunc([] { return std::string("h"); });
    coll_ = NewCollector({}, clock_);
  }
  void TearDown() override {
    coll_.reset();
    config::Global().Set("check_runners", int64_t{4});
    worker::SetHostnameFunc(prevHostname_);
    log::logtest::ResetForTest();
  }
  std::shared_ptr<FakeCheck> Make(const std::string& name, const std::string& id, util::Duration interval = 15s) {
    return std::make_shared<FakeCheck>(name, interval, id);
  }

  util::FakeClock clock_;
  CollectorPtr coll_;
  std::shared_ptr<log::logtest::Recorder> rec_;
  worker::HostnameFunc prevHostname_;
};

TEST_F(CollectorTest, RunCheckRefusals) {
  auto a = Make("http", "http:a:1");
  auto id = coll_->RunCheck(a);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "http:a:1");
  auto dup = coll_->RunCheck(Make("http", "http:a:1"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "a check with ID http:a:1 is already running");
  EXPECT_EQ(coll_->GetAllInstanceIDs("http"), std::vector<check::ID>{"http:a:1"});

  auto fast = coll_->RunCheck(Make("fast", "fast:1", 500ms));
  ASSERT_FALSE(fast.has_value());
  EXPECT_EQ(fast.error().message(), "unable to schedule the check: Schedule interval must be greater than 1s or 0");

  EXPECT_EQ(coll_->StopCheck("nope").message(), "cannot find a check with ID nope");
}

TEST_F(CollectorTest, NotRunningAfterStop) {
  ASSERT_TRUE(coll_->RunCheck(Make("http", "http:a:1")).has_value());
  coll_->Stop();
  coll_->Stop();  // does nothing
  EXPECT_EQ(coll_->RunCheck(Make("cpu", "cpu")).error().message(), "the collector is not running");
  EXPECT_EQ(coll_->StopCheck("http:a:1").message(), "the collector is not running");
  EXPECT_EQ(coll_->ReloadAllCheckInstances("http", {}).error().message(), "The collector is not running");
  EXPECT_EQ(coll_->GetAllInstanceIDs("http").size(), 1u);  // the map still answers
  EXPECT_EQ(coll_->Runner(), nullptr);
}

TEST_F(CollectorTest, StopCheckForgetsTheCheck) {
  auto a = Make("http", "http:a:1");
  ASSERT_TRUE(coll_->RunCheck(a).has_value());
  expvars::AddCheckStats(*a, 1ms, {}, {}, check::NewSenderStats());
  EXPECT_FALSE(coll_->StopCheck("http:a:1"));
  EXPECT_EQ(a->Cancels(), 1);
  EXPECT_TRUE(coll_->GetAllInstanceIDs("http").empty());
  EXPECT_EQ(expvars::CheckStats("http:a:1"), nullptr);
  EXPECT_TRUE(coll_->RunCheck(Make("http", "http:a:1")).has_value());
}

TEST_F(CollectorTest, BlockingCancelTimesOutThenReleasesTheID) {
  util::Chan<util::Signal> release(0);
  auto a = Make("http", "http:a:1");
  a->SetCancel([&] { release.Recv(); });
  ASSERT_TRUE(coll_->RunCheck(a).has_value());

  util::Error err;
  std::atomic<bool> done{false};
  std::thread t([&] {
    err = coll_->StopCheck("http:a:1");
    done = true;
  });
  AdvanceUntil(clock_, done);  // past the cancel limit
  t.join();
  EXPECT_EQ(err.message(),
            "an error occurred while calling check.Cancel(): timeout while calling check.Cancel() on check ID "
            "http:a:1");
  // Held while its Cancel is still running: the same ID is refused.
  EXPECT_EQ(coll_->RunCheck(Make("http", "http:a:1")).error().message(),
            "a check with ID http:a:1 is already running");

  release.Close();  // the late Cancel returns: the ID is released
  ASSERT_TRUE(Eventually([&] { return coll_->GetAllInstanceIDs("http").empty(); }));
  EXPECT_TRUE(coll_->RunCheck(Make("http", "http:a:1")).has_value());
  coll_.reset();
}

// A Cancel that never returns does not hold the collector's end: its task
// is let go, and when the Cancel returns after all it finds the collector
// gone and leaves.
TEST_F(CollectorTest, EndLetsGoOfACancelThatNeverReturns) {
  auto release = std::make_shared<util::Chan<util::Signal>>(0);
  auto a = Make("http", "http:a:1");
  a->SetCancel([release] { release->Recv(); });
  ASSERT_TRUE(coll_->RunCheck(a).has_value());
  std::atomic<bool> done{false};
  std::thread t([&] {
    (void)coll_->StopCheck("http:a:1");
    done = true;
  });
  AdvanceUntil(clock_, done);  // past the cancel limit
  t.join();
  const size_t letGoBefore = util::LetGoThreads();
  std::atomic<bool> ended{false};
  std::thread end([&] {
    coll_.reset();
    ended = true;
  });
  ASSERT_TRUE(Eventually([&] { return ended.load(); }));
  end.join();
  EXPECT_EQ(util::LetGoThreads() - letGoBefore, 1u);
  release->Close();
  EXPECT_TRUE(Eventually([&] {
    auto m = rec_->Messages();
    return std::find(m.begin(), m.end(), "check http:a:1 was cancelled after its stop timed out, releasing its ID") !=
           m.end();
  }));
  EXPECT_EQ(a->Cancels(), 1);
}

TEST_F(CollectorTest, StopTimeoutStillCancelsAndReleases) {
  // Shared with the check's calls: those the stop lets go on in the
  // background may still be returning from it after the test ends.
  auto release = std::make_shared<util::Chan<util::Signal>>(0);
  auto a = Make("stuck", "stuck:1", 1s);
  a->SetRun([release] {
    release->Recv();
    return util::Error();
  });
  a->SetStop([release] { release->Recv(); });
  ASSERT_TRUE(coll_->RunCheck(a).has_value());
  clock_.Add(1s);  // its bucket falls due; a worker starts it
  auto r = coll_->Runner();
  ASSERT_TRUE(Eventually([&] { return r->Tracker()->Check("stuck:1") != nullptr; }));

  util::Error err;
  std::atomic<bool> done{false};
  std::thread t([&] {
    err = coll_->StopCheck("stuck:1");
    done = true;
  });
  AdvanceUntil(clock_, done);  // past the runner's stop limit
  t.join();
  EXPECT_EQ(err.message(),
            "an error occurred while stopping the check: timeout during stop operation on check id stuck:1");
  // The fake clock can run past the cancel's own limit before the cancel
  // task has run: the cancel and the release then come from that task.
  EXPECT_TRUE(Eventually([&] { return a->Cancels() == 1; }));
  EXPECT_TRUE(Eventually([&] { return coll_->GetAllInstanceIDs("stuck").empty(); }));  // not blocked for ever
  EXPECT_EQ(a->Cancels(), 1);
  release->Close();
  coll_.reset();
}

TEST_F(CollectorTest, DynamicPoolSizedFromAcceptedInstances) {
  coll_.reset();
  config::Global().Set("check_runners", int64_t{0});
  coll_ = NewCollector({}, clock_);
  auto r = coll_->Runner();
  EXPECT_EQ(r->WorkerCount(), 0u);  // none before the first check
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(coll_->RunCheck(Make("c", "c:" + std::to_string(i))).has_value());
    if (i == 0) {
      EXPECT_EQ(r->WorkerCount(), 4u);
    }
  }
  EXPECT_EQ(r->WorkerCount(), 10u);
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(coll_->StopCheck("c:" + std::to_string(i)));
  EXPECT_EQ(r->WorkerCount(), 10u);
  for (int i = 12; i < 16; ++i) {
    ASSERT_TRUE(coll_->RunCheck(Make("c", "c:" + std::to_string(i))).has_value());
  }
  EXPECT_EQ(coll_->CheckInstances(), 16);  // stops do not lower the count
  EXPECT_EQ(r->WorkerCount(), 15u);

  ASSERT_TRUE(coll_->RunCheck(Make("once", "once:1", 0s)).has_value());
  EXPECT_EQ(r->WorkerCount(), 16u);
  auto m = rec_->Messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "Adding an extra runner for the 'once' long running check"), m.end());
}

TEST_F(CollectorTest, ReloadAllCheckInstances) {
  auto ids = coll_->ReloadAllCheckInstances("redis", {Make("redis", "redis:a:1"), Make("redis", "redis:b:2")});
  ASSERT_TRUE(ids.has_value());
  EXPECT_TRUE(ids->empty());
  ASSERT_TRUE(coll_->RunCheck(Make("redisx", "redis:c:3")).has_value());  // another check name

  ids = coll_->ReloadAllCheckInstances("redis", {Make("redis", "redis:d:4")});
  ASSERT_TRUE(ids.has_value());
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<check::ID>{"redis:a:1", "redis:b:2"}));
  EXPECT_EQ(coll_->GetAllInstanceIDs("redis"), std::vector<check::ID>{"redis:d:4"});
  EXPECT_EQ(coll_->GetAllInstanceIDs("Redis").size(), 0u);

  auto bad = coll_->ReloadAllCheckInstances("redis", {Make("redis", "redis:e:5", 10ms)});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "Error adding check redis:e:5: unable to schedule the check: Schedule interval must be greater than 1s or 0");
}

TEST_F(CollectorTest, ScriptingRuntimeHooks) {
  coll_.reset();
  std::vector<std::string> gotPaths;
  int destroyed = 0;
  ScriptingRuntimeHooks h;
  h.initialize = [&](const std::vector<std::string>& p) {
    gotPaths = p;
    return util::Error("no interpreter");
  };
  h.destroy = [&] { ++destroyed; };
  auto prev = SetScriptingRuntimeHooks(h);
  coll_ = NewCollector({"/checks.d"}, clock_);
  EXPECT_EQ(gotPaths, std::vector<std::string>{"/checks.d"});
  auto m = rec_->Messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "Could not initialize Python: no interpreter"), m.end());
  EXPECT_TRUE(coll_->started());
  coll_->Stop();
  EXPECT_EQ(destroyed, 1);
  SetScriptingRuntimeHooks(prev);
}

}  // namespace
}  // namespace kelvane::collector
