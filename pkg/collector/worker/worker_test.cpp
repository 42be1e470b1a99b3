#include "pkg/collector/worker/worker.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/collector/check/check_testutil.h"
#include "pkg/collector/check/sender_testutil.h"
#include "pkg/collector/runner/expvars/expvars.h"
#include "pkg/config/keys.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::collector::worker {
namespace {

using check::FakeCheck;
using check::FakeSender;
using namespace std::chrono_literals;

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    expvars::ResetForTest();
    log::logtest::ResetForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec_, "debug");
    prevHostname_ = SetHostnameFunc([] { return std::string("myhost"); });
  }
  void TearDown() override {
    SetHostnameFunc(prevHostname_);
    log::logtest::ResetForTest();
    config::Global().Set("logging_frequency", int64_t{500});
  }

  // Runs `checks` through one worker until they are all done.
  void RunAll(const std::vector<check::CheckPtr>& checks, GetDefaultSenderFunc senderFunc = {}) {
    if (!senderFunc) senderFunc = [s = sender_]() -> std::expected<std::shared_ptr<aggregator::Sender>, util::Error> {
      return s;
    };
    auto w = newWorkerWithOptions(1, 7, &pending_, tracker_, [this](const check::ID&) { return addStats_; },
                                  senderFunc, 300s, 15s, clock_);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    std::thread t([&] { (*w)->Run(); });
    for (const auto& c : checks) pending_.Send(c);
    pending_.Close();
    t.join();
  }
  int Logged(log::LogLevel level, const std::string& msg) {
    int n = 0;
    for (const auto& r : rec_->Records()) n += r.level == level && r.message == msg;
    return n;
  }

  util::FakeClock clock_;
  util::Chan<check::CheckPtr> pending_{0};
  std::shared_ptr<tracker::RunningChecksTracker> tracker_ = tracker::NewRunningChecksTracker();
  std::shared_ptr<FakeSender> sender_ = std::make_shared<FakeSender>();
  bool addStats_ = true;
  std::shared_ptr<log::logtest::Recorder> rec_;
  HostnameFunc prevHostname_;
};

TEST_F(WorkerTest, RefusesMissingParts) {
  util::Chan<check::CheckPtr> ch(0);
  auto pred = [](const check::ID&) { return true; };
  EXPECT_EQ(NewWorker(1, 1, nullptr, nullptr, nullptr).error().message(),
            "worker cannot initialize using a nil checksTracker");
  EXPECT_EQ(NewWorker(1, 1, nullptr, tracker_, nullptr).error().message(),
            "worker cannot initialize using a nil pendingChecksChan");
  EXPECT_EQ(NewWorker(1, 1, &ch, tracker_, nullptr).error().message(),
            "worker cannot initialize using a nil shouldAddCheckStatsFunc");
  EXPECT_EQ(newWorkerWithOptions(1, 1, &ch, tracker_, pred, nullptr, 300s, 15s).error().message(),
            "worker cannot initialize using a nil getDefaultSenderFunc");
  EXPECT_FALSE(newWorkerWithOptions(
                   1, 1, &ch, tracker_, pred,
                   []() -> std::expected<std::shared_ptr<aggregator::Sender>, util::Error> { return nullptr; }, 10s,
                   15s)
                   .has_value());  // window smaller than the interval
  auto w = NewWorker(1, 3, &ch, tracker_, pred);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ((*w)->Name, "worker_3");
}

TEST_F(WorkerTest, StatusServiceCheckByOutcome) {
  auto ok = std::make_shared<FakeCheck>("okcheck", 15s, "okcheck:1");
  auto warn = std::make_shared<FakeCheck>("warncheck", 15s, "warncheck:1");
  warn->SetWarnings({util::Error("w1"), util::Error("w2")});
  auto fail = std::make_shared<FakeCheck>("failcheck", 15s, "failcheck:1");
  fail->SetRun([] { return util::Error("boom"); });
  RunAll({ok, warn, fail});

  auto sc = sender_->ServiceChecks();
  ASSERT_EQ(sc.size(), 3u);
  const std::pair<metrics::ServiceCheckStatus, std::string> want[] = {
      {metrics::ServiceCheckStatus::OK, "check:okcheck"},
      {metrics::ServiceCheckStatus::Warning, "check:warncheck"},
      {metrics::ServiceCheckStatus::Critical, "check:failcheck"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sc[i].name, "kelvane.agent.check_status");
    EXPECT_EQ(sc[i].status, want[i].first);
    EXPECT_EQ(sc[i].tags, std::vector<std::string>{want[i].second});
    EXPECT_EQ(sc[i].hostname, "myhost");
    EXPECT_EQ(sc[i].message, "");
  }
  EXPECT_EQ(sender_->Commits(), 3);
  EXPECT_EQ(expvars::GetCounter("Runs"), 3);
  EXPECT_EQ(expvars::GetCounter("Warnings"), 2);
  EXPECT_EQ(expvars::GetCounter("Errors"), 1);
  EXPECT_EQ(expvars::GetCounter("RunningChecks"), 0);
  EXPECT_EQ(expvars::CheckStats("failcheck:1")->Snapshot().LastError, "boom");
  EXPECT_EQ(expvars::CheckStats("warncheck:1")->Snapshot().TotalWarnings, 2u);
  EXPECT_EQ(Logged(log::LogLevel::Error, "Error running check: boom"), 1);
  EXPECT_TRUE(tracker_->RunningChecks().empty());
}

TEST_F(WorkerTest, OneTimeChecks) {
  auto failOnce = std::make_shared<FakeCheck>("failonce", 0s, "failonce:1");
  failOnce->SetRun([] { return util::Error("nope"); });
  auto okOnce = std::make_shared<FakeCheck>("okonce", 0s, "okonce:1");
  RunAll({failOnce, okOnce});
  EXPECT_TRUE(sender_->ServiceChecks().empty());
  EXPECT_EQ(expvars::GetCounter("Errors"), 1);
  EXPECT_EQ(expvars::GetCounter("Runs"), 2);
  EXPECT_NE(expvars::CheckStats("failonce:1"), nullptr);
  EXPECT_EQ(expvars::CheckStats("okonce:1"), nullptr);
  EXPECT_EQ(Logged(log::LogLevel::Info, "Check's one time execution has finished"), 2);
}

TEST_F(WorkerTest, StatisticsOnlyWhenAllowed) {
  addStats_ = false;
  auto c = std::make_shared<FakeCheck>("unscheduled", 15s, "unscheduled:1");
  RunAll({c});
  EXPECT_EQ(expvars::CheckStats("unscheduled:1"), nullptr);
  EXPECT_EQ(sender_->ServiceChecks().size(), 1u);
}

TEST_F(WorkerTest, SkipsACheckStillRunning) {
  auto c = std::make_shared<FakeCheck>("slow", 15s, "slow:1");
  ASSERT_TRUE(tracker_->AddCheck(c));  // another worker runs it
  RunAll({c});
  EXPECT_EQ(c->Runs(), 0);
  EXPECT_EQ(Logged(log::LogLevel::Warn,
                   "Check slow did not finish execution with the defined collection_interval time '15s', skipping "
                   "execution..."),
            1);
  EXPECT_EQ(expvars::GetCounter("Runs"), 0);
  EXPECT_TRUE(sender_->ServiceChecks().empty());
}

TEST_F(WorkerTest, NoDefaultSender) {
  auto c = std::make_shared<FakeCheck>("nosender", 15s, "nosender:1");
  RunAll({c}, []() -> std::expected<std::shared_ptr<aggregator::Sender>, util::Error> {
    return std::unexpected(util::Error("Aggregator was not initialized"));
  });
  EXPECT_EQ(Logged(log::LogLevel::Error,
                   "Error getting default sender: Aggregator was not initialized. Not sending status check for "
                   "nosender"),
            1);
  EXPECT_NE(expvars::CheckStats("nosender:1"), nullptr);
}

TEST_F(WorkerTest, ShouldLogCheck) {
  auto c = std::make_shared<FakeCheck>("logged", 15s, "logged:1");
  EXPECT_EQ(shouldLogCheck("logged:1"), std::make_pair(true, false));  // no statistics yet
  struct Case {
    int64_t frequency;
    uint64_t runs;
    std::pair<bool, bool> want;
  } cases[] = {
      {500, 1, {true, false}},   {500, 5, {true, true}},    {500, 6, {false, false}},
      {500, 500, {true, false}}, {500, 501, {false, false}}, {500, 1000, {true, false}},
      {0, 5, {true, true}},      {0, 6, {false, false}},     {0, 1000, {false, false}},  // no division by zero
      {1, 7, {true, false}},
  };
  uint64_t recorded = 0;
  for (const auto& k : cases) {
    config::Global().Set("logging_frequency", k.frequency);
    if (k.runs < recorded) {
      expvars::RemoveCheckStats("logged:1");
      recorded = 0;
    }
    for (; recorded < k.runs; ++recorded) expvars::AddCheckStats(*c, 1ms, {}, {}, check::NewSenderStats());
    EXPECT_EQ(shouldLogCheck("logged:1"), k.want) << k.frequency << " / " << k.runs;
  }
}

TEST_F(WorkerTest, DoneLineSuffixOnTheFifthRun) {
  auto c = std::make_shared<FakeCheck>("five", 15s, "five:1");
  RunAll({c, c, c, c, c});
  EXPECT_EQ(Logged(log::LogLevel::Info, "Done running check, next runs will be logged every 500 runs"), 1);
  EXPECT_EQ(Logged(log::LogLevel::Info, "Running check..."), 5);
  for (const auto& r : rec_->Records()) {
    if (r.message == "Running check...") {
      ASSERT_EQ(r.context.size(), 1u);
      EXPECT_EQ(r.context[0].key, "check");
      EXPECT_EQ(r.context[0].value, "five");
      EXPECT_EQ(r.file, "pkg/collector/worker/worker.cpp");  // the caller of the logger
    }
  }
}

std::vector<const check::Check*> betweenRuns;
void RecordBetweenRuns(const check::Check* next) { betweenRuns.push_back(next); }

TEST_F(WorkerTest, TellsTheHookWhatRunsNextAndWhenItWaits) {
  auto a = std::make_shared<FakeCheck>("a", 15s, "a:1");
  auto b = std::make_shared<FakeCheck>("b", 15s, "b:1");
  util::Chan<check::CheckPtr> pending(4);
  pending.Send(a);
  pending.Send(b);
  pending.Close();
  betweenRuns.clear();
  check::SetBetweenRunsHook(&RecordBetweenRuns);
  auto w = newWorkerWithOptions(
      1, 7, &pending, tracker_, [](const check::ID&) { return true; },
      [s = sender_]() -> std::expected<std::shared_ptr<aggregator::Sender>, util::Error> { return s; }, 300s, 15s,
      clock_);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  (*w)->Run();
  check::SetBetweenRunsHook(nullptr);
  // Both queued checks back to back, then null before it waits and stops.
  ASSERT_GE(betweenRuns.size(), 3u);
  EXPECT_EQ(betweenRuns[0], a.get());
  EXPECT_EQ(betweenRuns[1], b.get());
  EXPECT_EQ(betweenRuns.back(), nullptr);
  EXPECT_EQ(a->Runs(), 1);
  EXPECT_EQ(b->Runs(), 1);
}

TEST(UtilizationTracker, SamplesBusyShare) {
  expvars::ResetForTest();
  util::FakeClock clock;
  auto t = newUtilizationTrackerWithClock("worker_u", 300s, 15s, clock);
  ASSERT_TRUE(t.has_value());
  auto& ut = **t;
  ASSERT_FALSE(ut.Start());
  EXPECT_EQ(ut.Start().message(), "Attempted to use UtilizationTracker.Start() when the tracker was already started");
  ASSERT_TRUE(expvars::GetWorkerStats("worker_u").has_value());
  EXPECT_EQ(expvars::GetWorkerStats("worker_u")->Utilization, 0);

  ut.CheckStarted(true);
  EXPECT_TRUE(ut.IsRunningLongCheck());
  clock.Add(6s);
  ut.CheckFinished();
  EXPECT_FALSE(ut.IsRunningLongCheck());
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Add(9s);  // first sample: 6 of 15 seconds busy
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (expvars::GetWorkerStats("worker_u")->Utilization == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_DOUBLE_EQ(expvars::GetWorkerStats("worker_u")->Utilization, 0.4);

  ASSERT_FALSE(ut.Stop());
  EXPECT_FALSE(expvars::GetWorkerStats("worker_u").has_value());
  EXPECT_EQ(ut.Stop().message(), "Attempted to use UtilizationTracker.Stop() when the tracker was already stopped");
  // Started is tested first, so a stopped tracker still reports that it was started.
  EXPECT_EQ(ut.Start().message(), "Attempted to use UtilizationTracker.Start() when the tracker was already started");
}

}  // namespace
}  // namespace kelvane::collector::worker
