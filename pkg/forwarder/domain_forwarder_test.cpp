#include "pkg/forwarder/domain_forwarder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include "pkg/config/keys.h"
#include "pkg/config/resolver/resolver.h"
#include "pkg/expvar/expvar.h"
#include "pkg/forwarder/forwarder_expvars.h"
#include "pkg/forwarder/transaction/counters.h"
#include "pkg/forwarder/transaction/test_receiver_testutil.h"
#include "pkg/forwarder/worker_impl.h"
#include "pkg/util/eventually.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::forwarder {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::shared_ptr<transaction::HTTPTransaction> Tx(const std::string& domain, const std::string& route,
                                                 const std::string& name, const std::string& body,
                                                 transaction::Priority prio = transaction::kTransactionPriorityNormal) {
  auto t = transaction::NewHTTPTransaction();
  t->Domain = domain;
  t->Endpoint = {route, name};
  t->Payload = std::make_shared<const std::string>(body);
  t->Priority = prio;
  return t;
}

std::shared_ptr<retry::TransactionRetryQueue> MemoryQueue(const std::string& domain,
                                                          int64_t maxBytes = 15 * 1024 * 1024) {
  auto r = std::make_shared<resolver::SingleDomainResolver>(domain, std::vector<std::string>{"k"});
  return retry::BuildTransactionRetryQueue(maxBytes, 0.5, "", 0,
                                           std::make_shared<transaction::SortByCreatedTimeAndPriority>(false), r);
}

class DomainForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::logtest::ResetForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec_, "debug");
  }
  void TearDown() override {
    // Settings changed by a test go back to their defaults.
    config::Global().Set("forwarder_high_prio_buffer_size", 100);
    log::logtest::ResetForTest();
  }

  bool Logged(const std::string& needle) const {
    for (const auto& m : rec_->Messages()) {
      if (m.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<domainForwarder> Make(const std::string& domain, int workers, util::Clock& clock,
                                        std::shared_ptr<retry::TransactionRetryQueue> q = nullptr,
                                        util::Duration resetInterval = {}) {
    if (!q) q = MemoryQueue(domain);
    return std::make_unique<domainForwarder>(domain, q, workers, resetInterval,
                                             std::make_shared<transaction::SortByCreatedTimeAndPriority>(true),
                                             newBlockedEndpoints(config::Global(), clock), clock);
  }

  std::shared_ptr<log::logtest::Recorder> rec_;
};

// A receiver answering 500 three times and then 200 gets the same body four
// times; between attempts the target stays blocked for the back-off of its
// error count, and no request is made while it is blocked.
TEST_F(DomainForwarderTest, RetriesWithBackoffUntilSuccess) {
  testutil::Receiver rx;
  rx.SetScript(R"([{"path": "/api/v2/series", "responses": [{"status": 500, "times": 3}, {"status": 200}]}])");
  util::FakeClock clock;
  auto df = Make(rx.URL(), 1, clock);
  ASSERT_FALSE(df->Start());
  ASSERT_TRUE(clock.BlockUntil(1));  // the retry task's ticker

  auto t = Tx(rx.URL(), "/api/v2/series", "series_v2", "the-body");
  const std::string target = t->GetTarget();
  df->sendHTTPTransactions(t);

  int failures = 0;
  util::Time lastFailure = clock.Now();
  ASSERT_TRUE(util::Eventually([&] { return df->RequeuesTaken() == 1; }, 20s));
  failures = 1;
  auto checkBlock = [&](int n) {
    // base 2, factor 2: blocked for [2^n, 2^(n+1)) seconds after failure n.
    const auto blockedFor = df->BlockedList()->blockedUntil(target) - lastFailure;
    EXPECT_EQ(df->BlockedList()->errorCount(target), n);
    EXPECT_GE(blockedFor, std::chrono::seconds(1 << n)) << n;
    EXPECT_LT(blockedFor, std::chrono::seconds(2 << n)) << n;
  };
  checkBlock(1);

  size_t requests = 1;
  for (int tick = 0; tick < 20 && requests < 4; tick++) {
    const int64_t passes = df->RetryPasses();
    const int64_t attempts = df->AttemptsDone();
    clock.Add(kRetryInterval);
    const bool blockedAtTick = df->BlockedList()->isBlock(target);
    ASSERT_TRUE(util::Eventually([&] { return df->RetryPasses() > passes; }, 20s));
    if (blockedAtTick) {
      // Put back without a request.
      EXPECT_EQ(df->AttemptsDone(), attempts);
      continue;
    }
    ASSERT_TRUE(util::Eventually([&] { return df->AttemptsDone() > attempts; }, 20s));
    requests++;
    if (failures < 3) {
      ASSERT_TRUE(util::Eventually([&] { return df->RequeuesTaken() == failures + 1; }, 20s));
      failures++;
      lastFailure = clock.Now();
      checkBlock(failures);
    }
  }
  // The success lowered the error count by the recovery interval.
  EXPECT_EQ(df->BlockedList()->errorCount(target), 1);
  df->Stop(false);

  EXPECT_EQ(failures, 3);
  EXPECT_EQ(requests, 4u);
  auto reqs = rx.Requests("/api/v2/series");
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) EXPECT_EQ(testutil::Receiver::Body(r), "the-body");
  EXPECT_EQ(reqs[3]["status"], 200);
  EXPECT_TRUE(Logged("Error while processing transaction: "));
}

TEST_F(DomainForwarderTest, BlockedTargetIsRequeuedWithoutARequest) {
  testutil::Receiver rx;
  rx.SetScript(R"([{"status": 500}])");
  util::FakeClock clock;
  auto df = Make(rx.URL(), 1, clock);
  ASSERT_FALSE(df->Start());
  df->sendHTTPTransactions(Tx(rx.URL(), "/api/v2/series", "series_v2", "a"));
  ASSERT_TRUE(util::Eventually([&] { return df->RequeuesTaken() == 1; }, 20s));
  // Same target while blocked: no request, requeued with its message.
  df->sendHTTPTransactions(Tx(rx.URL(), "/api/v2/series", "series_v2", "b"));
  ASSERT_TRUE(util::Eventually([&] { return df->RequeuesTaken() == 2; }, 20s));
  // The worker logs after it has requeued: the line may come a moment later.
  EXPECT_TRUE(util::Eventually(
      [&] { return Logged("Too many errors for endpoint '" + rx.URL() + "/api/v2/series': retrying later"); }, 20s));
  // Another endpoint of the domain is not blocked.
  df->sendHTTPTransactions(Tx(rx.URL(), "/api/v2/events", "events_v2", "c"));
  ASSERT_TRUE(util::Eventually([&] { return df->RequeuesTaken() == 3; }, 20s));
  df->Stop(false);
  EXPECT_EQ(rx.Requests().size(), 2u);
  EXPECT_EQ(df->RetryQueue()->GetTransactionCount(), 3);
}

TEST_F(DomainForwarderTest, DroppedAnswerDoesNotBlockTheTarget) {
  testutil::Receiver rx;
  rx.SetScript(R"([{"status": 404}])");
  auto df = Make(rx.URL(), 1, util::RealClock());
  ASSERT_FALSE(df->Start());
  auto t = Tx(rx.URL(), "/api/v2/series", "series_v2", "a");
  df->sendHTTPTransactions(t);
  ASSERT_TRUE(util::Eventually([&] { return df->AttemptsDone() == 1; }, 20s));
  EXPECT_FALSE(df->BlockedList()->isBlock(t->GetTarget()));
  EXPECT_EQ(df->BlockedList()->errorCount(t->GetTarget()), 0);
  df->Stop(false);
  EXPECT_EQ(df->RetryQueue()->GetTransactionCount(), 0);
}

TEST_F(DomainForwarderTest, FullHighPriorityQueueGoesToTheRetryQueue) {
  config::Global().Set("forwarder_high_prio_buffer_size", 2);
  testutil::Receiver rx;
  rx.SetScript(R"([{"status": 200, "delay_ms": 60000}])");
  util::FakeClock clock;
  auto df = Make(rx.URL(), 1, clock);
  ASSERT_FALSE(df->Start());
  auto& full = *GetForwarderCounters().HighPriorityQueueFull;
  const int64_t full0 = full.Value();
  // The worker hangs on the first; two wait in the queue; the fourth overflows.
  df->sendHTTPTransactions(Tx(rx.URL(), "/api/v2/series", "series_v2", "1"));
  ASSERT_EQ(rx.WaitForRequests(1).size(), 1u);
  for (int i = 2; i <= 4; i++) df->sendHTTPTransactions(Tx(rx.URL(), "/api/v2/series", "series_v2", std::to_string(i)));
  EXPECT_EQ(full.Value() - full0, 1);
  EXPECT_EQ(df->RetryQueue()->GetTransactionCount(), 1);
  EXPECT_TRUE(Logged("Adding the transaction to the retry queue because the forwarder input queue for"));
  // Stopping aborts the hanging request; it is neither retried nor counted.
  auto& tc = transaction::GetCounters();
  const int64_t errors0 = tc.Errors->Value();
  df->Stop(false);
  EXPECT_EQ(df->AttemptsDone(), 1);
  EXPECT_EQ(df->RetryQueue()->GetTransactionCount(), 1);
  EXPECT_EQ(df->RequeuesTaken(), 0);
  EXPECT_EQ(tc.Errors->Value(), errors0);
}

// 150 waiting transactions, a low-priority queue of 100 and no worker: the
// pass hands 100 over (high priority first, then newest) and puts 50 back.
TEST_F(DomainForwarderTest, RetryPassFillsTheLowPriorityQueueAndPutsTheRestBack) {
  const std::string domain = "http://127.0.0.1:1";
  auto q = MemoryQueue(domain);
  const util::Time t0 = util::Now();
  for (int i = 0; i < 150; i++) {
    auto t = Tx(domain, "/api/v2/series", "series_v2", std::to_string(i),
                i % 3 == 0 ? transaction::kTransactionPriorityHigh : transaction::kTransactionPriorityNormal);
    t->CreatedAt = t0 + std::chrono::seconds(i);
    ASSERT_EQ(q->Add(t).dropped, 0);
  }
  util::FakeClock clock;
  auto df = Make(domain, 0, clock, q);
  ASSERT_FALSE(df->Start());
  auto& retried = *GetForwarderCounters().Retried;
  const int64_t retried0 = retried.Value();
  df->retryTransactions();
  EXPECT_EQ(retried.Value() - retried0, 100);
  EXPECT_EQ(q->GetTransactionCount(), 50);
  // What stayed behind: the 50 oldest normal-priority ones.
  auto rest = q->ExtractTransactions();
  ASSERT_TRUE(rest);
  for (const auto& t : *rest) {
    auto h = std::static_pointer_cast<transaction::HTTPTransaction>(t);
    EXPECT_EQ(h->Priority, transaction::kTransactionPriorityNormal);
    EXPECT_LT(h->CreatedAt, t0 + std::chrono::seconds(75));
  }
  df->Stop(false);
}

TEST_F(DomainForwarderTest, StopWithPurgeSendsTheWaitingNewTransactions) {
  testutil::Receiver rx;
  rx.SetScript(R"([{"path": "/hang", "status": 200, "delay_ms": 60000}])");
  for (bool purge : {false, true}) {
    SCOPED_TRACE(purge);
    rx.Reset();
    rx.SetScript(R"([{"path": "/hang", "status": 200, "delay_ms": 60000}])");
    auto df = Make(rx.URL(), 1, util::RealClock());
    ASSERT_FALSE(df->Start());
    df->sendHTTPTransactions(Tx(rx.URL(), "/hang", "hang", "h"));
    ASSERT_EQ(rx.WaitForRequests(1, "/hang").size(), 1u);
    for (int i = 0; i < 3; i++) df->sendHTTPTransactions(Tx(rx.URL(), "/api/v2/series", "series_v2", "q"));
    df->Stop(purge);
    EXPECT_EQ(rx.Requests("/api/v2/series").size(), purge ? 3u : 0u);
  }
}

// A peer that never answers holds neither the stop nor the transactions:
// the purge gives up at its limit, the attempt in flight is cancelled, and
// with storage on disk every unsent transaction is in the retry files.
TEST_F(DomainForwarderTest, StopWithPurgeAgainstASilentPeerWritesTheRestToDisk) {
  testutil::Receiver rx;
  rx.SetScript(R"([{"path": "/api/v2/series", "status": 200, "delay_ms": 60000}])");
  const auto dir = std::filesystem::temp_directory_path() / ("kel-df-purge-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  config::Global().Set("forwarder_storage_max_disk_ratio", 1.0);
  auto openQueue = [&] {
    auto r = std::make_shared<resolver::SingleDomainResolver>(rx.URL(), std::vector<std::string>{"k"});
    return retry::BuildTransactionRetryQueue(15 << 20, 0.5, dir.string(), 10 << 20,
                                             std::make_shared<transaction::SortByCreatedTimeAndPriority>(false), r);
  };
  auto q = openQueue();
  ASSERT_TRUE(q->HasDiskStorage());
  auto df = Make(rx.URL(), 1, util::RealClock(), q);
  ASSERT_FALSE(df->Start());
  for (int i = 0; i < 4; i++) df->sendHTTPTransactions(Tx(rx.URL(), "/api/v2/series", "series_v2", "p" + std::to_string(i)));
  ASSERT_EQ(rx.WaitForRequests(1, "/api/v2/series").size(), 1u);

  const auto start = std::chrono::steady_clock::now();
  df->Stop(true, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  std::multiset<std::string> stored;
  auto again = openQueue();
  for (int round = 0; round < 10; round++) {
    auto ts = again->ExtractTransactions();
    ASSERT_TRUE(ts.has_value()) << ts.error().message();
    if (ts->empty()) break;
    for (const auto& t : *ts) stored.insert(*std::dynamic_pointer_cast<transaction::HTTPTransaction>(t)->Payload);
  }
  EXPECT_EQ(stored, (std::multiset<std::string>{"p0", "p1", "p2", "p3"}));
  config::Global().Set("forwarder_storage_max_disk_ratio", 0.8);
  std::filesystem::remove_all(dir);
}

TEST_F(DomainForwarderTest, TwoResetRequestsCauseOneReset) {
  testutil::Receiver rx;
  util::FakeClock clock;
  auto df = Make(rx.URL(), 1, clock);
  ASSERT_FALSE(df->Start());
  df->ScheduleConnectionResets();
  df->ScheduleConnectionResets();
  df->sendHTTPTransactions(Tx(rx.URL(), "/api/v2/series", "series_v2", "a"));
  ASSERT_TRUE(util::Eventually([&] { return df->AttemptsDone() == 1; }, 20s));
  df->sendHTTPTransactions(Tx(rx.URL(), "/api/v2/series", "series_v2", "b"));
  ASSERT_TRUE(util::Eventually([&] { return df->AttemptsDone() == 2; }, 20s));
  EXPECT_EQ(df->ConnectionResets(), 1);
  EXPECT_TRUE(Logged("Resetting worker's connections"));
  df->Stop(false);
}

TEST_F(DomainForwarderTest, ConnectionResetTaskTicks) {
  testutil::Receiver rx;
  util::FakeClock clock;
  auto df = Make(rx.URL(), 1, clock, nullptr, std::chrono::seconds(30));
  ASSERT_FALSE(df->Start());
  ASSERT_TRUE(clock.BlockUntil(2));  // retry and reset tickers
  clock.Add(std::chrono::seconds(30));
  ASSERT_TRUE(util::Eventually([&] { return Logged("Scheduling reset of connections used for domain: \"" + rx.URL() + "\""); }, 20s));
  df->sendHTTPTransactions(Tx(rx.URL(), "/api/v2/series", "series_v2", "a"));
  ASSERT_TRUE(util::Eventually([&] { return df->AttemptsDone() == 1; }, 20s));
  EXPECT_EQ(df->ConnectionResets(), 1);
  df->Stop(false);
}

TEST_F(DomainForwarderTest, StartAndStopStates) {
  auto df = Make("http://127.0.0.1:1", 1, util::RealClock());
  EXPECT_EQ(df->State(), kStopped);
  ASSERT_FALSE(df->Start());
  EXPECT_EQ(df->Start().message(), "the forwarder is already started");
  df->Stop(false);
  EXPECT_EQ(df->State(), kStopped);
  df->Stop(false);
  EXPECT_TRUE(Logged("the forwarder is already stopped"));
  // After stop, new transactions are kept in the retry queue, never lost.
  df->sendHTTPTransactions(Tx("http://127.0.0.1:1", "/api/v2/series", "series_v2", "late"));
  EXPECT_EQ(df->RetryQueue()->GetTransactionCount(), 1);
  // A restart keeps the retry queue.
  ASSERT_FALSE(df->Start());
  EXPECT_EQ(df->RetryQueue()->GetTransactionCount(), 1);
  df->Stop(false);
}

// ---- endpoint breaker -------------------------------------------------------

TEST(BlockedEndpointsTest, BackoffGrowsToTheMaximumAndRecoversGradually) {
  util::FakeClock clock;
  auto b = newBlockedEndpoints(config::Global(), clock);
  EXPECT_EQ(b->backoffPolicy.MaxErrors, 6);
  const std::string target = "https://intake.example/api/v2/series";
  const std::pair<int, int> ranges[] = {{2, 4}, {4, 8}, {8, 16}, {16, 32}, {32, 64}};
  for (int i = 0; i < 5; i++) {
    b->close(target);
    const auto d = b->blockedUntil(target) - clock.Now();
    EXPECT_GE(d, std::chrono::seconds(ranges[i].first)) << i;
    EXPECT_LT(d, std::chrono::seconds(ranges[i].second)) << i;
  }
  b->close(target);
  b->close(target);  // seven failures
  EXPECT_EQ(b->errorCount(target), 6);
  EXPECT_EQ(b->blockedUntil(target) - clock.Now(), 64s);
  EXPECT_TRUE(b->isBlock(target));
  clock.Add(63s);
  EXPECT_TRUE(b->isBlock(target));
  clock.Add(1s);
  EXPECT_FALSE(b->isBlock(target));

  // Successes lower the count by 2: 4 (16 to 32 s), 2 (4 to 8 s), 0.
  b->recover(target);
  EXPECT_EQ(b->errorCount(target), 4);
  EXPECT_GE(b->blockedUntil(target) - clock.Now(), 16s);
  b->recover(target);
  EXPECT_EQ(b->errorCount(target), 2);
  b->recover(target);
  EXPECT_EQ(b->errorCount(target), 0);
  EXPECT_FALSE(b->isBlock(target));

  // Targets are independent.
  b->close(target);
  EXPECT_FALSE(b->isBlock("https://intake.example/api/v2/events"));
}

TEST(BlockedEndpointsTest, RecoveryResetUnblocksAtOnce) {
  config::Global().Set("forwarder_recovery_reset", true);
  util::FakeClock clock;
  auto b = newBlockedEndpoints(config::Global(), clock);
  for (int i = 0; i < 4; i++) b->close("t");
  b->recover("t");
  EXPECT_EQ(b->errorCount("t"), 0);
  EXPECT_FALSE(b->isBlock("t"));
  config::Global().Set("forwarder_recovery_reset", false);
}

TEST(BlockedEndpointsTest, InvalidSettingsFallBackWithAWarning) {
  log::logtest::ResetForTest();
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::SetupLogger(rec, "debug");
  auto& cfg = config::Global();
  cfg.Set("forwarder_backoff_factor", 1.5);
  cfg.Set("forwarder_backoff_base", -1);
  cfg.Set("forwarder_backoff_max", 0);
  cfg.Set("forwarder_recovery_interval", 0);
  util::FakeClock clock;
  auto b = newBlockedEndpoints(cfg, clock);
  EXPECT_EQ(b->backoffPolicy.MinBackoffFactor, 2);
  EXPECT_EQ(b->backoffPolicy.BaseBackoffTime, 2);
  EXPECT_EQ(b->backoffPolicy.MaxBackoffTime, 64);
  EXPECT_EQ(b->backoffPolicy.RecoveryInterval, 2);
  EXPECT_THAT(rec->Messages(),
              ::testing::IsSupersetOf({"Configured forwarder_backoff_factor (1.5) is less than 2; 2 will be used",
                                       "Configured forwarder_backoff_base (-1) is not positive; 2 will be used",
                                       "Configured forwarder_backoff_max (0) is not positive; 64 seconds will be used",
                                       "Configured forwarder_recovery_interval (0) is not positive; 2 will be used"}));
  cfg.Set("forwarder_backoff_factor", 2);
  cfg.Set("forwarder_backoff_base", 2);
  cfg.Set("forwarder_backoff_max", 64);
  cfg.Set("forwarder_recovery_interval", 2);
  log::logtest::ResetForTest();
}

// Counts the threads the forwarder starts, refusing every one past `allowed`
// as a process limit would.
class CountingStarter {
 public:
  explicit CountingStarter(int allowed) : allowed_(allowed) {
    SetThreadStarterForTest([this](std::function<void()> body) {
      if (started_.load() >= allowed_) {
        refused_++;
        throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
      }
      started_++;
      return std::thread(std::move(body));
    });
  }
  ~CountingStarter() { SetThreadStarterForTest(nullptr); }
  int started() const { return started_.load(); }
  int refused() const { return refused_.load(); }

 private:
  int allowed_;
  std::atomic<int> started_{0};
  std::atomic<int> refused_{0};
};

// Attempts run on the workers' own threads: sending many transactions
// starts no thread beyond the workers and the retry loop.
TEST_F(DomainForwarderTest, AttemptsStartNoThreads) {
  testutil::Receiver rx;
  util::FakeClock clock;
  CountingStarter threads(1000);
  auto df = Make(rx.URL(), 2, clock);
  ASSERT_FALSE(df->Start());
  EXPECT_EQ(threads.started(), 3);
  for (int i = 0; i < 20; i++) df->sendHTTPTransactions(Tx(rx.URL(), "/api/v2/series", "series_v2", "b"));
  ASSERT_TRUE(util::Eventually([&] { return df->AttemptsDone() == 20; }, 20s));
  EXPECT_EQ(threads.started(), 3);
  df->Stop(false);
  EXPECT_EQ(rx.Requests("/api/v2/series").size(), 20u);
}

// A thread the system refuses is an error that is logged and counted, never
// an abort: the forwarder runs with the threads it got, keeps what it is
// given, and stops cleanly.
TEST_F(DomainForwarderTest, RefusedThreadsAreCountedNotFatal) {
  struct Case {
    int allowed;
    int workers;
    bool delivers;
  };
  for (const Case c : {Case{0, 2, false}, Case{1, 3, true}, Case{2, 3, true}}) {
    SCOPED_TRACE(c.allowed);
    testutil::Receiver rx;
    util::FakeClock clock;
    auto& refusedCount = *GetForwarderCounters().ThreadStartErrors;
    const int64_t before = refusedCount.Value();
    CountingStarter threads(c.allowed);
    auto df = Make(rx.URL(), c.workers, clock);
    util::Error err = df->Start();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr("could not start a thread for the forwarder worker"));
    EXPECT_THAT(err.message(), HasSubstr("Resource temporarily unavailable"));
    EXPECT_EQ(refusedCount.Value(), before + 1);
    EXPECT_TRUE(Logged("Forwarder: could not start a thread for the forwarder worker"));

    df->sendHTTPTransactions(Tx(rx.URL(), "/api/v2/series", "series_v2", "kept"));
    if (c.delivers) {
      EXPECT_EQ(rx.WaitForRequests(1, "/api/v2/series").size(), 1u);
    } else {
      // No worker: the transaction waits in the domain's queue.
      EXPECT_EQ(df->AttemptsDone(), 0);
    }
    df->Stop(false);
  }
}

// Settings that size the queues are held within bounds at start, with a
// warning naming the key, instead of allocating whatever they say.
TEST_F(DomainForwarderTest, QueueSizesAreBounded) {
  struct Case {
    int64_t value;
    std::string warning;
  };
  // In range first: it must log nothing about the key.
  const Case cases[] = {
      {100, ""},
      {1'000'000'000'000,
       "'forwarder_high_prio_buffer_size' is 1000000000000, above the most allowed value: 100000 "
       "is used instead"},
      {-5, "'forwarder_high_prio_buffer_size' is -5, below the least allowed value: 0 is used instead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    config::Global().Set("forwarder_high_prio_buffer_size", c.value);
    util::FakeClock clock;
    auto df = Make("http://127.0.0.1:1", 1, clock);
    ASSERT_FALSE(df->Start());
    df->Stop(false);
    if (c.warning.empty()) {
      EXPECT_FALSE(Logged("forwarder_high_prio_buffer_size"));
    } else {
      EXPECT_TRUE(Logged(c.warning));
    }
  }
}

TEST(ForwarderOptions, WorkerCountIsBounded) {
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::logtest::ResetForTest();
  log::SetupLogger(rec, "debug");
  auto& cfg = config::Global();
  for (const auto& [value, want] : {std::pair<int64_t, int>{100000, 128}, {0, 1}, {4, 4}}) {
    cfg.Set("forwarder_num_workers", value);
    EXPECT_EQ(NewOptionsWithResolvers({}).NumberOfWorkers, want) << value;
  }
  EXPECT_THAT(rec->Messages(),
              ::testing::Contains(
                  HasSubstr("'forwarder_num_workers' is 100000, above the most allowed value: 128 is used instead")));
  cfg.Set("forwarder_num_workers", 1);
  log::logtest::ResetForTest();
}

}  // namespace
}  // namespace kelvane::forwarder
