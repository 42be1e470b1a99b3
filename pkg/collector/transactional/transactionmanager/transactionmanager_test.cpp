/*
 * Drives the transaction manager from the test thread while its own task works through the queued
 * messages, then checks the notices handlers receive, the log lines and the transactions left.
 * Most tests run on a fixture with a fake clock and a log recorder. Since the calls only queue
 * work, a test must first wait for a handled count, a log line or a notice before it reads state.
 * Time moves one ticker period at a time, which makes the limits for stale and evicted
 * transactions exact. The last tests cover the process-wide instance and the text forms without
 * the fixture.
 */
#include "pkg/collector/transactional/transactionmanager/transactionmanager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "pkg/collector/transactional/transactionmanager/transactionmanager_impl.h"
#include "pkg/collector/transactional/transactionmanager/transactionmanager_testutil.h"
#include "pkg/util/eventually.h"
#include "pkg/util/gate_testutil.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/thread_testutil.h"

namespace kelvane::collector::transactional::transactionmanager {
namespace {

using namespace std::chrono_literals;

// A notifier that holds the manager's task inside TryNotify until released,
// so a test can line up messages behind it.
class GateNotifier final : public TransactionNotifier {
 public:
  Result TryNotify(const Notification&) override {
    // Runs on the manager's task, so while the gate is shut no further message is taken and
    // whatever a test submits stays in the queue. Delivered afterwards means that the notice is
    // not held for another try.
    gate.Enter();
    return Result::Delivered;
  }
  util::TestGate gate;
};

// Owns one manager at a time. The recorder lives for the whole test, so lines logged under an
// earlier manager of the same test are still found after another Make.
class TransactionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::logtest::ResetForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec_, "debug");
  }
  void TearDown() override {
    // The manager goes before the logger is reset, because its task may log until it has ended.
    tm_.reset();
    log::logtest::ResetForTest();
  }

  // A new manager, with the fake clock back at its start.
  transactionManager& Make(int64_t bufferSize = 100) {
    // The old manager holds a pointer to clock_, so it is destroyed before the clock is set back.
    // References from an earlier Make dangle from here on, and the handled and tick counters start
    // again at zero with the new manager.
    tm_.reset();
    clock_.Set(start_);
    tm_ = std::make_unique<transactionManager>(Options{.bufferSize = bufferSize, .clock = &clock_});
    return *tm_;
  }

  // Moves the fake clock to `seconds` past its start, waiting at each tick
  // of the manager's 30-second ticker until the task has handled it.
  void AdvanceTo(int seconds) {
    const util::Time target = start_ + std::chrono::seconds(seconds);
    // Each round goes to the next multiple of 30 s or to the target, whichever is nearer. From 390
    // to 400, the next tick would be at 420, so the clock moves 10 s and nothing is awaited. From
    // 400 to 690, the first step is 20 s, to 420, and full periods follow.
    while (clock_.Now() < target) {
      const auto ticksSoFar = (clock_.Now() - start_) / 30s;
      const util::Time nextTick = start_ + (ticksSoFar + 1) * 30s;
      if (nextTick > target) {
        clock_.Add(target - clock_.Now());
        return;
      }
      const int64_t before = tm_->TicksForTest();
      clock_.Add(nextTick - clock_.Now());
      // Needs a running task, so a test submits a message before it advances the clock. Waiting
      // for one tick before adding the next keeps the task's reading of the clock at that tick's
      // time.
      ASSERT_TRUE(util::Eventually([&] { return tm_->TicksForTest() == before + 1; }));
    }
  }
  // Up to and including the next tick.
  void Tick() { AdvanceTo(static_cast<int>((clock_.Now() - start_) / 30s + 1) * 30); }

  // Waits until the task has handled `n` messages (follow-ups included).
  void WaitHandled(int64_t n) {
    // The count runs from the last Make and is a total, not an increase. It is compared with >=
    // because follow-ups may carry it past n before the test looks.
    ASSERT_TRUE(util::Eventually([&] { return tm_->HandledForTest() >= n; })) << tm_->HandledForTest();
  }

  // Waits for a line equal to the whole message. Count and IndexOf look only once, so a test calls
  // them after something that shows the line has been written.
  bool Logged(const std::string& message) {
    return util::Eventually([&] {
      auto all = rec_->Messages();
      return std::find(all.begin(), all.end(), message) != all.end();
    });
  }
  int Count(const std::string& message) const {
    auto all = rec_->Messages();
    return static_cast<int>(std::count(all.begin(), all.end(), message));
  }
  // The position of the first line equal to `message`, or -1.
  int IndexOf(const std::string& message) const {
    auto all = rec_->Messages();
    auto it = std::find(all.begin(), all.end(), message);
    return it == all.end() ? -1 : static_cast<int>(it - all.begin());
  }

  TransactionStatus StatusOf(const std::string& tx) {
    auto t = tm_->GetActiveTransaction(tx);
    // The streamed t.error() is evaluated only if the expectation fails, which matters because an
    // expected that holds a value has no error to read.
    EXPECT_TRUE(t.has_value()) << t.error().message();
    // Failed stands for "no active transaction". A real lookup cannot return it, since only
    // transactions in progress or stale are handed out, so it never matches a status the tests
    // expect.
    return t ? t->Status : TransactionStatus::Failed;
  }

  std::shared_ptr<log::logtest::Recorder> rec_;
  util::FakeClock clock_;
  // Initialised from clock_, so it must stay declared after it. tm_ comes last and is therefore
  // destroyed before the clock it points to.
  const util::Time start_ = clock_.Now();
  std::unique_ptr<transactionManager> tm_;
};

// No check uses the manager: it holds no thread, and its stop is at once.
// The first transaction starts its task.
TEST_F(TransactionManagerTest, TheTaskStartsWithTheFirstTransaction) {
  // Threads are counted against what the process already runs, so a thread of the same name from
  // elsewhere does not upset the comparison.
  const size_t before = util::ThreadNames().count("tx-manager");
  {
    auto& idle = Make();
    EXPECT_EQ(util::ThreadNames().count("tx-manager"), before);
    idle.Stop();
  }
  auto& tm = Make();
  tm.StartTransaction("check-a", "tx-1", nullptr);
  EXPECT_TRUE(util::Eventually([&] { return util::ThreadNames().count("tx-manager") == before + 1; }));
  WaitHandled(1);
  EXPECT_EQ(StatusOf("tx-1"), TransactionStatus::InProgress);
  tm.Stop();
}

// An action counts as settled only once acknowledged, so a transaction without actions completes
// successfully too. The notice carries the last state set, v1 rather than v0, or no state if none
// was set.
TEST_F(TransactionManagerTest, CompletionWithEveryActionAcknowledgedNotifiesTheHandler) {
  struct Case {
    const char* name;
    std::vector<std::string> actions;
    std::optional<TransactionState> state;
  };
  const std::vector<Case> cases = {
      {"two actions and a state", {"a", "b"}, TransactionState{"k", "v1"}},
      {"two actions, no state", {"a", "b"}, std::nullopt},
      {"no action at all", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& tm = Make();
    auto handler = std::make_shared<FakeNotifier>();
    tm.StartTransaction("cpu", "tx1", handler);
    if (c.state) tm.SetState("tx1", "k", "v0");  // replaced by the later one
    for (const auto& a : c.actions) tm.CommitAction("tx1", a);
    if (c.state) tm.SetState("tx1", c.state->Key, c.state->State);
    for (const auto& a : c.actions) tm.AcknowledgeAction("tx1", a);
    tm.CompleteTransaction("tx1");

    // Taking the notice also shows that the task has reached the completion, so the count below is
    // not read too early.
    auto notice = handler->Take();
    ASSERT_TRUE(notice.has_value());
    auto* done = std::get_if<CompleteTransaction>(&*notice);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->TransactionID, "tx1");
    EXPECT_EQ(done->State, c.state);
    EXPECT_EQ(tm.TransactionCount(), 1);  // kept until the next tick

    Tick();
    EXPECT_TRUE(Logged("Cleaning up succeeded transaction: tx1 for check: cpu"));
    EXPECT_EQ(tm.TransactionCount(), 0);
    // The cleanup on the tick removes the transaction silently: the handler has had its one notice
    // already.
    EXPECT_FALSE(handler->TryTake().has_value());
  }
}

// A failed completion or a rejection ends in a discard that the manager raises itself as a
// follow-up, while the third case asks for it directly. In each case the handler gets the bare
// reason, and the log line puts "discarding transaction tx1. " before it.
TEST_F(TransactionManagerTest, FailuresDiscardTheTransactionWithTheirReason) {
  struct Case {
    const char* name;
    std::function<void(TransactionManager&)> steps;
    std::vector<std::string> logged;  // in this order
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"completion with an action not acknowledged",
       [](TransactionManager& tm) {
         tm.CommitAction("tx1", "a");
         tm.CommitAction("tx1", "b");
         tm.AcknowledgeAction("tx1", "b");
         tm.CompleteTransaction("tx1");
       },
       {"Action a for transaction tx1 has not been acknowledged. Discarding transaction",
        "discarding transaction tx1. Not all actions have been acknowledged, discarding transaction: tx1"},
       "Not all actions have been acknowledged, discarding transaction: tx1"},
      {"rejected action",
       [](TransactionManager& tm) {
         tm.CommitAction("tx1", "a");
         tm.RejectAction("tx1", "a", "unexpected HTTP status 403 Forbidden");
       },
       {"Rejecting action a for transaction tx1: unexpected HTTP status 403 Forbidden",
        "discarding transaction tx1. rejected action a for transaction tx1: unexpected HTTP status 403 Forbidden"},
       "rejected action a for transaction tx1: unexpected HTTP status 403 Forbidden"},
      {"discarded by the handler",
       [](TransactionManager& tm) { tm.DiscardTransaction("tx1", "error occurred when setting state"); },
       {"discarding transaction tx1. error occurred when setting state"},
       "error occurred when setting state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& tm = Make();
    auto handler = std::make_shared<FakeNotifier>();
    tm.StartTransaction("cpu", "tx1", handler);
    c.steps(tm);
    auto notice = handler->Take();
    ASSERT_TRUE(notice.has_value());
    auto* discard = std::get_if<DiscardTransaction>(&*notice);
    ASSERT_NE(discard, nullptr);
    EXPECT_EQ(discard->TransactionID, "tx1");
    EXPECT_EQ(discard->Reason, c.reason);
    int last = -1;
    for (const auto& line : c.logged) {
      ASSERT_TRUE(Logged(line)) << line;
      // Positions must rise strictly, starting from -1. This shows that the cause is logged before
      // the discard it leads to.
      EXPECT_GT(IndexOf(line), last) << line;
      last = IndexOf(line);
    }
    auto gone = tm.GetActiveTransaction("tx1");
    ASSERT_FALSE(gone.has_value());
    // A discarded transaction stays in the map until the next tick. Until then a lookup reports it
    // as completed, not as unknown.
    EXPECT_NE(util::As<TransactionCompleted>(gone.error()), nullptr);
    Tick();
    EXPECT_TRUE(Logged("Cleaning up failed transaction: tx1 for check: cpu"));
    EXPECT_EQ(tm.TransactionCount(), 0);
  }
}

TEST_F(TransactionManagerTest, OperationsThatFindNothingChangeNothing) {
  auto& tm = Make();
  auto handler = std::make_shared<FakeNotifier>();
  tm.StartTransaction("cpu", "tx1", handler);
  tm.CommitAction("tx1", "a");
  tm.AcknowledgeAction("tx1", "never-committed");
  tm.RejectAction("tx1", "never-committed-either", "r");
  tm.CommitAction("nope", "a");
  // These lines come from follow-ups, which run after the messages that raised them. Once all
  // three are seen, the start, the commit and the failed operations have been handled and the
  // transaction can be read.
  EXPECT_TRUE(Logged("action never-committed for transaction tx1 not found in transaction checkmanager"));
  EXPECT_TRUE(Logged("action never-committed-either for transaction tx1 not found in transaction checkmanager"));
  EXPECT_TRUE(Logged("transaction nope not found in transaction checkmanager"));

  auto tx = tm.GetActiveTransaction("tx1");
  ASSERT_TRUE(tx.has_value());
  EXPECT_EQ(tx->Status, TransactionStatus::InProgress);
  ASSERT_EQ(tx->Actions.size(), 1u);
  EXPECT_EQ(tx->Actions.at("a").Status, ActionStatus::Committed);
  EXPECT_EQ(tm.TransactionCount(), 1);
  EXPECT_FALSE(handler->TryTake().has_value());  // the rejection found no action: no discard
}

TEST_F(TransactionManagerTest, CommittingAnActionAgainLeavesOneCommittedAction) {
  auto& tm = Make();
  tm.StartTransaction("cpu", "tx1", nullptr);
  tm.CommitAction("tx1", "a");
  tm.AcknowledgeAction("tx1", "a");
  tm.CommitAction("tx1", "a");
  // Start, commit, acknowledgement and second commit make four messages, none of which raises a
  // follow-up. The second commit puts the action back to committed, so the earlier acknowledgement
  // no longer counts.
  WaitHandled(4);
  auto tx = tm.GetActiveTransaction("tx1");
  ASSERT_TRUE(tx.has_value());
  ASSERT_EQ(tx->Actions.size(), 1u);
  EXPECT_EQ(tx->Actions.at("a").Status, ActionStatus::Committed);
}

TEST_F(TransactionManagerTest, FinishedTransactionsAcceptNothingUntilCleanedUp) {
  auto& tm = Make();
  auto handler = std::make_shared<FakeNotifier>();
  tm.StartTransaction("cpu", "tx1", handler);
  tm.CompleteTransaction("tx1");
  ASSERT_TRUE(handler->Take().has_value());
  tm.CommitAction("tx1", "late");
  // The test has made no lookup of its own yet, so this line stems from the handling of the late
  // commit.
  EXPECT_TRUE(Logged(
      "GetActiveTransaction called for transaction tx1 that is in succeeded state. Returning TransactionNotFound"));
  EXPECT_TRUE(Logged("transaction tx1 has already been completed"));
  {
    auto t = tm.GetActiveTransaction("tx1");
    ASSERT_FALSE(t.has_value());
    EXPECT_NE(util::As<TransactionCompleted>(t.error()), nullptr);
    EXPECT_EQ(t.error().message(), "transaction tx1 has already been completed");
  }
  EXPECT_EQ(tm.TransactionCount(), 1);

  Tick();
  tm.CommitAction("tx1", "later");
  EXPECT_TRUE(Logged("transaction tx1 not found in transaction checkmanager"));
  auto t = tm.GetActiveTransaction("tx1");
  ASSERT_FALSE(t.has_value());
  // The error type changes with the cleanup: TransactionCompleted while the finished entry is
  // kept, TransactionNotFound once the tick has removed it.
  EXPECT_NE(util::As<TransactionNotFound>(t.error()), nullptr);
  EXPECT_FALSE(handler->TryTake().has_value());
}

TEST_F(TransactionManagerTest, IdleTransactionsGoStaleThenAreEvicted) {
  auto& tm = Make();
  auto handler = std::make_shared<FakeNotifier>();
  tm.StartTransaction("cpu", "tx1", handler);
  // The start must be handled before the clock moves, or the transaction would be stamped with a
  // later time and every limit below would shift.
  WaitHandled(1);
  const std::string started = FormatLongTime(start_);

  // The limit must be exceeded, not just reached: at 300 s the idle time equals it and the
  // transaction is still in progress. Eviction works alike, not at 600 but at 630.
  AdvanceTo(300);
  EXPECT_EQ(StatusOf("tx1"), TransactionStatus::InProgress);
  AdvanceTo(330);  // the first tick more than 300 s after the start
  EXPECT_EQ(StatusOf("tx1"), TransactionStatus::Stale);
  EXPECT_EQ(Count("Transaction: tx1 for check cpu has become stale, last updated " + started), 1);

  AdvanceTo(600);
  EXPECT_EQ(tm.TransactionCount(), 1);
  EXPECT_FALSE(handler->TryTake().has_value());
  AdvanceTo(630);
  EXPECT_EQ(tm.TransactionCount(), 0);
  // Still the start time, although the transaction became stale at 330: going stale does not count
  // as an update, so both limits run from the last activity.
  EXPECT_EQ(Count("Transaction: tx1 for check cpu is stale and will be evicted, last updated " + started), 1);
  auto notice = handler->Take();
  ASSERT_TRUE(notice.has_value());
  auto* evicted = std::get_if<EvictedTransaction>(&*notice);
  ASSERT_NE(evicted, nullptr);
  EXPECT_EQ(evicted->TransactionID, "tx1");
}

TEST_F(TransactionManagerTest, ActivityOnAStaleTransactionRestartsBothLimits) {
  auto& tm = Make();
  auto handler = std::make_shared<FakeNotifier>();
  tm.StartTransaction("cpu", "tx1", handler);
  WaitHandled(1);
  AdvanceTo(390);
  ASSERT_EQ(StatusOf("tx1"), TransactionStatus::Stale);

  AdvanceTo(400);  // between two ticks
  tm.CommitAction("tx1", "a");
  // Waits so that the commit is stamped at 400 s, before the clock moves on. From there, 690 is
  // 290 s idle and 720 is 320 s, the first tick past the stale limit; 990 is 590 s and 1020 is 620
  // s, the first past eviction.
  WaitHandled(2);
  EXPECT_EQ(StatusOf("tx1"), TransactionStatus::InProgress);

  AdvanceTo(690);
  EXPECT_EQ(StatusOf("tx1"), TransactionStatus::InProgress);
  AdvanceTo(720);  // more than 300 s after the commit
  EXPECT_EQ(StatusOf("tx1"), TransactionStatus::Stale);
  AdvanceTo(990);
  EXPECT_EQ(tm.TransactionCount(), 1);
  AdvanceTo(1020);  // more than 600 s after the commit
  EXPECT_EQ(tm.TransactionCount(), 0);
  auto notice = handler->Take();
  ASSERT_TRUE(notice.has_value());
  EXPECT_TRUE(std::holds_alternative<EvictedTransaction>(*notice));
}

TEST_F(TransactionManagerTest, CommitAcknowledgementAndStateBringAStaleTransactionBack) {
  struct Case {
    const char* name;
    std::function<void(TransactionManager&)> activity;
  };
  const std::vector<Case> cases = {
      {"commit", [](TransactionManager& tm) { tm.CommitAction("tx1", "b"); }},
      {"acknowledgement", [](TransactionManager& tm) { tm.AcknowledgeAction("tx1", "a"); }},
      {"state", [](TransactionManager& tm) { tm.SetState("tx1", "k", "v"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& tm = Make();
    tm.StartTransaction("cpu", "tx1", nullptr);
    // The acknowledgement case needs a committed action to find. Start and commit are two
    // messages, so the activity under test is the third.
    tm.CommitAction("tx1", "a");
    WaitHandled(2);
    AdvanceTo(330);
    ASSERT_EQ(StatusOf("tx1"), TransactionStatus::Stale);
    c.activity(tm);
    WaitHandled(3);
    EXPECT_EQ(StatusOf("tx1"), TransactionStatus::InProgress);
  }
}

TEST_F(TransactionManagerTest, TransactionCountCountsEveryStatusUntilRemoved) {
  // Without a notifier, completion and discard still take effect; there is just nobody to tell.
  // One transaction ends succeeded, one failed and one stays open, and the tick removes the first
  // two.
  auto& tm = Make();
  tm.StartTransaction("c", "ok", nullptr);
  tm.StartTransaction("c", "bad", nullptr);
  tm.StartTransaction("c", "open", nullptr);
  tm.CompleteTransaction("ok");
  tm.DiscardTransaction("bad", "r");
  WaitHandled(5);
  EXPECT_EQ(tm.TransactionCount(), 3);
  Tick();
  EXPECT_EQ(tm.TransactionCount(), 1);
  EXPECT_EQ(StatusOf("open"), TransactionStatus::InProgress);
}

// The task never puts on its own queue: with a hand-over queue (no room
// at all) and with a queue of one slot, under several putters whose
// messages all raise follow-ups, everything is handled.
TEST_F(TransactionManagerTest, FollowUpsNeverWaitForRoomInTheOwnQueue) {
  for (int64_t capacity : {0, 1}) {
    SCOPED_TRACE(capacity);
    auto& tm = Make(capacity);
    // The recorder keeps the lines of the first round, so the second starts with 200 of them and
    // only the increase is compared.
    const int logged = Count("transaction unknown-0 not found in transaction checkmanager");
    constexpr int kPutters = 3;
    constexpr int kEach = 200;
    std::vector<std::thread> putters;
    for (int p = 0; p < kPutters; p++) {
      putters.emplace_back([&tm, p] {
        for (int i = 0; i < kEach; i++) tm.AcknowledgeAction("unknown-" + std::to_string(p), "a");
      });
    }
    for (auto& t : putters) t.join();
    auto handler = std::make_shared<FakeNotifier>();
    tm.StartTransaction("cpu", "tx1", handler);
    tm.CompleteTransaction("tx1");
    ASSERT_TRUE(handler->Take().has_value());
    // Each acknowledgement and its follow-up, then the two messages.
    WaitHandled(2 * kPutters * kEach + 2);
    EXPECT_EQ(Count("transaction unknown-0 not found in transaction checkmanager") - logged, kEach);
  }
}

TEST_F(TransactionManagerTest, AFollowUpComesAfterTheMessagesWaitingWhenItArose) {
  auto& tm = Make(10);
  auto gate = std::make_shared<GateNotifier>();
  tm.StartTransaction("cpu", "held", gate);
  tm.CompleteTransaction("held");
  ASSERT_TRUE(gate->gate.WaitEntered());  // the task is inside the notice: the next messages wait in the queue
  tm.AcknowledgeAction("unknown", "a");
  tm.StartTransaction("cpu", "tx2", nullptr);
  tm.StartTransaction("cpu", "tx3", nullptr);
  // The task has already taken the two messages for "held", so exactly these three wait. When the
  // acknowledgement is handled, two are left, and its follow-up becomes due after both:
  // acknowledgement, tx2, tx3, then the not-found line.
  ASSERT_EQ(tm.QueueForTest().Len(), 3u);
  gate->gate.Open();
  ASSERT_TRUE(Logged("transaction unknown not found in transaction checkmanager"));
  EXPECT_LT(IndexOf("Acknowledging action a for transaction unknown"),
            IndexOf("Creating new transaction tx2 for check cpu"));
  EXPECT_LT(IndexOf("Creating new transaction tx3 for check cpu"),
            IndexOf("transaction unknown not found in transaction checkmanager"));
}

TEST_F(TransactionManagerTest, AFullHandlerQueueHoldsTheNoticeWithoutStoppingTheManager) {
  auto& tm = Make();
  auto busy = std::make_shared<FakeNotifier>(1);
  // Fills the notifier's single slot in advance, so both notices that follow must be held.
  ASSERT_EQ(busy->TryNotify(EvictedTransaction{"earlier"}), TransactionNotifier::Result::Delivered);
  tm.StartTransaction("slow", "tx1", busy);
  tm.StartTransaction("slow", "tx2", busy);
  tm.CompleteTransaction("tx1");
  tm.DiscardTransaction("tx2", "r");
  ASSERT_TRUE(util::Eventually([&] { return tm.HeldNoticesForTest() == 2; }));

  // Other handlers are served meanwhile.
  auto other = std::make_shared<FakeNotifier>();
  tm.StartTransaction("fast", "tx3", other);
  tm.CompleteTransaction("tx3");
  auto n3 = other->Take();
  ASSERT_TRUE(n3.has_value());
  EXPECT_EQ(NoticeTransactionID(*n3), "tx3");

  // Room again: the held notices arrive, in their order.
  std::vector<std::string> got;
  // Each Take frees the one slot for the next held notice. The fake clock stands still throughout,
  // so the delivery does not depend on a tick.
  while (got.size() < 3) {
    auto n = busy->Take();
    ASSERT_TRUE(n.has_value()) << got.size();
    got.push_back(NoticeTransactionID(*n));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"earlier", "tx1", "tx2"}));
  EXPECT_TRUE(util::Eventually([&] { return tm.HeldNoticesForTest() == 0; }));
  EXPECT_EQ(tm.DroppedNoticesForTest(), 0);
}

TEST_F(TransactionManagerTest, NoticesForAStoppedHandlerAreDropped) {
  auto& tm = Make();
  auto gone = std::make_shared<FakeNotifier>(1);
  ASSERT_EQ(gone->TryNotify(EvictedTransaction{"earlier"}), TransactionNotifier::Result::Delivered);
  tm.StartTransaction("cpu", "tx1", gone);
  tm.StartTransaction("cpu", "tx2", gone);
  tm.CompleteTransaction("tx1");
  ASSERT_TRUE(util::Eventually([&] { return tm.HeldNoticesForTest() == 1; }));
  gone->Close();  // the handler stops with the notice still held
  tm.CompleteTransaction("tx2");
  // One drop is the notice for tx1 that was held when the handler closed, the other the new one
  // for tx2.
  ASSERT_TRUE(util::Eventually([&] { return tm.DroppedNoticesForTest() == 2; }));
  // (The drop is counted before the held notice is let go.)
  EXPECT_TRUE(util::Eventually([&] { return tm.HeldNoticesForTest() == 0; }));

  auto alive = std::make_shared<FakeNotifier>();
  tm.StartTransaction("cpu", "tx3", alive);
  tm.CompleteTransaction("tx3");
  EXPECT_TRUE(alive->Take().has_value());
}

TEST_F(TransactionManagerTest, StopDropsOpenTransactionsAndLaterPutsReturnAtOnce) {
  auto& tm = Make();
  auto handler = std::make_shared<FakeNotifier>();
  tm.StartTransaction("cpu", "tx1", handler);
  tm.CommitAction("tx1", "a");
  tm.Stop();
  // Once Stop returns, the open transaction is gone, and its handler has been sent neither a
  // discard nor an eviction.
  EXPECT_EQ(tm.TransactionCount(), 0);
  EXPECT_FALSE(handler->TryTake().has_value());
  const int64_t handled = tm.HandledForTest();
  tm.StartTransaction("cpu", "tx2", handler);
  tm.CompleteTransaction("tx2");
  // The two calls after Stop return without the task handling anything, so the count stays where
  // it was.
  EXPECT_EQ(tm.HandledForTest(), handled);
  tm.Stop();  // again: nothing
}

TEST_F(TransactionManagerTest, APutWaitingOnAFullQueueReturnsWhenTheManagerStops) {
  auto& tm = Make(1);
  auto gate = std::make_shared<GateNotifier>();
  tm.StartTransaction("cpu", "held", gate);
  tm.CompleteTransaction("held");
  ASSERT_TRUE(gate->gate.WaitEntered());
  tm.StartTransaction("cpu", "fills-the-queue", nullptr);
  std::atomic<bool> returned{false};
  std::thread putter([&] {
    tm.StartTransaction("cpu", "waits", nullptr);
    returned = true;
  });
  // With the task inside the gate and the single slot taken, the putter can only wait. Seeing it
  // as a waiting sender makes sure that Stop meets a blocked put and not one yet to begin.
  ASSERT_TRUE(util::Eventually([&] { return tm.QueueForTest().WaitingSenders() == 1; }));
  // Stop gets its own thread because the task is still shut in the gate: if it waits there for the
  // task to end, the test thread must remain free to open the gate.
  std::thread stopper([&] { tm.Stop(); });
  // The gate is still shut, so no slot can have come free: it is the stop that releases the put.
  EXPECT_TRUE(util::Eventually([&] { return returned.load(); }));  // before the task moves on
  gate->gate.Open();
  putter.join();
  stopper.join();
  EXPECT_EQ(tm.TransactionCount(), 0);
}

TEST(TransactionManagerInit, RunsOnceUntilStopReArmsIt) {
  auto first = InitTransactionManager(100, 30s, 300s, 600s);
  ASSERT_NE(first, nullptr);
  // While an instance is in place, a further Init returns it and its own arguments have no effect.
  EXPECT_EQ(InitTransactionManager(5, 1s, 1s, 1s), first);
  EXPECT_EQ(GetTransactionManager(), first);
  first->Stop();
  EXPECT_EQ(GetTransactionManager(), first);  // the stopped one, until a new Init
  auto second = InitTransactionManager(100, 30s, 300s, 600s);
  EXPECT_NE(second, first);
  EXPECT_EQ(GetTransactionManager(), second);
  auto handler = std::make_shared<FakeNotifier>();
  second->StartTransaction("cpu", "tx", handler);
  second->CompleteTransaction("tx");
  EXPECT_TRUE(handler->Take().has_value());
  // Re-arms Init once more, so no running process-wide manager is left for later tests.
  second->Stop();
}

TEST(TransactionManagerTexts, StatusTexts) {
  struct Case {
    int value;
    std::string_view transaction;
    std::string_view action;
  };
  // Values without a text of their own read like value 0: 7 gives "in progress" and "committed",
  // and 3, a transaction status only, gives "committed" as an action.
  for (const Case& c : std::vector<Case>{{0, "in progress", "committed"},
                                         {1, "failed", "acknowledged"},
                                         {2, "succeeded", "rejected"},
                                         {3, "stale", "committed"},
                                         {7, "in progress", "committed"}}) {
    EXPECT_EQ(ToString(static_cast<TransactionStatus>(c.value)), c.transaction) << c.value;
    EXPECT_EQ(ToString(static_cast<ActionStatus>(c.value)), c.action) << c.value;
  }
}

TEST(TransactionManagerTexts, LongTimeForm) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards old serves only
  // to tell an unset TZ from an empty one.
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  // Makes the C library take up the changed TZ; each change in this test is followed by this call.
  tzset();
  const util::Time t = util::Time(std::chrono::sys_days(std::chrono::year(2021) / 1 / 1));
  EXPECT_EQ(FormatLongTime(t), "2021-01-01 00:00:00 +0000 UTC");
  // 330 s is 5 min 30 s, and the half second prints as .5 without trailing zeros, while a single
  // nanosecond needs all nine digits.
  EXPECT_EQ(FormatLongTime(t + 330s + 500ms), "2021-01-01 00:05:30.5 +0000 UTC");
  EXPECT_EQ(FormatLongTime(t + 1ns), "2021-01-01 00:00:00.000000001 +0000 UTC");
  // In the POSIX form the number counts hours west of UTC, so EST5 gives -0500, and midnight UTC
  // becomes 19:00 on the day before.
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(FormatLongTime(t), "2020-12-31 19:00:00 -0500 EST");
  // The time zone belongs to the whole process, so it is put back for the other tests. The checks
  // above are EXPECTs, which let the test run on to this point even if one fails.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace kelvane::collector::transactional::transactionmanager
