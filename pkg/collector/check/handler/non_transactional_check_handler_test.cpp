/*
 * Checks the handler that works outside transactions by calling its public methods and looking at
 * what arrives in fakes. The fixture installs a fake batcher, a fake state storage, a log recorder
 * and a new config as process-wide globals, then takes them out again after each test. Topology,
 * health, metric and completion calls are read back as text from the batcher, events from a fake
 * sender, and states from the storage. The last test goes through the check manager instead, to
 * see StartTransaction swap one handler for another when the config enables it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "pkg/aggregator/aggregator_testutil.h"
#include "pkg/aggregator/sender.h"
#include "pkg/batcher/batcher_testutil.h"
#include "pkg/cascara/cascara.h"
#include "pkg/collector/check/handler/handler.h"
#include "pkg/collector/check/handler/handler_impl.h"
#include "pkg/collector/check/handler/handler_testutil.h"
#include "pkg/collector/check/handler/transactional_check_handler_impl.h"
#include "pkg/collector/check/sender_testutil.h"
#include "pkg/collector/check/state/state_impl.h"
#include "pkg/collector/check/state/state_testutil.h"
#include "pkg/collector/transactional/transactionmanager/transactionmanager_testutil.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/eventually.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/uuid.h"

namespace kelvane::collector::check::handler {
namespace non_transactional_test {
namespace {

// Merges several lambdas into one visitor whose call operators overload each other, so std::visit
// picks the lambda by record type. The template arguments are deduced from the braces, with no
// deduction guide written out.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// One line per topology batcher submission.
std::string Line(const batcher::Submission& s) {
  // There is no catch-all lambda, so a record type added to Submission stops this from compiling
  // until it gets a line of its own.
  return std::visit(
      Overloaded{
          [](const batcher::SubmitComponentRecord& r) {
            return util::Sprintf("component %s %s %s", r.checkID, r.instance.String(), r.component.ExternalID);
          },
          [](const batcher::SubmitRelationRecord& r) {
            return util::Sprintf("relation %s %s %s", r.checkID, r.instance.String(), r.relation.ExternalID);
          },
          [](const batcher::SubmitStartSnapshotRecord& r) {
            return util::Sprintf("start_snapshot %s %s", r.checkID, r.instance.String());
          },
          [](const batcher::SubmitStopSnapshotRecord& r) {
            return util::Sprintf("stop_snapshot %s %s", r.checkID, r.instance.String());
          },
          [](const batcher::SubmitDeleteRecord& r) {
            return util::Sprintf("delete %s %s %s", r.checkID, r.instance.String(), r.deleteID);
          },
          [](const batcher::SubmitHealthCheckDataRecord& r) {
            return util::Sprintf("health %s %s %s", r.checkID, r.stream.String(), r.data.JSONString());
          },
          [](const batcher::SubmitHealthStartSnapshotRecord& r) {
            return util::Sprintf("health_start %s %s %d %d", r.checkID, r.stream.String(), r.intervalSeconds,
                                 r.expirySeconds);
          },
          [](const batcher::SubmitHealthStopSnapshotRecord& r) {
            return util::Sprintf("health_stop %s %s", r.checkID, r.stream.String());
          },
          [](const batcher::SubmitRawMetricsDataRecord& r) {
            // The host name comes last, so a metric without one leaves a trailing space, which the
            // expected text in the table below includes.
            return util::Sprintf("raw %s %s %v %s", r.checkID, r.rawMetric.Name, r.rawMetric.Value,
                                 r.rawMetric.HostName);
          },
          [](const batcher::SubmitCompleteRecord& r) { return "complete " + r.checkID; },
      },
      s);
}

// Prints as type_kubernetes_url_cluster-1 in the expected lines.
const topology::Instance kInstance{.Type = "kubernetes", .URL = "cluster-1"};
const healthdata::Stream kStream{.Urn = "urn:health:a", .SubStream = "s1"};

// The single field makes the expected JSON exact: {"checkStateId":"id1"}, with no key order to
// depend on.
healthdata::CheckData Data() {
  healthdata::CheckData d;
  d.Unstructured.PutNonEmpty("checkStateId", "id1");
  return d;
}

// GoogleTest builds a new fixture object for each test, so the recorder, batcher and state fakes
// start out empty every time; only the globals that point to them need restoring.
class NonTransactionalCheckHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::logtest::ResetForTest();
    logs_ = std::make_shared<log::logtest::Recorder>();
    // Debug level lets the recorder see lines of every level the tests look for, from Info up to
    // Error.
    log::SetupLogger(logs_, "debug");
    cfg_ = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
    config::InitConfig(*cfg_);
    // The previous global config is kept so that TearDown can put it back for tests that run later
    // in the same process.
    saved_ = config::ReplaceGlobal(cfg_);
    batcher::SetBatcherForTest(batcher_);
    state::SetCheckStateManagerForTest(states_);
    SetCheckManagerForTest(nullptr);
  }
  // The check manager goes first, while the fakes and the config that its handlers may look up are
  // still installed.
  void TearDown() override {
    SetCheckManagerForTest(nullptr);
    batcher::SetBatcherForTest(nullptr);
    state::SetCheckStateManagerForTest(nullptr);
    config::ReplaceGlobal(saved_);
    log::logtest::ResetForTest();
  }

  // Matches the level and the whole message, not a part of it. It searches everything recorded
  // since SetUp, so a line counts wherever it appears and however often.
  bool Logged(log::LogLevel level, const std::string& line) const {
    for (const auto& r : logs_->Records()) {
      if (r.level == level && r.message == line) return true;
    }
    return false;
  }

  // Builds the handler directly with empty configs, without a check manager. Tests that need
  // StartTransaction to replace the handler get theirs from the manager instead.
  std::shared_ptr<CheckHandler> Handler(const check::ID& id = "mysql:1a2b") {
    return MakeNonTransactionalCheckHandler(NewCheckIdentifier(id), {}, {});
  }

  std::shared_ptr<log::logtest::Recorder> logs_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<config::Config> saved_;
  std::shared_ptr<batcher::FakeBatcher> batcher_ = std::make_shared<batcher::FakeBatcher>();
  std::shared_ptr<state::FakeCheckStateAPI> states_ = std::make_shared<state::FakeCheckStateAPI>();
};

// Each case makes one call and compares the one record it should cause. The check ID is not an
// argument of these calls, so finding mysql:1a2b in the record shows that the handler added it.
TEST_F(NonTransactionalCheckHandlerTest, SubmissionsGoToTheTopologyBatcherStampedWithTheCheckID) {
  struct Case {
    std::string name;
    std::function<void(CheckHandler&)> submit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"component", [](CheckHandler& h) { h.SubmitComponent(kInstance, {.ExternalID = "urn:pod:a"}); },
       "component mysql:1a2b type_kubernetes_url_cluster-1 urn:pod:a"},
      {"relation", [](CheckHandler& h) { h.SubmitRelation(kInstance, {.ExternalID = "a->b"}); },
       "relation mysql:1a2b type_kubernetes_url_cluster-1 a->b"},
      {"start snapshot", [](CheckHandler& h) { h.SubmitStartSnapshot(kInstance); },
       "start_snapshot mysql:1a2b type_kubernetes_url_cluster-1"},
      {"stop snapshot", [](CheckHandler& h) { h.SubmitStopSnapshot(kInstance); },
       "stop_snapshot mysql:1a2b type_kubernetes_url_cluster-1"},
      {"delete", [](CheckHandler& h) { h.SubmitDelete(kInstance, "urn:pod:gone"); },
       "delete mysql:1a2b type_kubernetes_url_cluster-1 urn:pod:gone"},
      {"health data", [](CheckHandler& h) { h.SubmitHealthCheckData(kStream, Data()); },
       R"(health mysql:1a2b {"urn":"urn:health:a","sub_stream_id":"s1"} {"checkStateId":"id1"})"},
      {"health start snapshot", [](CheckHandler& h) { h.SubmitHealthStartSnapshot(kStream, 30, 120); },
       R"(health_start mysql:1a2b {"urn":"urn:health:a","sub_stream_id":"s1"} 30 120)"},
      {"health stop snapshot", [](CheckHandler& h) { h.SubmitHealthStopSnapshot(kStream); },
       R"(health_stop mysql:1a2b {"urn":"urn:health:a","sub_stream_id":"s1"})"},
      {"raw metric", [](CheckHandler& h) { h.SubmitRawMetricsData({.Name = "m", .Timestamp = 1, .Value = 2.5}); },
       "raw mysql:1a2b m 2.5 "},
      {"complete", [](CheckHandler& h) { h.SubmitComplete(); }, "complete mysql:1a2b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new batcher for each case keeps the count at one; with a shared one, the second case would
    // already see two submissions. It is installed before the handler is made and called.
    auto fake = std::make_shared<batcher::FakeBatcher>();
    batcher::SetBatcherForTest(fake);
    auto h = Handler();
    c.submit(*h);
    auto got = fake->Submissions();
    // Must be an ASSERT, because the next line indexes got[0], which would be out of range if
    // nothing arrived.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Line(got[0]), c.want);
  }
}

// Two completions give two records: the handler does not merge or suppress repeats, since each one
// marks the end of a separate run.
TEST_F(NonTransactionalCheckHandlerTest, EachSubmitCompleteReachesTheBatcherOnce) {
  auto h = Handler();
  h->SubmitComplete();
  h->SubmitComplete();
  auto got = batcher_->Submissions();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Line(got[0]), "complete mysql:1a2b");
  EXPECT_EQ(Line(got[1]), "complete mysql:1a2b");
}

TEST_F(NonTransactionalCheckHandlerTest, EventsGoToTheChecksSender) {
  // The aggregator and its senders are process-wide and outside the fixture's care, so this test
  // clears them both before it starts and when it is done.
  aggregator::ResetAggregatorForTest();
  aggregator::resetSendersForTest();
  auto h = Handler();

  // Without an aggregator there is no sender.
  h->SubmitEvent({.Title = "lost"});
  EXPECT_TRUE(Logged(log::LogLevel::Error, "Error submitting metric to the Sender: Aggregator was not initialized"));

  // The options carry plain pointers to the serializer and the config, so both have to live for as
  // long as the aggregator uses them.
  aggregator::testutil::RecordingSerializer serializer;
  aggregator::AggregatorOptions options;
  options.serializer = &serializer;
  options.hostname = "myhost";
  options.cfg = cfg_.get();
  aggregator::InitAggregatorWithOptions(options);
  auto sender = std::make_shared<check::FakeSender>();
  // SetSender returns an error value, so false means that the sender was registered for this check
  // ID.
  ASSERT_FALSE(aggregator::SetSender(sender, "mysql:1a2b"));
  // This is the same handler that failed above, made before the aggregator existed. Its success
  // shows that the sender is looked up for each event and not held from construction.
  h->SubmitEvent({.Title = "deploy", .SourceTypeName = "kubernetes"});
  auto events = sender->Events();
  // One event and not two: "lost" was dropped, not queued for a later sender.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Title, "deploy");
  aggregator::resetSendersForTest();
  aggregator::ResetAggregatorForTest();
}

// The storage is keyed by the part of the ID before the colon, so mysql:1a2b stores under "mysql",
// while the log line still shows the full ID. The state key has a colon too and is kept whole.
TEST_F(NonTransactionalCheckHandlerTest, StateGoesToTheStorageUnderTheCheckName) {
  auto h = Handler("mysql:1a2b");
  h->SetState("replication:last", "{\"pos\":12}");
  EXPECT_EQ(states_->Stored("mysql", "replication:last"), "{\"pos\":12}");
  EXPECT_EQ(h->GetState("replication:last"), "{\"pos\":12}");
  EXPECT_TRUE(Logged(log::LogLevel::Info,
                     "Retrieved state for check mysql:1a2b, state key: replication:last, value: {\"pos\":12}"));
}

TEST_F(NonTransactionalCheckHandlerTest, StorageFailuresAreLogged) {
  auto h = Handler("mysql:1a2b");
  // The injected error makes the write fail. SetState returns nothing to the check, so the log
  // line is the only trace of the failure here.
  states_->FailSetStateWith(util::Error("disk full"));
  h->SetState("k", "v");
  EXPECT_TRUE(Logged(log::LogLevel::Error,
                     "error occurred when setting state for check mysql:1a2b with value k->v, disk full"));
  EXPECT_EQ(states_->Stored("mysql", "k"), std::nullopt);

  states_->FailGetStateWith(util::Error("unreadable"));
  // A failed read gives the check an empty JSON object in place of an error. The usual Info line
  // still follows the Error line, with {} as its value.
  EXPECT_EQ(h->GetState("k"), "{}");
  EXPECT_TRUE(
      Logged(log::LogLevel::Error, "error occurred when reading state for check mysql:1a2b for key k: unreadable"));
  EXPECT_TRUE(Logged(log::LogLevel::Info, "Retrieved state for check mysql:1a2b, state key: k, value: {}"));
}

TEST_F(NonTransactionalCheckHandlerTest, TransactionRequestsWarnAndChangeNothing) {
  struct Case {
    std::function<void(CheckHandler&)> call;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {[](CheckHandler& h) { h.StopTransaction(); },
       "StopTransaction called on NonTransactionalCheckHandler. This should never happen."},
      {[](CheckHandler& h) { h.DiscardTransaction("why"); },
       "DiscardTransaction called on NonTransactionalCheckHandler. This should never happen."},
      {[](CheckHandler& h) { h.SetTransactionState("k", "v"); },
       "SetTransactionState called on NonTransactionalCheckHandler. This should never happen."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    auto h = Handler();
    // Counted after the handler is made, so lines logged during its construction do not affect the
    // comparison.
    const size_t before = logs_->Records().size();
    c.call(*h);
    auto records = logs_->Records();
    // Exactly one more line, which also rules out any extra message beside the warning.
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().level, log::LogLevel::Warn);
    EXPECT_EQ(records.back().message, c.warning);
  }
  // Checked once after the loop, this covers all three calls together: none of them reached the
  // batcher, and SetTransactionState stored nothing.
  EXPECT_TRUE(batcher_->Submissions().empty());
  EXPECT_EQ(states_->Stored("mysql", "k"), std::nullopt);
}

TEST_F(NonTransactionalCheckHandlerTest, StartTransactionMakesTheCheckTransactionalWhenEnabled) {
  // The setting is in place before InitCheckManager in both halves, so each manager is created
  // with the value under test.
  cfg_->Set("check_transactionality_enabled", false);
  InitCheckManager();
  auto manager = GetCheckManager();
  auto h = manager->GetCheckHandler("mysql:1a2b");
  // With transactions disabled the check gets an empty ID, and the manager keeps handing out the
  // very same handler object.
  EXPECT_EQ(h->StartTransaction(), "");
  EXPECT_EQ(manager->GetCheckHandler("mysql:1a2b"), h);
  EXPECT_EQ(manager->GetCheckHandler("mysql:1a2b")->Name(), "NonTransactionalCheckHandler");
  manager->Stop();

  cfg_->Set("check_transactionality_enabled", true);
  InitCheckManager();
  manager = GetCheckManager();
  // The factory hook belongs to the concrete class, so the manager has to be cast down from its
  // interface.
  auto* impl = dynamic_cast<CheckManagerImpl*>(manager.get());
  ASSERT_NE(impl, nullptr);
  auto tm = std::make_shared<transactional::transactionmanager::RecordingTransactionManager>();
  auto tb = std::make_shared<RecordingTransactionalBatcher>();
  // The lambda captures tm and tb by reference, so it must not be called once the test body has
  // returned. Through the options it gives the handler these fakes in place of the global manager
  // and batcher.
  impl->SetTransactionalFactoryForTest([&](std::shared_ptr<CheckIdentifier> id, integration::Data c,
                                           integration::Data i) -> std::shared_ptr<CheckHandler> {
    return std::make_shared<TransactionalCheckHandler>(std::move(id), std::move(c), std::move(i),
                                                       TransactionalOptions{.manager = tm, .batcher = tb});
  });
  h = manager->GetCheckHandler("mysql:1a2b");
  const std::string tx = h->StartTransaction();
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(tx.size(), 36u);
  EXPECT_TRUE(util::IsRandomUUID(tx));
  EXPECT_EQ(manager->GetCheckHandler("mysql:1a2b")->Name(), "TransactionalCheckHandler");
  // The new handler announces the transaction from its own thread, after StartTransaction has
  // returned the ID, so the test has to wait for the call to show up.
  ASSERT_TRUE(util::Eventually([&] { return tb->Count() == 1; }));
  // The batcher must see the same ID that the check was given, carried over from the old handler's
  // call to the new handler.
  EXPECT_EQ(tb->Calls(), std::vector<std::string>{"start mysql:1a2b " + tx});
  manager->Stop();
}

}  // namespace
}  // namespace non_transactional_test
}  // namespace kelvane::collector::check::handler
