/*
 * Drives a real batcher, its task included, against a recording transaction manager and a
 * recording forwarder, and compares the exact JSON bodies, the transaction-action maps and the
 * manager calls that come out. Submissions are queued by the test thread and applied by the
 * batcher's task, so a test that submits waits for the count of applied submissions, or for the
 * end of Stop, before it looks at results. That count covers a submission together with its flush,
 * which is what makes an expectation of no payload meaningful. The last test leaves the fixture
 * and works on the process-wide batcher instead.
 */
#include "pkg/collector/transactional/transactionbatcher/transactionbatcher.h"

#include <gtest/gtest.h>

#include <cmath>

#include "pkg/cascara/cascara.h"
#include "pkg/collector/transactional/transactionbatcher/transactionbatcher_impl.h"
#include "pkg/collector/transactional/transactionforwarder/transactionforwarder_testutil.h"
#include "pkg/collector/transactional/transactionmanager/transactionmanager_testutil.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/eventually.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/uuid.h"

namespace kelvane::collector::transactional::transactionbatcher {
namespace {

using transactionforwarder::RecordingForwarder;
using transactionforwarder::TransactionalPayload;
using transactionmanager::RecordingTransactionManager;

const topology::Instance kInstance{.Type = "k8s", .URL = "cluster-1"};
// The body of a flush that carries a completion and no data: empty collections are written rather
// than left out. Events are an object, not an array, because they are grouped under a key per
// source type.
const std::string kEmptyBody = R"({"internalHostname":"host-1","topologies":[],"health":[],"metrics":[],"events":{}})";

// Sets the external ID alone, which is why expected bodies show an empty type name and null for
// data and source properties.
topology::Component Comp(std::string id) { return topology::Component{.ExternalID = std::move(id)}; }

// Holds the recording doubles and the batcher under test. No batcher exists until a test calls
// Make, so a test can first change the configuration or the forwarder.
class BatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::logtest::ResetForTest();
    logs_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(logs_, "debug");
    cfg_ = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
    config::InitConfig(*cfg_);
  }
  void TearDown() override {
    // The batcher goes first, so that its task has ended before the logger is reset.
    batcher_.reset();
    log::logtest::ResetForTest();
  }

  // Replaces any batcher made before, and the applied count starts again from zero. The doubles
  // are taken from the members at this moment, so a new forwarder must be assigned before the
  // call. The capacity bounds both the elements per payload and the queue.
  transactionalBatcher& Make(int64_t capacity) {
    batcher_ = std::make_unique<transactionalBatcher>(Options{.hostname = "host-1",
                                                              .maxCapacity = capacity,
                                                              .manager = manager_,
                                                              .forwarder = forwarder_,
                                                              .cfg = cfg_.get()});
    return *batcher_;
  }
  // Waits until the task has applied `n` submissions.
  void WaitApplied(int64_t n) {
    // Refused submissions never reach the task and must not be counted in `n`. The assertion ends
    // this helper alone: after a timeout the test is marked failed but its body goes on.
    ASSERT_TRUE(util::Eventually([&] { return batcher_->AppliedForTest() >= n; })) << batcher_->AppliedForTest();
  }
  // Returns a copy, so it has to be called again to see later payloads, and a reference into the
  // result needs a named variable to keep it alive.
  std::vector<TransactionalPayload> Payloads() { return forwarder_->Payloads(); }

  std::shared_ptr<log::logtest::Recorder> logs_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<RecordingTransactionManager> manager_ = std::make_shared<RecordingTransactionManager>();
  std::shared_ptr<RecordingForwarder> forwarder_ = std::make_shared<RecordingForwarder>();
  // Declared last, hence destroyed first: it holds a raw pointer to the configuration owned by
  // `cfg_`.
  std::unique_ptr<transactionalBatcher> batcher_;
};

// With capacity 3 the start counts as one element and the components as the second and third, so
// the flush comes with "b", before any completion. The completion is the fourth submission and
// finds nothing held, yet still sends a payload.
TEST_F(BatcherTest, ACapacityFlushThenTheCompletionFlush) {
  auto& b = Make(3);
  b.StartTransaction("cpu", "tx1");
  b.SubmitComponent("cpu", "tx1", kInstance, Comp("a"));
  b.SubmitComponent("cpu", "tx1", kInstance, Comp("b"));
  WaitApplied(3);
  auto payloads = Payloads();
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].Path, "intake");
  EXPECT_EQ(payloads[0].Body,
            R"({"internalHostname":"host-1","topologies":[{"start_snapshot":false,"stop_snapshot":false,)"
            R"("instance":{"type":"k8s","url":"cluster-1"},"components":[)"
            R"({"externalId":"a","type":{"name":""},"data":null,"sourceProperties":null},)"
            R"({"externalId":"b","type":{"name":""},"data":null,"sourceProperties":null}],)"
            R"("relations":[],"delete_ids":[]}],"health":[],"metrics":[],"events":{}})");
  ASSERT_EQ(payloads[0].TransactionActionMap.size(), 1u);
  // A copy, because `payloads` is reassigned below while this action ID is still needed for
  // comparison.
  const PayloadTransaction first = payloads[0].TransactionActionMap.at("tx1");
  EXPECT_FALSE(first.CompletedTransaction);
  EXPECT_TRUE(util::IsRandomUUID(first.ActionID)) << first.ActionID;

  b.SubmitCompleteTransaction("cpu", "tx1");
  WaitApplied(4);
  payloads = Payloads();
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[1].Body, kEmptyBody);
  const PayloadTransaction second = payloads[1].TransactionActionMap.at("tx1");
  EXPECT_TRUE(second.CompletedTransaction);
  EXPECT_NE(second.ActionID, first.ActionID);  // one action per payload
  EXPECT_EQ(manager_->Calls(),
            (std::vector<std::string>{"commit tx1 " + first.ActionID, "commit tx1 " + second.ActionID}));
}

TEST_F(BatcherTest, EveryCommitOfAFlushComesBeforeItsPayloadIsQueued) {
  std::vector<size_t> commitsAtSubmit;
  // The callback captures locals by reference, so no flush may happen once the test body has
  // returned. None does: the batcher's end drops held data instead of sending it.
  forwarder_->SetOnSubmit([&](const TransactionalPayload&) { commitsAtSubmit.push_back(manager_->Calls().size()); });
  auto& b = Make(100);
  b.SubmitComponent("a", "txA", kInstance, Comp("1"));
  b.SubmitComponent("b", "txB", kInstance, Comp("2"));
  // Check "c" held nothing before; its completion creates its state and also takes along the
  // unfinished transactions of "a" and "b".
  b.SubmitCompleteTransaction("c", "txC");
  WaitApplied(3);
  ASSERT_EQ(Payloads().size(), 1u);
  // One element of value 3, not three elements: a single payload was submitted, and all three
  // commits had been recorded by then.
  EXPECT_EQ(commitsAtSubmit, std::vector<size_t>{3});
  const auto payloads = Payloads();
  const auto& map = payloads[0].TransactionActionMap;
  ASSERT_EQ(map.size(), 3u);
  EXPECT_FALSE(map.at("txA").CompletedTransaction);
  EXPECT_FALSE(map.at("txB").CompletedTransaction);
  EXPECT_TRUE(map.at("txC").CompletedTransaction);
}

// What a flush sends: nothing for states that hold only started
// transactions; a completion always travels, with empty collections.
TEST_F(BatcherTest, FlushesWithoutDataSendOnlyACompletion) {
  struct Case {
    const char* name;
    std::function<void(transactionalBatcher&)> steps;
    int64_t submissions;
    // Expected bodies in sending order. Their number is also the expected number of commits, since
    // each payload in this table carries one transaction.
    std::vector<std::string> bodies;
  };
  const std::vector<Case> cases = {
      {"a capacity flush of started transactions only",
       [](auto& b) {
         b.StartTransaction("a", "txA");
         b.StartTransaction("b", "txB");
       },
       2,
       {}},
      {"a transaction that submitted nothing completes",
       [](auto& b) { b.SubmitCompleteTransaction("a", "txA"); },
       1,
       {kEmptyBody}},
      {"a start snapshot alone does not flush",
       [](auto& b) {
         b.SubmitStartSnapshot("a", "txA", kInstance);
         b.SubmitHealthStartSnapshot("a", "txA", healthdata::Stream{.Urn = "u"}, 30, 0);
       },
       2,
       {}},
      {"the completion of another transaction than the held one sends nothing",
       [](auto& b) {
         b.SubmitComponent("a", "txA", kInstance, Comp("1"));
         b.SubmitCompleteTransaction("a", "txOther");
       },
       2,
       {}},
      {"cleared data is not sent",
       [](auto& b) {
         b.SubmitComponent("a", "txA", kInstance, Comp("1"));
         b.SubmitClearState("a");
         b.SubmitCompleteTransaction("a", "txA");
       },
       3,
       {kEmptyBody}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh forwarder per case keeps payloads of earlier cases out. It must be in place before
    // Make, which hands it to the new batcher.
    forwarder_ = std::make_shared<RecordingForwarder>();
    manager_->Clear();
    auto& b = Make(2);
    c.steps(b);
    // Without this wait, the cases that expect no body would pass before the task had done
    // anything.
    WaitApplied(c.submissions);
    std::vector<std::string> bodies;
    for (const auto& p : Payloads()) bodies.push_back(p.Body);
    EXPECT_EQ(bodies, c.bodies);
    EXPECT_EQ(manager_->Calls().size(), c.bodies.size());  // one commit per transaction sent
  }
}

// The first metric names no host and gets host-1, the second keeps its own. Tags appear in the
// body only for the metric that has some.
TEST_F(BatcherTest, RawMetricsWithoutHostGetTheBatchersHostname) {
  auto& b = Make(100);
  b.SubmitRawMetricsData("cpu", "tx1", telemetry::RawMetrics{.Name = "m1", .Timestamp = 1600000000, .Value = 1});
  b.SubmitRawMetricsData(
      "cpu", "tx1",
      telemetry::RawMetrics{.Name = "m2", .Timestamp = 17, .HostName = "other", .Value = 2.5, .Tags = {"t:1"}});
  b.SubmitCompleteTransaction("cpu", "tx1");
  WaitApplied(3);
  ASSERT_EQ(Payloads().size(), 1u);
  EXPECT_EQ(Payloads()[0].Body, R"({"internalHostname":"host-1","topologies":[],"health":[],"metrics":[)"
                                R"(["m1",1600000000,1,{"hostname":"host-1","type":"raw"}],)"
                                R"(["m2",17,2.5,{"hostname":"other","tags":["t:1"],"type":"raw"}]],"events":{}})");
}

// The start, data and stop of one stream merge into a single health entry. An event without source
// type goes under "api", which precedes "disk" in the body although e1 was submitted first.
TEST_F(BatcherTest, EventsAndHealthOfSeveralChecksInOnePayload) {
  auto& b = Make(100);
  const healthdata::Stream stream{.Urn = "urn:health:a", .SubStream = "s"};
  healthdata::CheckData datum;
  datum.CheckState = healthdata::CheckState{
      .CheckStateID = "id", .Health = "CLEAR", .TopologyElementIdentifier = "urn:c", .Name = "n"};
  b.SubmitHealthStartSnapshot("a", "txA", stream, 30, 60);
  b.SubmitHealthCheckData("a", "txA", stream, datum);
  b.SubmitHealthStopSnapshot("a", "txA", stream);
  b.SubmitEvent("a", "txA", metrics::Event{.Title = "e1", .Ts = 5, .SourceTypeName = "disk"});
  b.SubmitEvent("b", "txB", metrics::Event{.Title = "e2", .Ts = 6});
  b.SubmitCompleteTransaction("a", "txA");
  WaitApplied(6);
  ASSERT_EQ(Payloads().size(), 1u);
  EXPECT_EQ(Payloads()[0].Body,
            R"({"internalHostname":"host-1","topologies":[],)"
            R"("health":[{"start_snapshot":{"repeat_interval_s":30,"expiry_interval_s":60},"stop_snapshot":{},)"
            R"("stream":{"urn":"urn:health:a","sub_stream_id":"s"},"check_states":[)"
            R"({"checkStateId":"id","health":"CLEAR","topologyElementIdentifier":"urn:c","name":"n"}]}],)"
            R"("metrics":[],"events":{"api":[{"msg_title":"e2","msg_text":"","timestamp":6,"host":""}],)"
            R"("disk":[{"msg_title":"e1","msg_text":"","timestamp":5,"host":"","source_type_name":"disk"}]}})");
  const auto payloads = Payloads();
  const auto& map = payloads[0].TransactionActionMap;
  EXPECT_TRUE(map.at("txA").CompletedTransaction);
  EXPECT_FALSE(map.at("txB").CompletedTransaction);
}

// A value that cannot be encoded is refused when it is submitted, so it
// drops only itself: the rest of the flush is sent.
TEST_F(BatcherTest, UnencodableSubmissionsAreRefusedAndCounted) {
  auto& b = Make(100);
  // The NaN sits inside a list, and the health value below inside a map, so a check of top-level
  // values alone would miss them.
  topology::Component nanComponent = Comp("nan");
  (void)nanComponent.Data.PutNonEmpty("load", common::Value(common::ValueList{1.0, std::nan("")}));
  topology::Relation infRelation{.ExternalID = "inf"};
  (void)infRelation.Data.PutNonEmpty("w", HUGE_VAL);
  healthdata::CheckData nanHealth;
  (void)nanHealth.Unstructured.PutNonEmpty("v", common::Value(common::ValueMap{{"x", -HUGE_VAL}}));
  metrics::Event badEvent{.Title = "bad"};
  badEvent.EventContext = std::make_shared<metrics::EventContext>();
  // Event data values must each be a JSON text, and this bare phrase is not one.
  badEvent.EventContext->Data["k"] = "not json";

  b.SubmitRawMetricsData("cpu", "tx1", telemetry::RawMetrics{.Name = "nan", .Value = std::nan("")});
  b.SubmitRawMetricsData("cpu", "tx1", telemetry::RawMetrics{.Name = "inf", .Value = HUGE_VAL});
  b.SubmitRawMetricsData("cpu", "tx1", telemetry::RawMetrics{.Name = "-inf", .Value = -HUGE_VAL});
  b.SubmitComponent("cpu", "tx1", kInstance, nanComponent);
  b.SubmitRelation("cpu", "tx1", kInstance, infRelation);
  b.SubmitHealthCheckData("cpu", "tx1", healthdata::Stream{.Urn = "u"}, nanHealth);
  b.SubmitEvent("cpu", "tx1", badEvent);
  // Read without waiting: refusal happens on the submitting thread, before the call returns. The
  // seven are three metrics, a component, a relation, a health datum and an event.
  EXPECT_EQ(b.RefusedSubmissions(), 7);

  b.SubmitRawMetricsData("cpu", "tx1", telemetry::RawMetrics{.Name = "ok", .Timestamp = 3, .Value = 1});
  b.SubmitRawMetricsData("other", "tx2", telemetry::RawMetrics{.Name = "ok2", .Timestamp = 4, .Value = 2});
  b.SubmitCompleteTransaction("cpu", "tx1");
  // Ten submissions were made, but the seven refused ones were never queued, leaving two metrics
  // and the completion.
  WaitApplied(3);
  ASSERT_EQ(Payloads().size(), 1u);
  EXPECT_EQ(Payloads()[0].Body,
            R"({"internalHostname":"host-1","topologies":[],"health":[],"metrics":[)"
            R"(["ok",3,1,{"hostname":"host-1","type":"raw"}],["ok2",4,2,{"hostname":"host-1","type":"raw"}]],)"
            R"("events":{}})");
  auto calls = manager_->Calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.starts_with("discard"); }), 0);

  auto lines = logs_->Records();
  auto warned = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& r) { return r.level == log::LogLevel::Warn && r.message == text; });
  };
  EXPECT_TRUE(warned("Refusing raw metric nan of check cpu: its value NaN is not a finite number"));
  EXPECT_TRUE(warned("Refusing raw metric inf of check cpu: its value +Inf is not a finite number"));
  EXPECT_TRUE(warned("Refusing topology component nan of check cpu: its data holds a number that is not finite"));
  EXPECT_TRUE(warned("Refusing topology relation inf of check cpu: its data holds a number that is not finite"));
}

// One value that cannot be encoded fails the whole payload, so tx2 is discarded too although its
// own component is fine. Exactly two calls, both discards, show that encoding comes before any
// commit.
TEST_F(BatcherTest, AFlushThatCannotBeEncodedDiscardsItsTransactions) {
  auto& b = Make(100);
  // Past the submission checks, straight into the flush step.
  TransactionBatchBuilder builder(100);
  (void)builder.AddRawMetricsData("cpu", "tx1", telemetry::RawMetrics{.Name = "nan", .Value = std::nan("")});
  (void)builder.AddComponent("other", "tx2", kInstance, Comp("a"));
  auto flushed = builder.Flush();
  // Runs on the test thread, so its effects can be read at once without WaitApplied.
  b.SubmitState(std::move(*flushed));
  EXPECT_TRUE(Payloads().empty());
  auto calls = manager_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].starts_with("discard tx1: Marshall error in payload: {host-1 ")) << calls[0];
  EXPECT_TRUE(calls[1].starts_with("discard tx2: Marshall error in payload: ")) << calls[1];
}

TEST_F(BatcherTest, StopDropsWhatIsHeldAndLaterSubmissionsReturnAtOnce) {
  auto& b = Make(100);
  b.SubmitComponent("cpu", "tx1", kInstance, Comp("a"));
  b.Stop();
  // No wait is needed here, because Stop returns only when the task has ended.
  EXPECT_EQ(b.AppliedForTest(), 1);  // queued before the stop: applied
  b.SubmitCompleteTransaction("cpu", "tx1");
  b.StartTransaction("cpu", "tx2");
  EXPECT_EQ(b.AppliedForTest(), 1);
  EXPECT_TRUE(Payloads().empty());
  EXPECT_TRUE(manager_->Calls().empty());
  // A repeated Stop must return rather than wait for a task that is gone.
  b.Stop();
}

TEST_F(BatcherTest, LogPayloadsListsWhatIsFlushed) {
  cfg_->Set("log_payloads", true);
  auto& b = Make(100);
  b.SubmitRawMetricsData("cpu", "tx1", telemetry::RawMetrics{.Name = "m", .Timestamp = 3, .Value = 1});
  b.SubmitCompleteTransaction("cpu", "tx1");
  WaitApplied(2);
  auto lines = logs_->Messages();
  auto at = std::find(lines.begin(), lines.end(), "Flushing the following raw metric data:");
  ASSERT_NE(at, lines.end());
  ASSERT_NE(at + 1, lines.end());
  // The logged form differs from the JSON body: it shows the filled-in host name, but also the
  // empty tags that the body leaves out.
  EXPECT_EQ(*(at + 1), "[m 3 1 map[hostname:host-1 tags:[] type:raw]]");
}

// Without the fixture's doubles, this test submits nothing and checks only which instance is
// installed.
TEST(BatcherInit, RunsOnceUntilStopReArmsIt) {
  auto first = InitTransactionalBatcher("h", "agent", 10);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(InitTransactionalBatcher("other", "agent", 5), first);
  EXPECT_EQ(GetTransactionalBatcher(), first);
  EXPECT_EQ(dynamic_cast<transactionalBatcher&>(*first).Hostname(), "h");
  first->Stop();
  auto second = InitTransactionalBatcher("h2", "agent", 10);
  // `first` still owns the stopped batcher, so its address cannot be reused and the comparison is
  // reliable.
  EXPECT_NE(second, first);
  EXPECT_EQ(GetTransactionalBatcher(), second);
  // Re-arms Init, so that a later use in the same process does not get this batcher back.
  second->Stop();
}

}  // namespace
}  // namespace kelvane::collector::transactional::transactionbatcher
