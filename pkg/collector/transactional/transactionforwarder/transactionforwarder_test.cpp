#include "pkg/collector/transactional/transactionforwarder/transactionforwarder.h"

#include <gtest/gtest.h>

#include <sstream>

#include "pkg/cascara/cascara.h"
#include "pkg/collector/transactional/transactionforwarder/transactionforwarder_impl.h"
#include "pkg/collector/transactional/transactionmanager/transactionmanager.h"
#include "pkg/collector/transactional/transactionmanager/transactionmanager_testutil.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/diagnose/color.h"
#include "pkg/forwarder/transaction/test_receiver_testutil.h"
#include "pkg/util/eventually.h"
#include "pkg/util/log/logtest.h"
#include "pkg/version/version.h"

namespace kelvane::collector::transactional::transactionforwarder {
namespace {

using transactionmanager::RecordingTransactionManager;
using namespace std::chrono_literals;

// Not hexadecimal: only the client's own masking can hide it in texts.
const std::string kKey = "secret-api-key-XYZ12";
const std::string kMasked = std::string(kKey.size() - 5, '*') + "XYZ12";

// Two transactions, the second one completed by the payload.
const TransactionActionMap kActions = {{"tx1", {"a1", false}}, {"tx2", {"a2", true}}};

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::logtest::ResetForTest();
    logs_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(logs_, "debug");
    cfg_ = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
    config::InitConfig(*cfg_);
    cfg_->Set("kel_url", rx_.URL());
    cfg_->Set("api_key", kKey);
  }
  void TearDown() override {
    fwd_.reset();
    log::logtest::ResetForTest();
  }

  Forwarder& Make() {
    httpclient::RetryPolicy policy;
    policy.sleep = [this](util::Duration d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    };
    policy.logLine = [](const std::string&) {};
    auto client = httpclient::makeRetryableHTTPClientWith(*cfg_, "kel_url", std::move(policy));
    fwd_ = std::make_unique<Forwarder>(Options{.client = client, .manager = manager_, .cfg = cfg_.get()});
    return *fwd_;
  }

  // Submits and waits until the task is done with the payload.
  void SubmitAndWait(Forwarder& fwd, TransactionalPayload p) {
    const int64_t before = fwd.PayloadsDoneForTest();
    fwd.SubmitTransactionalIntake(std::move(p));
    ASSERT_TRUE(util::Eventually([&] { return fwd.PayloadsDoneForTest() == before + 1; }, 30s));
  }

  // Whether `line` was logged, among the lines after the first `from`.
  bool Logged(const std::string& line, size_t from = 0) const {
    auto all = logs_->Messages();
    return std::find(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end(), line) !=
           all.end();
  }

  testutil::Receiver rx_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<log::logtest::Recorder> logs_;
  std::shared_ptr<RecordingTransactionManager> manager_ = std::make_shared<RecordingTransactionManager>();
  std::mutex mu_;
  std::vector<util::Duration> waits_;
  std::unique_ptr<Forwarder> fwd_;
};

// Only a 2xx answer delivers: every other final status, and a failure that
// persists through the client's retries, rejects every action.
TEST_F(ForwarderTest, TheAnswerDecidesBetweenAcknowledgingAndRejecting) {
  const std::string url = rx_.URL() + "/intake?api_key=" + kMasked;
  const std::string giveUp500 =
      "POST " + url + " giving up after 5 attempt(s): unexpected HTTP status 500 Internal Server Error";
  struct Case {
    int status;
    std::vector<std::string> calls;
    size_t attempts;
  };
  const std::vector<Case> cases = {
      {202, {"ack tx1 a1", "ack tx2 a2", "complete tx2"}, 1},
      {200, {"ack tx1 a1", "ack tx2 a2", "complete tx2"}, 1},
      {403,
       {"reject tx1 a1: unexpected HTTP status 403 Forbidden", "reject tx2 a2: unexpected HTTP status 403 Forbidden"},
       1},
      {404,
       {"reject tx1 a1: unexpected HTTP status 404 Not Found", "reject tx2 a2: unexpected HTTP status 404 Not Found"},
       1},
      {501,
       {"reject tx1 a1: unexpected HTTP status 501 Not Implemented",
        "reject tx2 a2: unexpected HTTP status 501 Not Implemented"},
       1},
      {500, {"reject tx1 a1: " + giveUp500, "reject tx2 a2: " + giveUp500}, 5},
  };
  auto& fwd = Make();
  const std::string body = R"({"internalHostname":"host-1","topologies":[],"health":[],"metrics":[],"events":{}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    rx_.Reset();
    manager_->Clear();
    const size_t logged = logs_->Messages().size();
    rx_.SetScript(util::Sprintf(R"([{"path": "/intake", "status": %d}])", c.status));
    SubmitAndWait(fwd, {body, "intake", kActions});
    EXPECT_EQ(manager_->Calls(), c.calls);
    EXPECT_EQ(rx_.Requests("/intake").size(), c.attempts);
    const bool delivered = c.status / 100 == 2;
    EXPECT_EQ(Logged(util::Sprintf("Sent transactional payload, size: %d bytes.", body.size()), logged), delivered);
    if (!delivered) {
      EXPECT_TRUE(
          Logged("Sending transactional payload failed, content: " + body + ". " + c.calls[0].substr(15), logged));
    }
  }
}

TEST_F(ForwarderTest, PostsTheBodyGzippedWithTheKeyAndIdentityHeaders) {
  rx_.SetScript(R"([{"path": "/intake", "status": 202}])");
  auto& fwd = Make();
  // Compressible, so the size on the wire differs from the logged one.
  std::string body = R"({"internalHostname":"host-1","topologies":[],"health":[],"metrics":[)";
  for (int i = 0; i < 200; i++) body += (i ? "," : "") + std::string(R"(["m",1600000000,1,{"type":"raw"}])");
  body += R"(],"events":{}})";
  SubmitAndWait(fwd, {body, "intake", {{"tx1", {"a1", true}}}});

  auto reqs = rx_.Requests("/intake");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q["method"], "POST");
  EXPECT_EQ(q["path"], "/intake");
  EXPECT_EQ(q["raw_query"], "api_key=" + kKey);
  EXPECT_EQ(testutil::Receiver::Body(q), body);
  EXPECT_LT(q["body_size"].get<size_t>(), body.size());
  EXPECT_EQ(testutil::Receiver::HeaderValues(q, "Content-Encoding"), std::vector<std::string>{"gzip"});
  EXPECT_EQ(testutil::Receiver::HeaderValues(q, "kel-api-key"), std::vector<std::string>{kKey});
  EXPECT_EQ(testutil::Receiver::HeaderValues(q, "kel-hostname"), std::vector<std::string>{rx_.URL()});
  EXPECT_EQ(testutil::Receiver::HeaderValues(q, "kel-agent-version"),
            std::vector<std::string>{version::StampedVersionOrDefault(version::BuildVersion)});
  EXPECT_TRUE(Logged(util::Sprintf("Sent transactional payload, size: %d bytes.", body.size())));
  EXPECT_EQ(manager_->Calls(), (std::vector<std::string>{"ack tx1 a1", "complete tx1"}));
}

TEST_F(ForwarderTest, LogsShowTheBodyWithTheAPIKeyMaskedButSendItUnchanged) {
  rx_.SetScript(R"([{"path": "/intake", "status": 202}])");
  cfg_->Set("log_payloads", true);
  auto& fwd = Make();
  const std::string key32 = "0123456789abcdefghijklmnopqrstuv";
  const std::string body = R"({"apiKey":")" + key32 + R"(","internalHostname":"h"})";
  SubmitAndWait(fwd, {body, "intake", {{"tx1", {"a1", false}}}});
  const std::string masked = R"({"apiKey":")" + std::string(25, '*') + R"(rstuv","internalHostname":"h"})";
  EXPECT_TRUE(
      Logged("Attempting to send transactional payload,\ntransactions: map[tx1:{a1 false}],content: " + masked));
  EXPECT_TRUE(Logged("Sent transactional payload, response status: 202 Accepted (202)."));
  EXPECT_TRUE(Logged("Sent transactional payload, content: " + masked));
  auto reqs = rx_.Requests("/intake");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(testutil::Receiver::Body(reqs[0]), body);
}

TEST_F(ForwarderTest, StopEndsTheTaskAndLaterPayloadsAreDropped) {
  auto& fwd = Make();
  fwd.Stop();
  EXPECT_TRUE(Logged("Shutting down forwarder {}"));
  fwd.SubmitTransactionalIntake({"{}", "intake", kActions});  // returns at once
  EXPECT_EQ(fwd.PayloadsDoneForTest(), 0);
  EXPECT_TRUE(rx_.Requests("/intake").empty());
  EXPECT_TRUE(manager_->Calls().empty());
}

TEST(ScrubAPIKey, MasksRunsOfAtLeastSixWordCharacters) {
  const std::string stars(25, '*');
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"apiKey":"abcdef123456"})", R"({"apiKey":")" + stars + R"(23456"})"},
      {R"({"apiKey":"abcdef"})", R"({"apiKey":")" + stars + R"(bcdef"})"},
      {R"({"apiKey":"abcde"})", R"({"apiKey":"abcde"})"},
      {R"({"apiKey":abcdefgh})", R"({"apiKey":")" + stars + R"(defgh})"},
      {R"({"apiKey":"""key_12345"})", R"({"apiKey":")" + stars + R"(12345"})"},
      {R"({"apiKey": "abcdefgh"})", R"({"apiKey": "abcdefgh"})"},  // a space: not the pattern
      {R"({"apiKey":"abc-defghijk"})", R"({"apiKey":"abc-defghijk"})"},
      {R"([{"apiKey":"aaaaaaa1"},{"apiKey":"bbbbbbb2"}])",
       R"([{"apiKey":")" + stars + R"(aaaa1"},{"apiKey":")" + stars + R"(bbbb2"}])"},
      {R"({"apikey":"abcdefgh"})", R"({"apikey":"abcdefgh"})"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ScrubAPIKey(c.in), c.want) << c.in;
}

TEST(PrintingForwarder, AcknowledgesAndCompletesThenPrintsThePayload) {
  diagnose::SetColorEnabled(false);
  auto manager = std::make_shared<RecordingTransactionManager>();
  std::ostringstream out;
  PrintingTransactionalForwarder printer(manager, out);
  printer.SubmitTransactionalIntake(
      {R"({"internalHostname":"h","topologies":[],"health":[],"metrics":[["m",1,0.5,{"type":"raw"}]],"events":{}})",
       "intake", kActions});
  EXPECT_EQ(manager->Calls(), (std::vector<std::string>{"ack tx1 a1", "ack tx2 a2", "complete tx2"}));
  EXPECT_EQ(out.str(),
            "=== Topology ===\n"
            "{\n"
            "  \"internalHostname\": \"h\",\n"
            "  \"topologies\": [],\n"
            "  \"health\": [],\n"
            "  \"metrics\": [\n"
            "    [\n"
            "      \"m\",\n"
            "      1,\n"
            "      0.5,\n"
            "      {\n"
            "        \"type\": \"raw\"\n"
            "      }\n"
            "    ]\n"
            "  ],\n"
            "  \"events\": {}\n"
            "}\n");
  printer.Stop();
  EXPECT_TRUE(printer.PayloadChan.Closed());
}

TEST(PrintingForwarder, ABodyThatDoesNotDecodePrintsTheEmptyPayload) {
  struct Case {
    const char* body;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"not json", R"({"internalHostname":"","topologies":[],"health":[],"metrics":[],"events":{}})"},
      {R"({"internalHostname":"h","extra":1})",
       R"({"internalHostname":"h","topologies":[],"health":[],"metrics":[],"events":{}})"},
      {R"({"topologies":null,"events":[]})",
       R"({"internalHostname":"","topologies":null,"health":[],"metrics":[],"events":{}})"},
  };
  for (const Case& c : cases) {
    std::string got = IndentIntakePayload(c.body);
    std::erase_if(got, [](char ch) { return ch == ' ' || ch == '\n'; });
    EXPECT_EQ(got, c.want) << c.body;
  }
}

TEST(ForwarderInit, RunsOnceAndStopReArmsIt) {
  ResetTransactionalForwarderForTest();
  auto first = InitTransactionalForwarder();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(InitTransactionalForwarder(), first);
  EXPECT_EQ(NewPrintingTransactionalForwarder(), first);  // too late: the sending one stays
  EXPECT_EQ(GetTransactionalForwarder(), first);
  first->Stop();
  auto printer = NewPrintingTransactionalForwarder();
  ASSERT_NE(printer, first);
  EXPECT_NE(dynamic_cast<PrintingTransactionalForwarder*>(printer.get()), nullptr);
  EXPECT_EQ(GetTransactionalForwarder(), printer);
  EXPECT_EQ(InitTransactionalForwarder(), printer);
  ResetTransactionalForwarderForTest();
  EXPECT_EQ(GetTransactionalForwarder(), nullptr);
}

}  // namespace
}  // namespace kelvane::collector::transactional::transactionforwarder
