// The transactional road without its check handler: the batcher, the
// transaction manager and the forwarder together, posting to the local
// test receiver, with a fake handler queue receiving the notices.
#include <gtest/gtest.h>

#include <cmath>

#include "pkg/cascara/cascara.h"
#include "pkg/collector/transactional/transactionbatcher/transactionbatcher_impl.h"
#include "pkg/collector/transactional/transactionforwarder/transactionforwarder_impl.h"
#include "pkg/collector/transactional/transactionmanager/transactionmanager_impl.h"
#include "pkg/collector/transactional/transactionmanager/transactionmanager_testutil.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/forwarder/transaction/test_receiver_testutil.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::collector::transactional::transactionbatcher {
namespace {

using transactionmanager::CompleteTransaction;
using transactionmanager::DiscardTransaction;
using transactionmanager::FakeNotifier;

// Connects a real batcher, manager and forwarder to a local receiver, all built anew for each
// test. Delivery runs on other threads, so the tests learn the outcome from the notice that
// reaches the fake handler.
class TransactionalRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    log::logtest::ResetForTest();
    logs_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(logs_, "info");
    cfg_ = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
    config::InitConfig(*cfg_);
    cfg_->Set("kel_url", rx_.URL());
    cfg_->Set("api_key", "road-test-key-12345");
    httpclient::RetryPolicy policy;
    // Retries run without waiting, so a payload that fails on each of its five attempts is given
    // up quickly.
    policy.sleep = [](util::Duration) {};
    policy.logLine = [](const std::string&) {};
    manager_ = std::make_shared<transactionmanager::transactionManager>(transactionmanager::Options{});
    forwarder_ = std::make_shared<transactionforwarder::Forwarder>(transactionforwarder::Options{
        .client = httpclient::makeRetryableHTTPClientWith(*cfg_, "kel_url", std::move(policy)),
        .manager = manager_,
        .cfg = cfg_.get()});
    // One Run adds three counted elements (the start, the component and the finite metric), far
    // below 100, so only the completion flushes and each run gives one payload.
    batcher_ = std::make_unique<transactionalBatcher>(Options{
        .hostname = "host-1", .maxCapacity = 100, .manager = manager_, .forwarder = forwarder_, .cfg = cfg_.get()});
  }
  // Producers stop before consumers: while the batcher works off its queue it still commits
  // actions with the manager and hands payloads to the forwarder.
  void TearDown() override {
    // The agent's stop order.
    batcher_->Stop();
    forwarder_->Stop();
    manager_->Stop();
    log::logtest::ResetForTest();
  }

  // One check run as a transactional handler drives it.
  void Run(const std::string& tx, const std::shared_ptr<FakeNotifier>& handler) {
    // The manager has to know the transaction before data is submitted, because the batcher
    // commits actions under this ID from its own thread.
    manager_->StartTransaction("cpu", tx, handler);
    batcher_->StartTransaction("cpu", tx);
    batcher_->SubmitComponent("cpu", tx, topology::Instance{.Type = "t", .URL = "u"},
                              topology::Component{.ExternalID = "c1"});
    // Refused on the calling thread, so it never enters the queue, and the transaction goes on
    // without it.
    batcher_->SubmitRawMetricsData("cpu", tx, telemetry::RawMetrics{.Name = "nan", .Value = std::nan("")});
    batcher_->SubmitRawMetricsData("cpu", tx, telemetry::RawMetrics{.Name = "ok", .Timestamp = 9, .Value = 1});
    // Set before the completion is submitted; after that the notice, which carries the state,
    // could come at any moment. For tx1 the value is "v-tx1".
    manager_->SetState(tx, "k", "v-" + tx);
    batcher_->SubmitCompleteTransaction("cpu", tx);
  }

  // Matches by prefix, because the rest of a message can hold a random action ID.
  bool Logged(const std::string& prefix) const {
    auto all = logs_->Messages();
    return std::any_of(all.begin(), all.end(), [&](const std::string& m) { return m.starts_with(prefix); });
  }

  // Members are destroyed in reverse order, so the receiver and the config outlive the forwarder
  // and the batcher, which were given the config as a raw pointer.
  testutil::Receiver rx_;
  std::shared_ptr<log::logtest::Recorder> logs_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<transactionmanager::transactionManager> manager_;
  std::shared_ptr<transactionforwarder::Forwarder> forwarder_;
  std::unique_ptr<transactionalBatcher> batcher_;
};

TEST_F(TransactionalRoad, AcceptedPayloadCompletesTheTransactionWithItsState) {
  rx_.SetScript(R"([{"path": "/intake", "status": 202}])");
  auto handler = std::make_shared<FakeNotifier>();
  Run("tx1", handler);
  // Waits up to 20 seconds for the notice, a limit that only a failing test should reach.
  auto notice = handler->Take(std::chrono::seconds(20));
  ASSERT_TRUE(notice.has_value());
  // Gives null if the notice is of another kind, so a discard fails the next assertion instead of
  // throwing.
  auto* done = std::get_if<CompleteTransaction>(&*notice);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->TransactionID, "tx1");
  EXPECT_EQ(done->State, (transactionmanager::TransactionState{"k", "v-tx1"}));

  auto reqs = rx_.Requests("/intake");
  // The whole run travels in a single request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["raw_query"], "api_key=road-test-key-12345");
  // The NaN dropped only itself.
  EXPECT_EQ(testutil::Receiver::Body(reqs[0]),
            R"({"internalHostname":"host-1","topologies":[{"start_snapshot":false,"stop_snapshot":false,)"
            R"("instance":{"type":"t","url":"u"},"components":[{"externalId":"c1","type":{"name":""},"data":null,)"
            R"("sourceProperties":null}],"relations":[],"delete_ids":[]}],"health":[],)"
            R"("metrics":[["ok",9,1,{"hostname":"host-1","type":"raw"}]],"events":{}})");
  // Only the NaN metric was refused.
  EXPECT_EQ(batcher_->RefusedSubmissions(), 1);
}

// The receiver answers 403 once and 202 from then on. If the 403 were retried, the second attempt
// would succeed and tx1 would complete, so the discard also shows that it is not.
TEST_F(TransactionalRoad, ForbiddenPayloadDiscardsTheTransactionAndTheNextOneCompletes) {
  rx_.SetScript(R"([{"path": "/intake", "responses": [{"status": 403, "times": 1}, {"status": 202}]}])");
  auto handler = std::make_shared<FakeNotifier>();
  Run("tx1", handler);
  auto notice = handler->Take(std::chrono::seconds(20));
  ASSERT_TRUE(notice.has_value());
  auto* discard = std::get_if<DiscardTransaction>(&*notice);
  ASSERT_NE(discard, nullptr);
  EXPECT_EQ(discard->TransactionID, "tx1");
  // The start and the end of the reason are checked separately, since the random action ID stands
  // between them.
  EXPECT_TRUE(discard->Reason.starts_with("rejected action ")) << discard->Reason;
  EXPECT_TRUE(discard->Reason.ends_with(" for transaction tx1: unexpected HTTP status 403 Forbidden"))
      << discard->Reason;
  EXPECT_TRUE(Logged("Rejecting action "));

  // The same check and handler go on: the first flush left no state for "cpu", so tx2 opens its
  // own.
  Run("tx2", handler);
  notice = handler->Take(std::chrono::seconds(20));
  ASSERT_TRUE(notice.has_value());
  auto* done = std::get_if<CompleteTransaction>(&*notice);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->TransactionID, "tx2");
}

// Each request is answered with 500, so the client uses up its attempts; the five in the reason
// must match the five requests received.
TEST_F(TransactionalRoad, ServerErrorsToTheEndDiscardTheTransaction) {
  rx_.SetScript(R"([{"path": "/intake", "status": 500}])");
  auto handler = std::make_shared<FakeNotifier>();
  Run("tx1", handler);
  auto notice = handler->Take(std::chrono::seconds(20));
  ASSERT_TRUE(notice.has_value());
  auto* discard = std::get_if<DiscardTransaction>(&*notice);
  ASSERT_NE(discard, nullptr);
  EXPECT_NE(discard->Reason.find("giving up after 5 attempt(s): unexpected HTTP status 500 Internal Server Error"),
            std::string::npos)
      << discard->Reason;
  // The request URL carries the API key in its query, and the reason is handed on to the check's
  // handler, so the key must not appear in it.
  EXPECT_EQ(discard->Reason.find("road-test-key-12345"), std::string::npos);
  EXPECT_EQ(rx_.Requests("/intake").size(), 5u);
}

}  // namespace
}  // namespace kelvane::collector::transactional::transactionbatcher
