// The transactional road: a check's transactional handler, the
// transactional batcher, the transactional forwarder, the transaction
// manager and the check state storage, created and stopped as `agent run`
// does, posting to the local test receiver.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/cascara/cascara.h"
#include "pkg/collector/check/handler/handler.h"
#include "pkg/collector/check/handler/handler_impl.h"
#include "pkg/collector/check/handler/transactional_check_handler_impl.h"
#include "pkg/collector/check/state/state.h"
#include "pkg/collector/check/state/state_impl.h"
#include "pkg/collector/transactional/transactionbatcher/transactionbatcher.h"
#include "pkg/collector/transactional/transactionforwarder/transactionforwarder.h"
#include "pkg/collector/transactional/transactionmanager/transactionmanager.h"
#include "pkg/config/config.h"
#include "pkg/config/derived.h"
#include "pkg/config/keys.h"
#include "pkg/forwarder/transaction/test_receiver_testutil.h"
#include "pkg/util/eventually.h"
#include "pkg/util/log/logtest.h"
#include "pkg/version/version.h"

namespace kelvane {
namespace transactional_road {
namespace {

namespace handler = collector::check::handler;
namespace state = collector::check::state;
namespace transactionbatcher = collector::transactional::transactionbatcher;
namespace transactionforwarder = collector::transactional::transactionforwarder;
namespace transactionmanager = collector::transactional::transactionmanager;
using namespace std::chrono_literals;

constexpr const char* kAPIKey = "road-api-key-0123456789";
const std::string kCheck = "road:1a2b";

class TransactionalRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::logtest::ResetForTest();
    logs_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(logs_, "info");
    root_ = std::filesystem::temp_directory_path() / ("kel-tx-road-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    cfg_ = config::NewConfig("kelvane", "KEL_TX_ROAD_TEST", cascara::Replacer{{".", "_"}});
    config::InitConfig(*cfg_);
    cfg_->Set("kel_url", rx_.URL());
    cfg_->Set("api_key", kAPIKey);
    cfg_->Set("check_state_root_path", root_.string());
    saved_ = config::ReplaceGlobal(cfg_);
    state::SetCheckStateManagerForTest(nullptr);
    handler::SetCheckManagerForTest(nullptr);
    Start();
  }
  void TearDown() override {
    Stop();
    state::SetCheckStateManagerForTest(nullptr);
    config::ReplaceGlobal(saved_);
    log::logtest::ResetForTest();
    std::filesystem::remove_all(root_);
  }

  // As the agent's start creates them, in its order.
  void Start() {
    state::InitCheckStateManager();
    transactionforwarder::InitTransactionalForwarder();
    transactionbatcher::InitTransactionalBatcher("road-host", "agent", config::GetMaxCapacity(*cfg_));
    handler::InitCheckManager();
    auto [bufferSize, timeout, eviction, tick] = config::GetTxManagerConfig(*cfg_);
    transactionmanager::InitTransactionManager(bufferSize, tick, timeout, eviction);
  }
  // As the agent's stop ends them, in its order.
  void Stop() {
    state::GetCheckStateManager()->Clear();
    handler::GetCheckManager()->Stop();
    transactionbatcher::GetTransactionalBatcher()->Stop();
    transactionforwarder::GetTransactionalForwarder()->Stop();
    transactionmanager::GetTransactionManager()->Stop();
  }

  // One check run: a transaction with one component and a state, and the
  // handler the check then has.
  std::shared_ptr<handler::CheckHandler> Run(const std::string& component, const std::string& value, std::string* tx) {
    auto h = handler::GetCheckManager()->GetCheckHandler(kCheck);
    *tx = h->StartTransaction();
    EXPECT_EQ(tx->size(), 36u);
    h = handler::GetCheckManager()->GetCheckHandler(kCheck);
    EXPECT_EQ(h->Name(), "TransactionalCheckHandler");
    h->SubmitComponent(topology::Instance{.Type = "t", .URL = "u"}, topology::Component{.ExternalID = component});
    h->SetTransactionState("k", value);
    h->StopTransaction();
    h->SubmitComplete();
    return h;
  }

  // The transaction has ended for the handler: completed, discarded or
  // evicted.
  bool Ended(const std::shared_ptr<handler::CheckHandler>& h) {
    auto* t = dynamic_cast<handler::TransactionalCheckHandler*>(h.get());
    return t != nullptr && util::Eventually([&] { return t->GetCurrentTransaction().empty(); }, 20s);
  }

  std::filesystem::path StateFile() const { return root_ / "road" / "k"; }
  std::string StateText() const {
    std::ifstream in(StateFile());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Logged(const std::string& prefix) const {
    auto all = logs_->Messages();
    return std::any_of(all.begin(), all.end(), [&](const std::string& m) { return m.starts_with(prefix); });
  }

  testutil::Receiver rx_;
  std::filesystem::path root_;
  std::shared_ptr<log::logtest::Recorder> logs_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<config::Config> saved_;
};

std::string Body(const std::string& component) {
  return R"({"internalHostname":"road-host","topologies":[{"start_snapshot":false,"stop_snapshot":false,)"
         R"("instance":{"type":"t","url":"u"},"components":[{"externalId":")" +
         component +
         R"(","type":{"name":""},"data":null,"sourceProperties":null}],"relations":[],"delete_ids":[]}],)"
         R"("health":[],"metrics":[],"events":{}})";
}

TEST_F(TransactionalRoadTest, AnAcceptedTransactionStoresItsState) {
  rx_.SetScript(R"([{"path": "/intake", "status": 202}])");
  std::string tx;
  auto h = Run("c1", "v1", &tx);
  auto reqs = rx_.WaitForRequests(1, "/intake");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q["method"], "POST");
  EXPECT_EQ(q["path"], "/intake");
  EXPECT_EQ(q["raw_query"], std::string("api_key=") + kAPIKey);
  EXPECT_EQ(testutil::Receiver::HeaderValues(q, "Content-Encoding"), std::vector<std::string>{"gzip"});
  EXPECT_EQ(testutil::Receiver::HeaderValues(q, "kel-api-key"), std::vector<std::string>{kAPIKey});
  EXPECT_EQ(testutil::Receiver::HeaderValues(q, "kel-hostname").size(), 1u);
  EXPECT_EQ(testutil::Receiver::HeaderValues(q, "kel-agent-version"),
            std::vector<std::string>{version::StampedVersionOrDefault(version::BuildVersion)});
  EXPECT_EQ(testutil::Receiver::Body(q), Body("c1"));

  ASSERT_TRUE(util::Eventually([&] { return StateText() == "v1"; }, 20s)) << StateText();
  EXPECT_TRUE(Ended(h));
  EXPECT_TRUE(Logged("Completing transaction: " + tx + " for check " + kCheck));
}

TEST_F(TransactionalRoadTest, AForbiddenTransactionStoresNothingAndTheNextOneCompletes) {
  rx_.SetScript(R"([{"path": "/intake", "responses": [{"status": 403, "times": 1}, {"status": 202}]}])");
  std::string tx1;
  auto h = Run("c1", "v1", &tx1);
  ASSERT_EQ(rx_.WaitForRequests(1, "/intake").size(), 1u);
  ASSERT_TRUE(Ended(h));
  EXPECT_TRUE(Logged("Rejecting action "));
  EXPECT_FALSE(std::filesystem::exists(StateFile()));

  std::string tx2;
  h = Run("c2", "v2", &tx2);
  EXPECT_NE(tx1, tx2);
  auto reqs = rx_.WaitForRequests(2, "/intake");
  ASSERT_EQ(reqs.size(), 2u);
  // The discarded transaction left nothing behind in the batcher.
  EXPECT_EQ(testutil::Receiver::Body(reqs[1]), Body("c2"));
  ASSERT_TRUE(util::Eventually([&] { return StateText() == "v2"; }, 20s)) << StateText();
  EXPECT_TRUE(Ended(h));
}

TEST_F(TransactionalRoadTest, ANaNDropsOnlyItself) {
  rx_.SetScript(R"([{"path": "/intake", "status": 202}])");
  auto h = handler::GetCheckManager()->GetCheckHandler(kCheck);
  ASSERT_FALSE(h->StartTransaction().empty());
  h = handler::GetCheckManager()->GetCheckHandler(kCheck);
  h->SubmitRawMetricsData(telemetry::RawMetrics{.Name = "road.nan", .Timestamp = 1700000000, .Value = std::nan("")});
  h->SubmitRawMetricsData(telemetry::RawMetrics{.Name = "road.ok", .Timestamp = 1700000000, .Value = 1.5});
  h->SetTransactionState("k", "v1");
  h->StopTransaction();
  auto reqs = rx_.WaitForRequests(1, "/intake");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(testutil::Receiver::Body(reqs[0]),
            R"({"internalHostname":"road-host","topologies":[],"health":[],)"
            R"("metrics":[["road.ok",1700000000,1.5,{"hostname":"road-host","type":"raw"}]],"events":{}})");
  ASSERT_TRUE(util::Eventually([&] { return StateText() == "v1"; }, 20s));
}

}  // namespace
}  // namespace transactional_road
}  // namespace kelvane
