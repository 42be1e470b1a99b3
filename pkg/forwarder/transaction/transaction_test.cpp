#include "pkg/forwarder/transaction/transaction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pkg/config/keys.h"
#include "pkg/expvar/expvar.h"
#include "pkg/forwarder/transaction/counters.h"
#include "pkg/forwarder/transaction/test_receiver_testutil.h"
#include "pkg/util/context.h"
#include "pkg/util/http/http.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::transaction {
namespace {

using ::testing::HasSubstr;

int64_t IntIn(expvar::Map& m, const std::string& key) {
  auto v = std::dynamic_pointer_cast<expvar::Int>(m.Get(key));
  return v ? v->Value() : 0;
}

struct Completion {
  int calls = 0;
  int status = -1;
  std::string body;
  util::Error err;
};

std::shared_ptr<HTTPTransaction> MakeTx(const std::string& domain, const std::string& route, const std::string& name,
                                        Completion* done) {
  auto t = NewHTTPTransaction();
  t->Domain = domain;
  t->Endpoint = {route, name};
  t->Payload = std::make_shared<const std::string>("payload-body");
  SetHeader(t->Headers, "kel-api-key", "abcdefabcdefabcdefabcdefabcdef12");
  if (done) {
    t->CompletionHandler = [done](HTTPTransaction&, int code, const std::string& body, const util::Error& err) {
      done->calls++;
      done->status = code;
      done->body = body;
      done->err = err;
    };
  }
  return t;
}

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::logtest::ResetForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec_, "trace");
  }
  void TearDown() override { log::logtest::ResetForTest(); }

  bool Logged(const std::string& needle) const {
    for (const auto& m : rec_->Messages()) {
      if (m.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<log::logtest::Recorder> rec_;
  http::Client client_{std::make_shared<http::Transport>(http::TransportSettings{}, nullptr),
                       std::chrono::seconds(10)};
};

TEST_F(TransactionTest, AnswerClassification) {
  testutil::Receiver rx;
  struct Case {
    int status;
    bool retried;       // Process returns an error
    bool dropped;       // counted in Dropped
    bool completed;     // completion handler called
    const char* log;    // expected error log line fragment, or ""
  };
  const Case cases[] = {
      {200, false, false, true, ""},
      {400, false, true, true, "Error code \"400 Bad Request\" received while sending transaction to"},
      {404, false, true, true, "Error code \"404 Not Found\" received while sending transaction to"},
      {413, false, true, true, "Error code \"413 Request Entity Too Large\" received"},
      {403, false, true, true, "API Key invalid, dropping transaction for"},
      {401, true, false, false, ""},
      {500, true, false, false, ""},
      {503, true, false, false, ""},
  };
  Counters& c = GetCounters();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.status);
    const std::string path = "/api/c" + std::to_string(tc.status);
    rx.SetScript(R"([{"path": ")" + path + R"(", "status": )" + std::to_string(tc.status) +
                 R"(, "body": "answer-body"}])");
    Completion done;
    auto t = MakeTx(rx.URL(), path, "ep_" + std::to_string(tc.status), &done);
    const int64_t dropped0 = c.Dropped->Value();
    const int64_t byEp0 = IntIn(*c.DroppedByEndpoint, t->Endpoint.Name);
    const int64_t httpErr0 = c.HTTPErrors->Value();
    const int64_t code0 = IntIn(*c.HTTPErrorsByCode, std::to_string(tc.status));
    const int64_t success0 = c.Success->Value();

    util::Error err = t->Process(util::Background(), client_);

    EXPECT_EQ(static_cast<bool>(err), tc.retried) << err.message();
    EXPECT_EQ(t->ErrorCount, tc.retried ? 1 : 0);
    EXPECT_EQ(c.Dropped->Value() - dropped0, tc.dropped ? 1 : 0);
    EXPECT_EQ(IntIn(*c.DroppedByEndpoint, t->Endpoint.Name) - byEp0, tc.dropped ? 1 : 0);
    EXPECT_EQ(c.HTTPErrors->Value() - httpErr0, tc.status >= 400 ? 1 : 0);
    EXPECT_EQ(IntIn(*c.HTTPErrorsByCode, std::to_string(tc.status)) - code0, tc.status >= 400 ? 1 : 0);
    EXPECT_EQ(c.Success->Value() - success0, tc.status < 400 ? 1 : 0);
    EXPECT_EQ(done.calls, tc.completed ? 1 : 0);
    if (tc.completed) {
      EXPECT_EQ(done.status, tc.status);
      EXPECT_EQ(done.body, "answer-body");
      EXPECT_FALSE(done.err);
    }
    if (tc.retried) {
      EXPECT_THAT(err.message(), HasSubstr("rescheduling it"));
      EXPECT_THAT(err.message(), HasSubstr(std::to_string(tc.status)));
    }
    if (*tc.log) {
      EXPECT_TRUE(Logged(tc.log)) << tc.log;
    }
  }
  // Every attempt carried the headers and the body.
  auto reqs = rx.Requests("/api/c");
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (const auto& r : reqs) {
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(testutil::Receiver::Body(r), "payload-body");
    EXPECT_EQ(testutil::Receiver::HeaderValues(r, "kel-api-key"),
              std::vector<std::string>{"abcdefabcdefabcdefabcdefabcdef12"});
  }
}

TEST_F(TransactionTest, NonRetryableFailureGoesToTheCompletionHandlerOnly) {
  testutil::Receiver rx;
  rx.SetScript(R"([{"status": 500}])");
  Completion done;
  auto t = MakeTx(rx.URL(), "/api/v1/collector", "rtprocess", &done);
  t->Retryable = false;
  EXPECT_FALSE(t->Process(util::Background(), client_));
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.status, 500);
  EXPECT_THAT(done.err.message(), HasSubstr("\"500 Internal Server Error\""));
}

TEST_F(TransactionTest, AttemptHandlerRunsBeforeEveryAttempt) {
  testutil::Receiver rx;
  auto t = MakeTx(rx.URL(), "/api/v2/series", "series_v2", nullptr);
  int attempts = 0;
  t->AttemptHandler = [&](HTTPTransaction& tx) { SetHeader(tx.Headers, "X-Try", std::to_string(++attempts)); };
  ASSERT_FALSE(t->Process(util::Background(), client_));
  ASSERT_FALSE(t->Process(util::Background(), client_));
  auto reqs = rx.WaitForRequests(2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(testutil::Receiver::HeaderValues(reqs[1], "X-Try"), std::vector<std::string>{"2"});
}

TEST_F(TransactionTest, TransportFailureIsRetriedWithAScrubbedError) {
  Counters& c = GetCounters();
  const int64_t errors0 = c.Errors->Value();
  const int64_t conn0 = c.ConnectionErrors->Value();
  const std::string key = "0123456789abcdef0123456789abcdef";
  auto t = MakeTx("http://127.0.0.1:" + std::to_string(testutil::Receiver::FreePort()),
                  "/api/v1/series?api_key=" + key, "series_v1", nullptr);
  util::Error err = t->Process(util::Background(), client_);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("error while sending transaction, rescheduling it: "));
  EXPECT_THAT(err.message(), ::testing::Not(HasSubstr(key)));
  EXPECT_EQ(t->ErrorCount, 1);
  EXPECT_EQ(c.Errors->Value() - errors0, 1);
  EXPECT_EQ(c.ConnectionErrors->Value() - conn0, 1);
  EXPECT_TRUE(Logged("Connection failure: "));
}

// An attempt cut by the stop is not a failure (no counter moves, the
// endpoint is not blamed) but it is not lost either: the error tells the
// worker to put the transaction back, and no completion is reported yet.
TEST_F(TransactionTest, CancelledAttemptIsKeptWithoutCountingAFailure) {
  testutil::Receiver rx;
  rx.SetScript(R"([{"status": 200, "delay_ms": 30000}])");
  Counters& c = GetCounters();
  const int64_t errors0 = c.Errors->Value();
  Completion done;
  auto t = MakeTx(rx.URL(), "/api/v2/series", "series_v2", &done);
  auto [ctx, cancel] = util::WithCancel(util::Background());
  std::thread canceller([&, cancel = cancel] {
    rx.WaitForRequests(1);
    cancel();
  });
  util::Error err = t->Process(ctx, client_);
  canceller.join();
  EXPECT_TRUE(err);
  EXPECT_EQ(t->ErrorCount, 0);
  EXPECT_EQ(c.Errors->Value() - errors0, 0);
  EXPECT_EQ(done.calls, 0);
}

TEST_F(TransactionTest, InvalidURLIsDropped) {
  Counters& c = GetCounters();
  const int64_t sent0 = c.SentRequestErrors->Value();
  auto t = MakeTx("http://[::1", "/api/v2/series", "series_v2", nullptr);
  EXPECT_FALSE(t->Process(util::Background(), client_));
  EXPECT_EQ(c.SentRequestErrors->Value() - sent0, 1);
  EXPECT_TRUE(Logged("Could not create request for transaction to invalid URL"));
}

TEST_F(TransactionTest, SuccessLoggingWithAnyFrequency) {
  testutil::Receiver rx;
  auto& cfg = config::Global();
  for (int freq : {0, -1, 3}) {
    SCOPED_TRACE(freq);
    cfg.Set("logging_frequency", freq);
    auto t = MakeTx(rx.URL(), "/api/v2/series", "series_v2", nullptr);
    for (int i = 0; i < 3; i++) EXPECT_FALSE(t->Process(util::Background(), client_));
  }
  cfg.Set("logging_frequency", 500);
  // -1 logs every success at info level.
  int infoLines = 0;
  for (const auto& r : rec_->Records()) {
    if (r.level == log::LogLevel::Info && r.message.starts_with("Successfully posted payload to")) infoLines++;
  }
  EXPECT_GE(infoLines, 3);
}

TEST(TransactionRecordTest, DefaultsTargetAndSize) {
  auto t = NewHTTPTransaction();
  EXPECT_TRUE(t->Retryable);
  EXPECT_TRUE(t->StorableOnDisk);
  EXPECT_EQ(t->ErrorCount, 0);
  EXPECT_EQ(t->GetPayloadSize(), 0);
  EXPECT_LE(util::Now() - t->GetCreatedAt(), std::chrono::seconds(60));
  t->Domain = "https://intake.example";
  t->Endpoint = {"/api/v1/series?api_key=0123456789abcdef0123456789abcdef", "series_v1"};
  EXPECT_THAT(t->GetTarget(), HasSubstr("https://intake.example/api/v1/series?api_key="));
  EXPECT_THAT(t->GetTarget(), ::testing::Not(HasSubstr("0123456789abcdef0123456789abcdef")));
  EXPECT_EQ(t->GetEndpointName(), "series_v1");
}

TEST(TransactionRecordTest, SerializeToRespectsStorableOnDisk) {
  struct Rec : TransactionsSerializer {
    int adds = 0;
    util::Error Add(const HTTPTransaction&) override {
      adds++;
      return {};
    }
  } ser;
  auto t = NewHTTPTransaction();
  EXPECT_FALSE(t->SerializeTo(ser));
  t->StorableOnDisk = false;
  EXPECT_FALSE(t->SerializeTo(ser));
  EXPECT_EQ(ser.adds, 1);
}

TEST(TransactionRecordTest, SortByCreatedTimeAndPriority) {
  const util::Time t0 = util::Now();
  auto mk = [&](Priority p, int secs, const char* name) {
    auto t = NewHTTPTransaction();
    t->Priority = p;
    t->CreatedAt = t0 + std::chrono::seconds(secs);
    t->Endpoint.Name = name;
    return std::static_pointer_cast<Transaction>(t);
  };
  std::vector<TransactionPtr> list = {mk(kTransactionPriorityNormal, 0, "normal old"),
                                      mk(kTransactionPriorityHigh, 0, "high old"),
                                      mk(kTransactionPriorityNormal, 10, "normal new"),
                                      mk(kTransactionPriorityHigh, 10, "high new")};
  auto names = [](const std::vector<TransactionPtr>& l) {
    std::vector<std::string> out;
    for (const auto& t : l) out.push_back(t->GetEndpointName());
    return out;
  };
  SortByCreatedTimeAndPriority(true).Sort(list);
  EXPECT_EQ(names(list), (std::vector<std::string>{"high new", "high old", "normal new", "normal old"}));
  SortByCreatedTimeAndPriority(false).Sort(list);
  EXPECT_EQ(names(list), (std::vector<std::string>{"normal old", "normal new", "high old", "high new"}));
}

TEST(TransactionRecordTest, HeadersAreCanonical) {
  HTTPHeader h;
  SetHeader(h, "kel-api-key", "k1");
  SetHeader(h, "KEL-API-KEY", "k2");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h.begin()->first, "Kel-Api-Key");
  EXPECT_EQ(GetHeader(h, "kel-api-key"), "k2");
  EXPECT_EQ(GetHeader(h, "missing"), "");
}

TEST(TransactionRecordTest, CountersArePublished) {
  ForwarderExpvars();
  auto fwd = std::dynamic_pointer_cast<expvar::Map>(expvar::Get("forwarder"));
  ASSERT_TRUE(fwd);
  auto tx = std::dynamic_pointer_cast<expvar::Map>(fwd->Get("Transactions"));
  ASSERT_TRUE(tx);
  for (const char* k : {"ConnectionEvents", "Dropped", "DroppedByEndpoint", "SuccessByEndpoint",
                        "SuccessBytesByEndpoint", "Success", "Errors", "ErrorsByType", "HTTPErrors",
                        "HTTPErrorsByCode"}) {
    EXPECT_TRUE(tx->Get(k)) << k;
  }
}

}  // namespace
}  // namespace kelvane::transaction
