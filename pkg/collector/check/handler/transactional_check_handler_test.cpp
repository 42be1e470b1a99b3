#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "pkg/cascara/cascara.h"
#include "pkg/collector/check/handler/handler.h"
#include "pkg/collector/check/handler/handler_impl.h"
#include "pkg/collector/check/handler/handler_testutil.h"
#include "pkg/collector/check/handler/transactional_check_handler_impl.h"
#include "pkg/collector/check/state/state_testutil.h"
#include "pkg/collector/transactional/transactionmanager/transactionmanager_testutil.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/eventually.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/uuid.h"

namespace kelvane::collector::check::handler {
namespace transactional_test {
namespace {

using transactionmanager::CompleteTransaction;
using transactionmanager::EvictedTransaction;
using transactionmanager::Notification;
using transactionmanager::RecordingTransactionManager;
using transactionmanager::TransactionNotifier;
using transactionmanager::TransactionState;
using namespace std::chrono_literals;

// Log lines and recorded calls show the whole ID, while the state storage is asked under the part
// before the colon, which is why the tests look up Stored("mysql", ...).
const check::ID kCheck = "mysql:1a2b";
// Shows up in recorded calls and log lines as type_kubernetes_url_cluster-1, so a change to either
// value changes the expected texts throughout.
const topology::Instance kInstance{.Type = "kubernetes", .URL = "cluster-1"};
const healthdata::Stream kStream{.Urn = "urn:health:a"};

topology::Component Component(const std::string& id) { return {.ExternalID = id, .Type = {.Name = "pod"}}; }

// Gives each test fresh recorders, a fresh configuration and at most one current handler, which
// the test creates itself with Make so that it can prepare the recorders first.
class TransactionalCheckHandlerTest : public ::testing::Test {
 protected:
  // The recorder is installed before a handler exists, so that lines from the task's start onwards
  // are caught, and at debug level because several tests expect Debug lines.
  void SetUp() override {
    log::logtest::ResetForTest();
    logs_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(logs_, "debug");
    cfg_ = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
    config::InitConfig(*cfg_);
  }
  // Stop joins the task before the logger is reset, so the task cannot log into a logger that is
  // being torn down. The null check covers a test that ends before calling Make.
  void TearDown() override {
    if (h_) h_->Stop();
    log::logtest::ResetForTest();
  }

  // The handler takes the recorders the fixture holds at this moment, so a test that wants new
  // ones must assign them before the call. A second call replaces h_, and a reference returned
  // earlier must then no longer be used.
  TransactionalCheckHandler& Make() {
    h_ = std::make_shared<TransactionalCheckHandler>(
        NewCheckIdentifier(kCheck), "host: a", "init: b",
        TransactionalOptions{.manager = tm_, .batcher = tb_, .states = states_, .cfg = cfg_.get()});
    return *h_;
  }

  // Starts a transaction and waits until the task has told the batcher.
  std::string Start(TransactionalCheckHandler& h) {
    // Read before the request is made, since the task may reach the batcher before
    // StartTransaction has even returned. The wait is for exactly one more call, so other batcher
    // work must have settled first: with 2 calls recorded, it waits for 3.
    const size_t before = tb_->Count();
    std::string tx = h.StartTransaction();
    EXPECT_TRUE(util::Eventually([&] { return tb_->Count() == before + 1; }));
    EXPECT_EQ(h.GetCurrentTransaction(), tx);
    return tx;
  }

  // Delivered means that the notice is on the queue, not that the task has acted on it, so callers
  // wait on a counter afterwards. A failed ASSERT leaves this helper but not the calling test.
  void Notify(TransactionalCheckHandler& h, Notification notice) {
    ASSERT_EQ(h.NotifierForTest()->TryNotify(notice), TransactionNotifier::Result::Delivered);
  }

  // Waits until the task has handled `n` messages and notices in all.
  void Handled(TransactionalCheckHandler& h, int64_t n) {
    // The number is the total since the handler was made, not the messages since the last wait.
    // Starting a transaction does not count, whereas notices and dropped messages do. A count that
    // has already passed n fails the wait too.
    ASSERT_TRUE(util::Eventually([&] { return h.HandledForTest() == n; })) << h.HandledForTest();
  }

  // Works on a copy of the records and keeps their order, so that tests can look at the last line
  // of a level or count its lines.
  std::vector<std::string> Messages(log::LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& r : logs_->Records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }
  // Compares the whole message, not a part of it, so the expected text must include the
  // transaction ID and punctuation.
  bool Logged(log::LogLevel level, const std::string& line) const {
    auto all = Messages(level);
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  std::shared_ptr<log::logtest::Recorder> logs_;
  std::shared_ptr<config::Config> cfg_;
  // Records what the handler tells it; the tests play its other half and send the complete,
  // discard and evict notices themselves.
  std::shared_ptr<RecordingTransactionManager> tm_ = std::make_shared<RecordingTransactionManager>();
  std::shared_ptr<RecordingTransactionalBatcher> tb_ = std::make_shared<RecordingTransactionalBatcher>();
  std::shared_ptr<state::FakeCheckStateAPI> states_ = std::make_shared<state::FakeCheckStateAPI>();
  // Declared after cfg_, to which the handler holds a bare pointer: members are destroyed in
  // reverse order, so the handler goes before the configuration it reads.
  std::shared_ptr<TransactionalCheckHandler> h_;
};

// Sends each kind of submission once and follows a state from the check, through the manager, to
// the storage.
TEST_F(TransactionalCheckHandlerTest, ATransactionFromStartToCommittedState) {
  auto& h = Make();
  EXPECT_EQ(h.Name(), "TransactionalCheckHandler");
  EXPECT_EQ(h.GetConfig(), HandlerConfig("host: a", "init: b"));
  EXPECT_EQ(h.GetCurrentTransaction(), "");

  const std::string tx = Start(h);
  EXPECT_TRUE(util::IsRandomUUID(tx));
  EXPECT_TRUE(Logged(log::LogLevel::Info, "starting transaction for check mysql:1a2b: " + tx));
  EXPECT_EQ(tm_->Calls(), std::vector<std::string>{"start mysql:1a2b " + tx});

  metrics::Event event{.Title = "deploy"};
  healthdata::CheckData data;
  data.Unstructured.PutNonEmpty("health", "CLEAR");
  h.SubmitStartSnapshot(kInstance);
  h.SubmitComponent(kInstance, Component("urn:pod:a"));
  h.SubmitRelation(kInstance, {.ExternalID = "a->b", .SourceID = "a", .TargetID = "b"});
  h.SubmitDelete(kInstance, "urn:pod:gone");
  h.SubmitStopSnapshot(kInstance);
  h.SubmitHealthStartSnapshot(kStream, 30, 120);
  h.SubmitHealthCheckData(kStream, data);
  h.SubmitHealthStopSnapshot(kStream);
  h.SubmitRawMetricsData({.Name = "m", .Timestamp = 1700000000, .Value = 2.5});
  h.SubmitEvent(event);
  h.SetTransactionState("replication:last", "v1");
  h.SubmitComplete();
  h.StopTransaction();
  // Thirteen calls were made since Start: ten submissions of data, the state, SubmitComplete and
  // StopTransaction. Waiting for all of them makes the exact comparisons below possible.
  Handled(h, 13);

  const std::string stamp = "mysql:1a2b " + tx;
  // Twelve calls for thirteen messages: the start, the ten submissions of data and the final
  // complete, which comes from StopTransaction. The state went to the manager instead, and
  // SubmitComplete leaves no entry.
  EXPECT_EQ(tb_->Calls(), (std::vector<std::string>{
                              "start " + stamp,
                              "start_snapshot " + stamp + " type_kubernetes_url_cluster-1",
                              "component " + stamp + " type_kubernetes_url_cluster-1 urn:pod:a",
                              "relation " + stamp + " type_kubernetes_url_cluster-1 a->b",
                              "delete " + stamp + " type_kubernetes_url_cluster-1 urn:pod:gone",
                              "stop_snapshot " + stamp + " type_kubernetes_url_cluster-1",
                              "health_start " + stamp + R"( {"urn":"urn:health:a"} 30 120)",
                              "health " + stamp + R"( {"urn":"urn:health:a"} {"health":"CLEAR"})",
                              "health_stop " + stamp + R"( {"urn":"urn:health:a"})",
                              "raw " + stamp + " m 2.5 ",
                              "event " + stamp + " deploy",
                              "complete " + stamp,
                          }));
  EXPECT_EQ(tm_->Calls(), (std::vector<std::string>{"start mysql:1a2b " + tx, "state " + tx + " replication:last=v1"}));
  // Only the transaction manager's notice ends the transaction.
  EXPECT_EQ(h.GetCurrentTransaction(), tx);
  // SetTransactionState has so far only handed the value to the manager. Writing it now would keep
  // a state whose transaction may yet be rejected.
  EXPECT_EQ(states_->Stored("mysql", "replication:last"), std::nullopt);

  Notify(h, CompleteTransaction{tx, TransactionState{"replication:last", "v1"}});
  // The checks that follow do not wait again, so they rely on the handler counting the end after
  // it has written the state, logged the commit and cleared the current ID.
  ASSERT_TRUE(util::Eventually([&] { return h.EndedForTest() == 1; }));
  EXPECT_EQ(h.GetCurrentTransaction(), "");
  EXPECT_EQ(states_->Stored("mysql", "replication:last"), "v1");
  EXPECT_TRUE(Logged(log::LogLevel::Info, "Completing transaction: " + tx + " for check mysql:1a2b"));
  EXPECT_TRUE(Logged(log::LogLevel::Debug,
                     "Committing state for transaction: " + tx + " for check mysql:1a2b: {replication:last v1}"));
  EXPECT_TRUE(Logged(log::LogLevel::Debug, "Successfully committed state for transaction: " + tx +
                                                " for check mysql:1a2b: {replication:last v1}"));
}

// Runs every case twice in one transaction. The discard and stop cases do not end it, because no
// notice is delivered, so later cases and the second round still find it open.
TEST_F(TransactionalCheckHandlerTest, PayloadLinesFollowLogPayloads) {
  struct Case {
    std::function<void(TransactionalCheckHandler&)> submit;
    std::string line;  // after the prefix
  };
  const std::vector<Case> cases = {
      {[](auto& h) { h.SubmitComponent(kInstance, Component("urn:pod:a")); },
       R"(. Submitting topology component for instance: type_kubernetes_url_cluster-1. {"externalId":"urn:pod:a","type":{"name":"pod"},"data":null,"sourceProperties":null})"},
      {[](auto& h) { h.SubmitRelation(kInstance, {.ExternalID = "a-b", .SourceID = "a", .TargetID = "b"}); },
       R"(. Submitting topology relation for instance: type_kubernetes_url_cluster-1. {"externalId":"a-b","sourceId":"a","targetId":"b","type":{"name":""},"data":null})"},
      {[](auto& h) { h.SubmitStartSnapshot(kInstance); },
       ". Submitting topology start snapshot for instance: type_kubernetes_url_cluster-1"},
      {[](auto& h) { h.SubmitStopSnapshot(kInstance); },
       ". Submitting topology stop snapshot for instance: type_kubernetes_url_cluster-1"},
      {[](auto& h) { h.SubmitDelete(kInstance, "urn:pod:gone"); },
       ". Submitting topology delete for instance: type_kubernetes_url_cluster-1, externalID: urn:pod:gone"},
      {[](auto& h) {
         healthdata::CheckData d;
         d.Unstructured.PutNonEmpty("health", "CLEAR");
         h.SubmitHealthCheckData(kStream, d);
       },
       R"(. Submitting health check data for stream {"urn":"urn:health:a"}. {"health":"CLEAR"})"},
      {[](auto& h) { h.SubmitHealthStartSnapshot(kStream, 30, 120); },
       R"(. Submitting health start snapshot for stream: {"urn":"urn:health:a"} with interval 30s and expiry 120s)"},
      {[](auto& h) { h.SubmitHealthStopSnapshot(kStream); },
       R"(. Submitting health stop snapshot for stream: {"urn":"urn:health:a"})"},
      {[](auto& h) { h.SubmitRawMetricsData({.Name = "m", .Timestamp = 1700000000, .Value = 2.5}); },
       R"(. Submitting raw metric: {"name":"m","timestamp":1700000000,"value":2.5})"},
      {[](auto& h) { h.SetTransactionState("k", "v1"); }, ". Submitting set transaction state: k -> v1"},
      {[](auto& h) { h.DiscardTransaction("why"); }, ". Discarding current transaction"},
      {[](auto& h) { h.StopTransaction(); }, ". Stopping current transaction"},
      {[](auto& h) { h.SubmitComplete(); }, ". Submitting complete for check run"},
  };
  auto& h = Make();
  const std::string tx = Start(h);
  const std::string prefix = "Check: mysql:1a2b, Transaction: " + tx + ".";
  int64_t handled = 0;
  // The setting is changed under a running handler, so the test also shows that it is read again
  // for later messages and not kept from construction.
  for (bool logPayloads : {false, true}) {
    cfg_->Set("log_payloads", logPayloads);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      // Taken just before the submission: whatever is recorded from this index on, at whatever
      // level, belongs to this one case. With the setting off, even an unrelated warning would
      // therefore fail the comparison.
      const size_t before = logs_->Records().size();
      c.submit(h);
      // The total runs on through both rounds, 13 cases each, and ends at 26. Lines are read right
      // after it, so the handler must log a message before counting it.
      Handled(h, ++handled);
      auto records = logs_->Records();
      std::vector<std::string> lines;
      for (size_t i = before; i < records.size(); ++i) lines.push_back(records[i].message);
      if (logPayloads) {
        EXPECT_EQ(lines, std::vector<std::string>{prefix + c.line});
      } else {
        EXPECT_EQ(lines, std::vector<std::string>{});
      }
    }
  }
}

// The two messages are handled, as the count shows, yet neither reaches the batcher nor ends the
// transaction.
TEST_F(TransactionalCheckHandlerTest, SubmitCompleteForwardsNothing) {
  auto& h = Make();
  const std::string tx = Start(h);
  h.SubmitComplete();
  h.SubmitComplete();
  Handled(h, 2);
  EXPECT_EQ(tb_->Calls(), std::vector<std::string>{"start mysql:1a2b " + tx});
  EXPECT_EQ(h.GetCurrentTransaction(), tx);
}

// Covers the ways a notice can end the transaction: a completion keeps what was batched and may
// write a state, while a discard or an eviction clears the check's batch and writes none.
TEST_F(TransactionalCheckHandlerTest, EndNoticesOfTheCurrentTransaction) {
  struct Case {
    std::string name;
    std::function<Notification(const std::string& tx)> notice;
    std::vector<std::string> batcherAfterStart;
    std::optional<std::string> stored;
    // A format whose %s takes the transaction ID, which is known only once the case has started
    // its transaction.
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"completed without a state",
       [](auto& tx) {
         return Notification(CompleteTransaction{tx, std::nullopt});
       },
       {},
       std::nullopt,
       "Completing transaction: %s for check mysql:1a2b"},
      {"completed with a state",
       [](auto& tx) {
         return Notification(CompleteTransaction{tx, TransactionState{"k", "v2"}});
       },
       {},
       "v2",
       "Completing transaction: %s for check mysql:1a2b"},
      {"discarded",
       [](auto& tx) { return Notification(transactionmanager::DiscardTransaction(tx, "rejected")); },
       {"clear mysql:1a2b"},
       std::nullopt,
       "Discarding failed transaction %s for check mysql:1a2b. Reason rejected"},
      {"evicted",
       [](auto& tx) { return Notification(EvictedTransaction{tx}); },
       {"clear mysql:1a2b"},
       std::nullopt,
       "Evicted failed transaction %s for check mysql:1a2b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced before Make, so that the new handler uses them and no call or state of an earlier
    // case is seen. The log recorder stays shared, but each expected line carries its own
    // transaction ID.
    tb_ = std::make_shared<RecordingTransactionalBatcher>();
    states_ = std::make_shared<state::FakeCheckStateAPI>();
    auto& h = Make();
    const std::string tx = Start(h);
    h.SetTransactionState("k", "v1");  // only the manager's notice says what is written
    Handled(h, 1);
    Notify(h, c.notice(tx));
    ASSERT_TRUE(util::Eventually([&] { return h.EndedForTest() == 1; }));
    EXPECT_EQ(h.GetCurrentTransaction(), "");
    auto calls = tb_->Calls();
    // Removes the start call, leaving what the notice caused. For the discarded case, start and
    // clear become just clear; the state set above went to the manager and adds nothing here.
    calls.erase(calls.begin());
    EXPECT_EQ(calls, c.batcherAfterStart);
    // The check asked for v1, so v2 in the second case shows that the value comes from the notice,
    // and an empty result in the others that v1 was not written on its own.
    EXPECT_EQ(states_->Stored("mysql", "k"), c.stored);
    auto all = logs_->Messages();
    EXPECT_NE(std::find(all.begin(), all.end(), util::Sprintf(c.logged, tx)), all.end());
    h_->Stop();
  }
}

// A notice can name a transaction other than the one being handled. It must then leave the current
// transaction, the batcher and the storage untouched, even when it carries a state to commit.
TEST_F(TransactionalCheckHandlerTest, NoticesOfAnotherTransactionOnlyWarn) {
  struct Case {
    Notification notice;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {CompleteTransaction{"old", TransactionState{"k", "v"}},
       "Attempting to complete transaction that is not the current transaction for thischeck. Current transaction: "
       "%s, completed transaction: old"},
      {transactionmanager::DiscardTransaction("old", "why"),
       "Attempting to discard transaction that is not the current transaction for thischeck. Current transaction: "
       "%s, discarded transaction: old"},
      {EvictedTransaction{"old"},
       "Attempting to evict transaction that is not the current transaction for thischeck. Current transaction: %s, "
       "evicted transaction: old"},
  };
  auto& h = Make();
  const std::string tx = Start(h);
  int64_t handled = 0;
  for (const auto& c : cases) {
    Notify(h, c.notice);
    Handled(h, ++handled);
    auto warnings = Messages(log::LogLevel::Warn);
    // Stops the test here when nothing was logged, since back() on an empty vector is undefined.
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back(), util::Sprintf(c.warning, tx));
  }
  EXPECT_EQ(h.GetCurrentTransaction(), tx);
  EXPECT_EQ(h.EndedForTest(), 0);
  EXPECT_EQ(tb_->Calls(), std::vector<std::string>{"start mysql:1a2b " + tx});
  EXPECT_EQ(states_->Stored("mysql", "k"), std::nullopt);
}

TEST_F(TransactionalCheckHandlerTest, AFailedStateCommitIsLoggedAndTheTransactionStillEnds) {
  auto& h = Make();
  const std::string tx = Start(h);
  // Set after the transaction has started, so that the write made for the completion notice is
  // what fails. If such a failure kept the transaction open, later requests would wait behind it.
  states_->FailSetStateWith(util::Error("disk full"));
  Notify(h, CompleteTransaction{tx, TransactionState{"k", "v"}});
  ASSERT_TRUE(util::Eventually([&] { return h.EndedForTest() == 1; }));
  EXPECT_TRUE(Logged(log::LogLevel::Error,
                     "Error while updating state for transaction: " + tx + " for check mysql:1a2b: {k v}. disk full"));
  EXPECT_EQ(h.GetCurrentTransaction(), "");
}

TEST_F(TransactionalCheckHandlerTest, SetStateWritesAtOnceAndAFailureDiscardsTheTransaction) {
  auto& h = Make();
  const std::string tx = Start(h);
  h.SetState("k", "v1");
  // Checked without any wait: SetState writes on the caller's thread and does not go through the
  // queue.
  EXPECT_EQ(states_->Stored("mysql", "k"), "v1");

  states_->FailSetStateWith(util::Error("disk full"));
  h.SetState("k", "v2");
  // One, not two: the successful SetState put nothing on the queue, while the failed one put a
  // discard request carrying the key, the value and the error.
  Handled(h, 1);
  EXPECT_EQ(tm_->Calls(),
            (std::vector<std::string>{"start mysql:1a2b " + tx, "discard " + tx +
                                                                    ": error occurred when setting state for "
                                                                    "k->v2, disk full"}));
  EXPECT_EQ(states_->Stored("mysql", "k"), "v1");
}

// No transaction is started, because reading and writing state directly does not need one. A
// failed read yields the text {} rather than an empty one, and the Retrieved line is logged with
// that value as well.
TEST_F(TransactionalCheckHandlerTest, GetStateReadsTheStorageAndLogs) {
  auto& h = Make();
  h.SetState("k", "v1");
  EXPECT_EQ(h.GetState("k"), "v1");
  states_->FailGetStateWith(util::Error("unreadable"));
  EXPECT_EQ(h.GetState("k"), "{}");
  EXPECT_TRUE(
      Logged(log::LogLevel::Error, "error occurred when reading state for check mysql:1a2b for key k: unreadable"));
  EXPECT_TRUE(Logged(log::LogLevel::Info, "Retrieved state for check mysql:1a2b, state key: k, value: {}"));
}

TEST_F(TransactionalCheckHandlerTest, TransactionsFollowOneAnother) {
  auto& h = Make();
  const std::string tx1 = Start(h);
  // The second request takes the free slot and returns at once; its
  // transaction starts once the first has ended.
  const std::string tx2 = h.StartTransaction();
  EXPECT_TRUE(util::IsRandomUUID(tx2));
  EXPECT_NE(tx1, tx2);
  // What the check puts before the first transaction ends still belongs to it.
  h.SubmitComponent(kInstance, Component("early"));
  // The component was put after two requests, so it carries the number 2. As the second
  // transaction is still waiting, the task takes it into the first, which the call list below
  // confirms.
  Handled(h, 1);
  // A third request waits for the slot.
  std::string tx3;
  // Needs its own thread, as the call blocks until the request slot is free, and that happens only
  // after this test has ended the first transaction.
  std::thread third([&] { tx3 = h.StartTransaction(); });
  ASSERT_TRUE(util::Eventually([&] { return h.WaitingRequestsForTest() == 1; }));

  Notify(h, CompleteTransaction{tx1, std::nullopt});
  // Ending the first transaction lets the task take the second request, which frees the slot for
  // the third. The join also orders the write of tx3 before the reads below.
  third.join();
  ASSERT_TRUE(util::Eventually([&] { return h.GetCurrentTransaction() == tx2; }));
  EXPECT_TRUE(util::IsRandomUUID(tx3));
  EXPECT_NE(tx3, tx2);
  EXPECT_EQ(tb_->Calls(), (std::vector<std::string>{
                              "start mysql:1a2b " + tx1,
                              "component mysql:1a2b " + tx1 + " type_kubernetes_url_cluster-1 early",
                              "start mysql:1a2b " + tx2,
                          }));
}

TEST_F(TransactionalCheckHandlerTest, SubmissionsOutsideTransactionsAreRefusedAtOnce) {
  auto& h = Make();
  // Far more than the queue holds: none of them may wait.
  std::atomic<bool> done = false;
  // Runs beside the test so that a submission that wrongly waited would show as a timeout instead
  // of hanging the test. A thousand is ten times the queue's capacity of 100.
  std::thread check([&] {
    for (int i = 0; i < 1000; ++i) h.SubmitComponent(kInstance, Component("idle"));
    h.SubmitComplete();
    done = true;
  });
  const bool returned = util::Eventually([&] { return done.load(); });
  if (!returned) h.Stop();  // frees the check so that the test can end
  check.join();
  ASSERT_TRUE(returned);
  // The 1000 components count and the SubmitComplete after them does not: with no transaction it
  // is passed over without a warning or a count.
  EXPECT_EQ(h.Refused(), 1000);
  EXPECT_EQ(h.QueuedForTest(), 0u);
  auto warnings = Messages(log::LogLevel::Warn);
  ASSERT_EQ(warnings.size(), 1000u);  // the idle SubmitComplete says nothing
  EXPECT_EQ(warnings[0], "Refusing a topology component of check mysql:1a2b: no transaction is open or started");

  // Once a transaction has ended, the next submissions are refused again.
  const std::string tx = Start(h);
  h.SubmitComponent(kInstance, Component("in"));
  Handled(h, 1);
  Notify(h, CompleteTransaction{tx, std::nullopt});
  ASSERT_TRUE(util::Eventually([&] { return h.EndedForTest() == 1; }));
  h.SetTransactionState("k", "v");
  h.StopTransaction();
  h.DiscardTransaction("late");
  // The earlier 1000 plus the state, the stop and the discard just made. One transaction was
  // requested and one has ended, so none is open; the component sent while it was open was
  // accepted and is not counted.
  EXPECT_EQ(h.Refused(), 1003);
  EXPECT_EQ(tb_->Calls(), (std::vector<std::string>{
                              "start mysql:1a2b " + tx,
                              "component mysql:1a2b " + tx + " type_kubernetes_url_cluster-1 in",
                          }));
  // The refused state and discard did not reach the manager, or they would stand here after the
  // start.
  EXPECT_EQ(tm_->Calls(), std::vector<std::string>{"start mysql:1a2b " + tx});
}

TEST_F(TransactionalCheckHandlerTest, AMessageWhoseTransactionEndedFirstIsDropped) {
  auto& h = Make();
  const std::string tx1 = Start(h);
  tb_->Hold();
  h.SubmitComponent(kInstance, Component("first"));
  // The task must be inside the batcher call before the notice is sent. From then on it takes
  // nothing from the queue, so the order of the next two entries is fixed.
  ASSERT_TRUE(util::Eventually([&] { return tb_->Waiting(); }));
  // The end notice gets ahead of the check's next message.
  Notify(h, CompleteTransaction{tx1, std::nullopt});
  // Accepted rather than refused, because the held task has not yet processed the notice and the
  // transaction still counts as open. It must be put before Release for that to hold.
  h.SubmitComponent(kInstance, Component("late"));
  tb_->Release();
  ASSERT_TRUE(util::Eventually([&] { return h.EndedForTest() == 1; }));

  const std::string tx2 = Start(h);
  // The first component, the notice and the late component. The late one carries request number 1
  // and is met by transaction 2, so it is dropped, yet still counted as handled.
  Handled(h, 3);
  EXPECT_EQ(h.DroppedStale(), 1);
  EXPECT_EQ(tb_->Calls(), (std::vector<std::string>{
                              "start mysql:1a2b " + tx1,
                              "component mysql:1a2b " + tx1 + " type_kubernetes_url_cluster-1 first",
                              "start mysql:1a2b " + tx2,
                          }));
  EXPECT_TRUE(Logged(log::LogLevel::Warn, "Check: mysql:1a2b, Transaction: " + tx2 +
                                               ". Dropping a topology component: the transaction it was submitted "
                                               "in had ended"));
}

TEST_F(TransactionalCheckHandlerTest, QueuesHoldOneRequestAndAHundredMessages) {
  auto& h = Make();
  const std::string tx = Start(h);
  tb_->Hold();
  h.SubmitComponent(kInstance, Component("c0"));
  // Once the task holds c0 in the batcher, the queue is empty. Without this wait c0 could still
  // take up a place, and the hundredth message of the loop would block the test's own thread.
  ASSERT_TRUE(util::Eventually([&] { return tb_->Waiting(); }));
  for (int i = 1; i <= 100; ++i) h.SubmitComponent(kInstance, Component("c" + std::to_string(i)));
  EXPECT_EQ(h.QueuedForTest(), 100u);
  // A full queue: the manager's notice is not taken now (it keeps it), and
  // the check's next message waits.
  EXPECT_EQ(h.NotifierForTest()->TryNotify(EvictedTransaction{"other"}), TransactionNotifier::Result::Full);
  std::thread check([&] { h.SubmitComponent(kInstance, Component("c101")); });
  ASSERT_TRUE(util::Eventually([&] { return h.WaitingSubmittersForTest() == 1; }));
  tb_->Release();
  check.join();
  // c0 to c101 make 102. The eviction notice that met a full queue was not put there, so it is not
  // among them.
  Handled(h, 102);
  auto calls = tb_->Calls();
  ASSERT_EQ(calls.size(), 103u);
  // Entry 0 is the start call, hence the shift by one. The order also covers c101, which had to
  // wait for room and must still come last.
  for (int i = 0; i <= 101; ++i) {
    EXPECT_EQ(calls[i + 1], "component mysql:1a2b " + tx + " type_kubernetes_url_cluster-1 c" + std::to_string(i));
  }
}

TEST_F(TransactionalCheckHandlerTest, StopEndsTheTaskAlsoMidTransaction) {
  auto& h = Make();
  const std::string tx = Start(h);
  tb_->Hold();
  h.SubmitComponent(kInstance, Component("c0"));
  ASSERT_TRUE(util::Eventually([&] { return tb_->Waiting(); }));
  for (int i = 1; i <= 100; ++i) h.SubmitComponent(kInstance, Component("c" + std::to_string(i)));
  std::thread check([&] { h.SubmitComponent(kInstance, Component("blocked")); });
  ASSERT_TRUE(util::Eventually([&] { return h.WaitingSubmittersForTest() == 1; }));

  // On its own thread because Stop waits for the task, which is stuck in the batcher until
  // Release. Calling it here directly would keep Release from being reached.
  std::thread stopper([&] { h.Stop(); });
  tb_->Release();
  stopper.join();  // returns once the task has ended
  check.join();    // the waiting check was let go
  EXPECT_TRUE(h.TaskEndedForTest());
  EXPECT_EQ(h.GetCurrentTransaction(), "");
  EXPECT_TRUE(Logged(log::LogLevel::Debug, "Shutting down check handler. Closing transaction channels."));
  auto tm = tm_->Calls();
  // Only the last entries are compared: how many queued components still reach the batcher depends
  // on whether Stop or Release takes effect first. The discard and the clear come last either way.
  EXPECT_EQ(tm.back(), "discard " + tx + ": the check handler of mysql:1a2b stopped");
  EXPECT_EQ(tb_->Calls().back(), "clear mysql:1a2b");

  // Both queues are closed: nothing waits, nothing is taken.
  EXPECT_EQ(h.StartTransaction(), "");
  // The count is kept so that the later comparison shows that neither the submission after the
  // stop nor the second Stop adds a batcher call, such as another clear.
  const size_t calls = tb_->Count();
  h.SubmitComponent(kInstance, Component("after"));
  h.Stop();
  EXPECT_EQ(tb_->Count(), calls);
  EXPECT_EQ(h.NotifierForTest()->TryNotify(EvictedTransaction{tx}), TransactionNotifier::Result::Closed);
}

// The counterpart to stopping in mid-transaction: with none open, the task must end without
// sending the manager a discard or the batcher a clear.
TEST_F(TransactionalCheckHandlerTest, StopWhileIdleDiscardsNothing) {
  auto& h = Make();
  h.Stop();
  EXPECT_TRUE(h.TaskEndedForTest());
  EXPECT_TRUE(tm_->Calls().empty());
  EXPECT_TRUE(tb_->Calls().empty());
}

}  // namespace
}  // namespace transactional_test
}  // namespace kelvane::collector::check::handler
