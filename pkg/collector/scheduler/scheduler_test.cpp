/*
 * Drives a scheduler through entering, cancelling, running and stopping, with a fake clock for the
 * ticks and real time for the deadlines. Checks go in through Enter, the fake clock is moved by
 * whole seconds, and the test itself plays the runner by taking checks from the pipe. As the pipe
 * has capacity 0, a hand-over completes only when the test receives, which lets a test hold a
 * queue in the middle of a bucket. The published counters outlive a single scheduler, so tests
 * compare them with a reading taken at their start.
 */
#include "pkg/collector/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include "pkg/util/nlohmann/json.h"

#include "pkg/collector/check/check_testutil.h"
#include "pkg/collector/scheduler/job.h"
#include "pkg/expvar/expvar.h"
#include "pkg/status/health/health.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::collector::scheduler {
namespace {

using check::FakeCheck;
using namespace std::chrono_literals;

std::shared_ptr<FakeCheck> Make(const std::string& id, util::Duration interval) {
  return std::make_shared<FakeCheck>("fake", interval, id);
}

// Returns -1 when the map or the key is absent or is not an integer, which keeps a missing
// variable apart from a published 0.
int64_t Published(const std::string& key) {
  auto m = std::dynamic_pointer_cast<expvar::Map>(expvar::Default().Get("scheduler"));
  auto v = m ? std::dynamic_pointer_cast<expvar::Int>(m->Get(key)) : nullptr;
  return v ? v->Value() : -1;
}

// The scheduler keeps references to the clock and the pipe, so both are declared before it and are
// destroyed after it.
class SchedulerTest : public ::testing::Test {
 protected:
  // The recorder is installed before the scheduler exists, so messages from its construction on
  // are captured, down to debug level.
  void SetUp() override {
    log::logtest::ResetForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec_, "debug");
    s_ = NewScheduler(&pipe_, clock_);
  }
  // The scheduler goes first, so the recorder is still installed for whatever its destructor logs.
  void TearDown() override {
    s_.reset();
    log::logtest::ResetForTest();
  }
  bool Logged(const std::string& msg) {
    auto m = rec_->Messages();
    return std::find(m.begin(), m.end(), msg) != m.end();
  }
  // The next check handed over, waiting at most 20 s of real time.
  std::string Next() {
    auto c = pipe_.RecvFor(20s);
    return c ? (*c)->ID() : std::string("<none>");
  }

  util::FakeClock clock_;
  util::Chan<check::CheckPtr> pipe_{0};
  SchedulerPtr s_;
  std::shared_ptr<log::logtest::Recorder> rec_;
};

// From n = 3 on, the expected step is the largest number below n/2 that has no common factor with
// n. For n = 10 that excludes 4, which shares the factor 2, and leaves 3.
TEST(SchedulerJob, SparseStep) {
  struct Case {
    uint64_t n, step;
  } cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 2}, {6, 1}, {7, 3}, {8, 3}, {10, 3},
               {12, 5}, {15, 7}, {20, 9}, {30, 13}, {60, 29}, {300, 149}};
  for (const auto& c : cases) {
    EXPECT_EQ(SparseStep(c.n), c.step) << c.n;
    // Coprime: n checks in a row land in n different buckets.
    std::vector<bool> used(c.n);
    uint64_t idx = 0;
    // For n = 8 and step 3 the walk visits 0, 3, 6, 1, 4, 7, 2, 5. A step sharing a factor with n
    // would return to 0 early and leave buckets unused.
    for (uint64_t i = 0; i < c.n; ++i, idx = (idx + c.step) % c.n) used[idx] = true;
    EXPECT_TRUE(std::all_of(used.begin(), used.end(), [](bool b) { return b; })) << c.n;
  }
}

// With 5 buckets the step is 2, so successive checks land in 0, 2, 4, 1, 3 and then 0 again.
// Placement happens in Enter, so the buckets can be read without running the scheduler.
TEST_F(SchedulerTest, FiveChecksSpreadOverFiveBuckets) {
  for (int i = 1; i <= 6; ++i) ASSERT_FALSE(s_->Enter(Make("c" + std::to_string(i), 5s)));
  auto buckets = s_->BucketIDs(5s);
  ASSERT_EQ(buckets.size(), 5u);
  EXPECT_EQ(buckets[0], (std::vector<std::string>{"c1", "c6"}));  // the sixth shares bucket 0
  EXPECT_EQ(buckets[2], (std::vector<std::string>{"c2"}));
  EXPECT_EQ(buckets[4], (std::vector<std::string>{"c3"}));
  EXPECT_EQ(buckets[1], (std::vector<std::string>{"c4"}));
  EXPECT_EQ(buckets[3], (std::vector<std::string>{"c5"}));
  EXPECT_TRUE(Logged("Scheduling check fake with an interval of 5s"));
}

// Ticks follow bucket order, not the order of entry: buckets 0 to 4 hold c1, c4, c2, c5, c3, and
// the sixth tick wraps round to c1.
TEST_F(SchedulerTest, BucketsAreHandedOverOnePerSecond) {
  for (int i = 1; i <= 5; ++i) ASSERT_FALSE(s_->Enter(Make("c" + std::to_string(i), 5s)));
  s_->Run();
  std::vector<std::string> order;
  for (int tick = 0; tick < 6; ++tick) {
    clock_.Add(1s);
    order.push_back(Next());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"c1", "c4", "c2", "c5", "c3", "c1"}));
  s_->Stop();
}

// The bucket count is the interval cut down to whole seconds, so 2.5 s gives 2. Queues are keyed
// by the exact interval, though, so equal bucket counts do not merge them.
TEST_F(SchedulerTest, IntervalsAndBucketCounts) {
  auto err = s_->Enter(Make("fast", 500ms));
  EXPECT_EQ(err.message(), "Schedule interval must be greater than 1s or 0");
  EXPECT_FALSE(s_->IsCheckScheduled("fast"));

  struct Case {
    util::Duration interval;
    size_t buckets;
  } cases[] = {{1s, 1}, {1500ms, 1}, {2500ms, 2}, {15s, 15}, {15500ms, 15}};
  for (const auto& c : cases) {
    ASSERT_FALSE(s_->Enter(Make("i" + std::to_string(c.interval.count()), c.interval)));
    EXPECT_EQ(s_->BucketIDs(c.interval).size(), c.buckets) << c.interval.count();
  }
  auto queues = nlohmann::json::parse(s_->QueuesJSON());
  EXPECT_EQ(queues.size(), 5u);  // 15 s and 15.5 s are two queues
  // The listing runs in ascending order of interval: entry 0 is the 1 s queue and entry 4 the 15.5
  // s one.
  EXPECT_EQ(queues[0]["Interval"], 1);
  EXPECT_EQ(queues[4]["Buckets"], 15);

  auto live = health::GetLive();
  for (const char* name : {"collector-queue-1.5s", "collector-queue-15s", "collector-queue-15.5s"}) {
    // Only registration matters here, so a queue may be listed as healthy or unhealthy.
    bool found = std::find(live.Unhealthy.begin(), live.Unhealthy.end(), name) != live.Unhealthy.end() ||
                 std::find(live.Healthy.begin(), live.Healthy.end(), name) != live.Healthy.end();
    EXPECT_TRUE(found) << name;
  }
}

TEST_F(SchedulerTest, CancelledChecksAreNotHandedOver) {
  const int64_t entered = Published("ChecksEntered");
  // Cancelling an unknown ID is no error, though it is still logged.
  EXPECT_FALSE(s_->Cancel("never-entered"));
  EXPECT_TRUE(Logged("Unscheduling check never-entered"));

  ASSERT_FALSE(s_->Enter(Make("a", 1s)));
  ASSERT_FALSE(s_->Enter(Make("b", 1s)));
  EXPECT_EQ(Published("ChecksEntered"), entered + 2);
  EXPECT_FALSE(s_->Cancel("a"));
  EXPECT_FALSE(s_->IsCheckScheduled("a"));
  EXPECT_TRUE(s_->IsCheckScheduled("b"));
  EXPECT_EQ(Published("ChecksEntered"), entered + 1);
  s_->Run();
  clock_.Add(1s);
  EXPECT_EQ(Next(), "b");
  // Both checks shared the single bucket of a 1 s queue. A second tick that again yields "b" shows
  // that "a" was removed, not just delayed.
  clock_.Add(1s);
  EXPECT_EQ(Next(), "b");
  auto queues = nlohmann::json::parse(s_->QueuesJSON());
  EXPECT_EQ(queues[0]["Size"], 1);
  s_->Stop();
}

TEST_F(SchedulerTest, CheckCancelledAfterTheBucketCopyIsSkipped) {
  for (const char* id : {"a", "b", "c"}) ASSERT_FALSE(s_->Enter(Make(id, 1s)));  // one bucket
  s_->Run();
  clock_.Add(1s);
  // The queue has copied its bucket and waits to hand "a" over.
  for (auto deadline = std::chrono::steady_clock::now() + 20s; pipe_.WaitingSenders() == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::yield();
  }
  // This thread is also the only receiver, so Cancel has to return while the hand-over of "a" is
  // still blocked. The queue then looks at "b" again before offering it, and moves on to "c".
  ASSERT_FALSE(s_->Cancel("b"));
  EXPECT_EQ(Next(), "a");
  EXPECT_EQ(Next(), "c");
  s_->Stop();
}

TEST_F(SchedulerTest, OneTimeChecks) {
  const int64_t entered = Published("ChecksEntered");
  // Enter returns although nobody is receiving yet, so the hand-over waits elsewhere. It does not
  // need Run either.
  ASSERT_FALSE(s_->Enter(Make("once", 0s)));
  EXPECT_FALSE(s_->IsCheckScheduled("once"));
  EXPECT_EQ(Published("ChecksEntered"), entered + 1);
  EXPECT_EQ(Next(), "once");
  EXPECT_EQ(Published("ChecksEntered"), entered + 1);  // stays counted

  // A pending one-time hand-over is released by Stop without being handed over.
  s_->Run();
  ASSERT_FALSE(s_->Enter(Make("pending", 0s)));
  s_->Stop();
  EXPECT_FALSE(pipe_.TryRecv().has_value());
}

// A Stop before the first Run only logs and does not use up the scheduler, which can still be
// started.
TEST_F(SchedulerTest, RunAndStopTwice) {
  s_->Stop();
  EXPECT_TRUE(Logged("Scheduler is already stopped"));
  s_->Run();
  s_->Run();
  EXPECT_TRUE(Logged("Scheduler is already running"));
  s_->Stop();
}

TEST_F(SchedulerTest, StopWhileAHandOverWaits) {
  ASSERT_FALSE(s_->Enter(Make("busy", 1s)));
  s_->Run();
  clock_.Add(1s);
  // Nobody takes the check: the queue's task waits on the hand-over until
  // Stop reaches it.
  ASSERT_TRUE(clock_.BlockUntil(1));
  for (auto deadline = std::chrono::steady_clock::now() + 20s; pipe_.WaitingSenders() == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::yield();
  }
  s_->Stop();
  // Once Stop has returned, no task is left sending, which is what allows the pipe's owner to
  // close it.
  EXPECT_EQ(pipe_.WaitingSenders(), 0u);
}

}  // namespace
}  // namespace kelvane::collector::scheduler
