#include "pkg/forwarder/default_forwarder_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "pkg/config/keys.h"
#include "pkg/expvar/expvar.h"
#include "pkg/forwarder/forwarder_expvars.h"
#include "pkg/forwarder/transaction/test_receiver_testutil.h"
#include "pkg/util/eventually.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::forwarder {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::Receiver;

class DefaultForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::logtest::ResetForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec_, "debug");
  }
  void TearDown() override {
    // Settings changed by a test go back to their defaults.
    auto& cfg = config::Global();
    cfg.Set("allow_arbitrary_tags", false);
    cfg.Set("forwarder_stop_timeout", 2);
    cfg.Set("forwarder_apikey_validation_interval", 60);
    cfg.Set("forwarder_storage_path", "");
    cfg.Set("forwarder_storage_max_size_in_bytes", 0);
    cfg.Set("forwarder_storage_max_disk_ratio", 0.8);
    log::logtest::ResetForTest();
  }

  bool Logged(const std::string& needle) const {
    for (const auto& m : rec_->Messages()) {
      if (m.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  static Options Opts(const config::EndpointMap& keys) {
    Options o = NewOptions(keys);
    o.DisableAPIKeyChecking = true;
    return o;
  }

  std::shared_ptr<log::logtest::Recorder> rec_;
};

TEST_F(DefaultForwarderTest, OneTransactionPerPayloadDomainAndKey) {
  Receiver a, b;
  config::EndpointMap keys{{a.URL(), {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa2"}},
                           {b.URL(), {"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb1"}}};
  DefaultForwarderImpl fwd(Opts(keys));
  ASSERT_FALSE(fwd.Start());
  ASSERT_FALSE(fwd.SubmitSeries({MakePayload("p1"), MakePayload("p2"), MakePayload("p3")}, {}));
  auto ra = a.WaitForRequests(6, "/api/v2/series");
  auto rb = b.WaitForRequests(3, "/api/v2/series");
  fwd.Stop();
  ASSERT_EQ(ra.size(), 6u);
  ASSERT_EQ(rb.size(), 3u);
  std::multiset<std::string> seenA, seenB;
  for (const auto& r : ra) {
    auto k = Receiver::HeaderValues(r, "kel-api-key");
    ASSERT_EQ(k.size(), 1u);
    seenA.insert(k[0] + "/" + Receiver::Body(r));
    EXPECT_EQ(Receiver::HeaderValues(r, "User-Agent").size(), 1u);
    EXPECT_THAT(Receiver::HeaderValues(r, "User-Agent")[0], ::testing::StartsWith("zephrel-agent/"));
    EXPECT_EQ(Receiver::HeaderValues(r, "ZR-Agent-Version").size(), 1u);
    EXPECT_TRUE(Receiver::HeaderValues(r, "Allow-Arbitrary-Tag-Value").empty());
  }
  for (const auto& r : rb) {
    auto k = Receiver::HeaderValues(r, "kel-api-key");
    ASSERT_EQ(k.size(), 1u);
    seenB.insert(k[0] + "/" + Receiver::Body(r));
  }
  EXPECT_EQ(seenA.size(), 6u);
  EXPECT_EQ(std::set<std::string>(seenA.begin(), seenA.end()).size(), 6u);
  EXPECT_EQ(std::set<std::string>(seenB.begin(), seenB.end()),
            (std::set<std::string>{"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb1/p1", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb1/p2",
                                   "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb1/p3"}));
}

TEST_F(DefaultForwarderTest, RoutesHeadersAndFlagsPerEndpoint) {
  config::Global().Set("allow_arbitrary_tags", true);
  DefaultForwarderImpl fwd(Opts({{"http://127.0.0.1:1", {"0123456789abcdef0123456789abcdef"}}}));
  struct Case {
    transaction::Endpoint ep;
    bool keyInQuery;
  };
  auto v1 = fwd.createHTTPTransactions(endpoints::kV1SeriesEndpoint, {MakePayload("x")}, true,
                                       {{"user-agent", "mine/1"}, {"User-Agent", "second"}, {"X-Extra", "e"}});
  ASSERT_EQ(v1.size(), 1u);
  EXPECT_EQ(v1[0]->Endpoint.Route, "/api/v1/series?api_key=0123456789abcdef0123456789abcdef");
  EXPECT_EQ(v1[0]->Endpoint.Name, "series_v1");
  EXPECT_EQ(transaction::GetHeader(v1[0]->Headers, "kel-api-key"), "0123456789abcdef0123456789abcdef");
  // The caller's first value replaces the forwarder's own.
  EXPECT_EQ(transaction::GetHeader(v1[0]->Headers, "User-Agent"), "mine/1");
  EXPECT_EQ(transaction::GetHeader(v1[0]->Headers, "X-Extra"), "e");
  EXPECT_EQ(transaction::GetHeader(v1[0]->Headers, "Allow-Arbitrary-Tag-Value"), "true");
  EXPECT_EQ(v1[0]->Priority, transaction::kTransactionPriorityNormal);
  EXPECT_TRUE(v1[0]->StorableOnDisk);
  // The target never shows the key.
  EXPECT_THAT(v1[0]->GetTarget(), ::testing::Not(HasSubstr("0123456789abcdef0123456789abcdef")));
}

TEST_F(DefaultForwarderTest, IntakeSubmissions) {
  Receiver rx;
  DefaultForwarderImpl fwd(Opts({{rx.URL(), {"0123456789abcdef0123456789abcdef"}}}));
  ASSERT_FALSE(fwd.Start());
  ASSERT_FALSE(fwd.SubmitHostMetadata({MakePayload("{\"host\":1}")}, {{"Content-Type", "text/plain"}}));
  auto reqs = rx.WaitForRequests(1, "/intake/");
  fwd.Stop();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["raw_query"], "api_key=0123456789abcdef0123456789abcdef");
  EXPECT_EQ(Receiver::HeaderValues(reqs[0], "Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(Receiver::HeaderValues(reqs[0], "kel-api-key"),
            std::vector<std::string>{"0123456789abcdef0123456789abcdef"});

  DefaultForwarderImpl f2(Opts({{rx.URL(), {"k"}}}));
  auto host = f2.createAdvancedHTTPTransactions(endpoints::kV1IntakeEndpoint, {MakePayload("h")}, true, {},
                                                transaction::kTransactionPriorityHigh, false);
  ASSERT_EQ(host.size(), 1u);
  EXPECT_EQ(host[0]->Priority, transaction::kTransactionPriorityHigh);
  EXPECT_FALSE(host[0]->StorableOnDisk);
}

TEST_F(DefaultForwarderTest, StartStopAndStoppedSubmissions) {
  DefaultForwarderImpl fwd(Opts({{"http://127.0.0.1:1", {"k"}}, {"http://127.0.0.1:2", {}}}));
  EXPECT_TRUE(Logged("No API keys for domain 'http://127.0.0.1:2', dropping domain "));
  EXPECT_EQ(fwd.DomainForwardersForTest().size(), 1u);
  EXPECT_EQ(fwd.SubmitSeries({MakePayload("x")}, {}).message(), "the forwarder is not started");
  ASSERT_FALSE(fwd.Start());
  EXPECT_EQ(fwd.StateForTest(), kStarted);
  EXPECT_TRUE(Logged("Forwarder started, sending to 1 endpoint(s) with 1 worker(s) each: \"http://127.0.0.1:1\" (1 "
                     "api key(s))"));
  EXPECT_EQ(fwd.Start().message(), "the forwarder is already started");
  fwd.Stop();
  EXPECT_EQ(fwd.StateForTest(), kStopped);
  EXPECT_TRUE(fwd.DomainForwardersForTest().empty());
  fwd.Stop();
  EXPECT_TRUE(Logged("the forwarder is already stopped"));
  EXPECT_EQ(fwd.SubmitSeries({MakePayload("x")}, {}).message(), "the forwarder is not started");
}

TEST_F(DefaultForwarderTest, ProcessLikeSubmissionsDeliverResponses) {
  Receiver rx;
  rx.SetScript(R"([{"path": "/api/v1/collector", "status": 500, "body": "nope"}])");
  DefaultForwarderImpl fwd(Opts({{rx.URL(), {"k"}}}));
  ASSERT_FALSE(fwd.Start());

  auto submitted = fwd.SubmitContainerChecks({MakePayload("1"), MakePayload("2"), MakePayload("3")}, {});
  ASSERT_TRUE(submitted.has_value()) << submitted.error().message();
  auto ok = *submitted;
  std::vector<Response> got;
  while (auto r = ok->RecvFor(20s)) got.push_back(*r);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) {
    EXPECT_EQ(r.StatusCode, 200);
    EXPECT_EQ(r.Domain, rx.URL());
    EXPECT_FALSE(r.Err);
  }
  EXPECT_TRUE(ok->Closed());
  for (const auto& r : rx.Requests("/api/v1/container")) {
    EXPECT_EQ(Receiver::HeaderValues(r, "X-ZR-Agent-Attempts"), std::vector<std::string>{"1"});
  }

  // Real-time process checks are not retried: the 500 comes back as a response.
  auto rtSubmitted = fwd.SubmitRTProcessChecks({MakePayload("rt")}, {});
  ASSERT_TRUE(rtSubmitted.has_value()) << rtSubmitted.error().message();
  auto rt = *rtSubmitted;
  auto r = rt->RecvFor(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 500);
  EXPECT_EQ(r->Body, "nope");
  EXPECT_THAT(r->Err.message(), HasSubstr("500 Internal Server Error"));
  EXPECT_FALSE(rt->RecvFor(20s));  // closed after the one response
  fwd.Stop();
}

TEST(CountAttemptsTest, AttemptHeader) {
  auto t = transaction::NewHTTPTransaction();
  countAttempts(*t);
  EXPECT_EQ(transaction::GetHeader(t->Headers, "X-ZR-Agent-Attempts"), "1");
  countAttempts(*t);
  EXPECT_EQ(transaction::GetHeader(t->Headers, "X-ZR-Agent-Attempts"), "2");
  for (const char* bad : {"abc", "3x", "99999999999999999999999"}) {
    transaction::SetHeader(t->Headers, "X-ZR-Agent-Attempts", bad);
    countAttempts(*t);
    EXPECT_EQ(transaction::GetHeader(t->Headers, "X-ZR-Agent-Attempts"), "1") << bad;
  }
}

TEST_F(DefaultForwarderTest, ProcessLikeSubmissionWithoutDomainTimesOut) {
  DefaultForwarderImpl fwd(Opts({}));
  fwd.SetResponseTimeoutForTest(50ms);
  ASSERT_FALSE(fwd.Start());
  auto submitted = fwd.SubmitOrchestratorChecks({MakePayload("o")}, {}, 1);
  ASSERT_TRUE(submitted.has_value()) << submitted.error().message();
  auto q = *submitted;
  EXPECT_FALSE(q->RecvFor(20s));
  EXPECT_TRUE(q->Closed());
  EXPECT_TRUE(Logged("timed out waiting for responses, received 0/0"));
  EXPECT_EQ(GetForwarderCounters().orchestratorNodes[1]->Value(), 1);
  DefaultForwarderImpl::bumpOrchestratorPayload(17);
  EXPECT_TRUE(Logged("Unknown NodeType 17, cannot bump expvar"));
  fwd.Stop();
}

TEST_F(DefaultForwarderTest, StopFlushesNewTransactionsOnlyWithATimeout) {
  // A stop with a time-out returns once the flush is done: a long one costs
  // nothing and holds on a busy machine.
  for (int timeout : {0, 20}) {
    SCOPED_TRACE(timeout);
    config::Global().Set("forwarder_stop_timeout", timeout);
    Receiver rx;
    rx.SetScript(R"([{"path": "/api/v1/metadata", "status": 200, "delay_ms": 60000}])");
    DefaultForwarderImpl fwd(Opts({{rx.URL(), {"k"}}}));
    ASSERT_FALSE(fwd.Start());
    ASSERT_FALSE(fwd.SubmitMetadata({MakePayload("hang")}, {}));
    ASSERT_EQ(rx.WaitForRequests(1, "/api/v1/metadata").size(), 1u);
    ASSERT_FALSE(fwd.SubmitSeries({MakePayload("a"), MakePayload("b")}, {}));
    fwd.Stop();
    EXPECT_EQ(rx.Requests("/api/v2/series").size(), timeout > 0 ? 2u : 0u);
  }
}

TEST_F(DefaultForwarderTest, OptionsFromSettings) {
  auto& cfg = config::Global();
  cfg.Set("forwarder_apikey_validation_interval", 0);
  cfg.Set("forwarder_retry_queue_max_size", 5);
  Options o = NewOptionsWithResolvers({});
  EXPECT_EQ(o.APIKeyValidationInterval, std::chrono::minutes(60));
  EXPECT_TRUE(Logged("'forwarder_apikey_validation_interval' set to invalid value (0), defaulting to 60 minute(s)"));
  EXPECT_EQ(o.RetryQueuePayloadsTotalMaxSize, 10485760);
  EXPECT_TRUE(Logged("'forwarder_retry_queue_max_size = 5' is used, but this setting is deprecated. "
                     "'forwarder_retry_queue_payloads_max_size = 10485760' (5 * 2MB) is used instead as the maximum "
                     "payload size is 2MB."));
  cfg.Set("forwarder_retry_queue_payloads_max_size", 1000);
  o = NewOptionsWithResolvers({});
  EXPECT_EQ(o.RetryQueuePayloadsTotalMaxSize, 1000);
  EXPECT_TRUE(Logged("'forwarder_retry_queue_max_size' is set, but as this setting is deprecated, "
                     "'forwarder_retry_queue_payloads_max_size' is used instead."));
}

TEST_F(DefaultForwarderTest, NoStorageFolderWhenStorageIsOff) {
  auto dir = std::filesystem::temp_directory_path() / ("kel-fwd-nostore-" + std::to_string(::getpid()));
  config::Global().Set("forwarder_storage_path", dir.string());
  config::Global().Set("forwarder_storage_max_size_in_bytes", 0);
  {
    Options o = Opts({{"http://127.0.0.1:1", {"k"}}});
    o.EnabledFeatures = SetFeature(o.EnabledFeatures, kCoreFeatures);
    DefaultForwarderImpl fwd(o);
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(Logged("Retry queue storage on disk is disabled"));

  config::Global().Set("forwarder_storage_max_size_in_bytes", 1 << 20);
  {
    DefaultForwarderImpl fwd(Opts({{"http://127.0.0.1:1", {"k"}}}));  // no core feature bit
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(Logged("Retry queue storage on disk is disabled because the feature is unavailable for this process."));
}

// With storage on disk and the receiver down, what was queued at stop is in
// retry files; a new forwarder sends it once the receiver is back.
TEST_F(DefaultForwarderTest, RetryFilesSurviveARestart) {
  auto dir = std::filesystem::temp_directory_path() / ("kel-fwd-store-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto& cfg = config::Global();
  cfg.Set("forwarder_storage_path", dir.string());
  cfg.Set("forwarder_storage_max_size_in_bytes", 10 << 20);
  // The files are written by the stop; it returns as soon as they are.
  cfg.Set("forwarder_stop_timeout", 20);
  // The test machine's disk may be fuller than the default ratio allows.
  cfg.Set("forwarder_storage_max_disk_ratio", 1.0);
  const int port = Receiver::FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  {
    Options o = Opts({{url, {"0123456789abcdef0123456789abcdef"}}});
    o.EnabledFeatures = SetFeature(o.EnabledFeatures, kCoreFeatures);
    DefaultForwarderImpl fwd(o);
    ASSERT_FALSE(fwd.Start());
    ASSERT_FALSE(fwd.SubmitSeries({MakePayload("stored-1"), MakePayload("stored-2")}, {}));
    auto df = fwd.DomainForwardersForTest().begin()->second;
    ASSERT_TRUE(util::Eventually([&] { return df->RetryQueue()->GetTransactionCount() == 2; }, 20s));
    fwd.Stop();
  }
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().extension() == ".retry") files++;
  }
  EXPECT_GE(files, 1u);

  // The receiver comes up on the same port; the new forwarder's first retry
  // pass reads the file back.
  Receiver rx(port);
  Options o = Opts({{url, {"0123456789abcdef0123456789abcdef"}}});
  o.EnabledFeatures = SetFeature(o.EnabledFeatures, kCoreFeatures);
  DefaultForwarderImpl fwd(o);
  ASSERT_FALSE(fwd.Start());
  auto reqs = rx.WaitForRequests(2, "/api/v2/series", 30s);
  fwd.Stop();
  ASSERT_EQ(reqs.size(), 2u);
  std::set<std::string> bodies;
  for (const auto& r : reqs) {
    bodies.insert(Receiver::Body(r));
    EXPECT_EQ(Receiver::HeaderValues(r, "kel-api-key"),
              std::vector<std::string>{"0123456789abcdef0123456789abcdef"});
  }
  EXPECT_EQ(bodies, (std::set<std::string>{"stored-1", "stored-2"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelvane::forwarder

#include "pkg/forwarder/noop_forwarder.h"

namespace kelvane::forwarder {
namespace {

TEST(NoopForwarder, AcceptsEverythingAndAnswersNothing) {
  NoopForwarder f;
  ASSERT_FALSE(f.Start());
  EXPECT_FALSE(f.SubmitSeries({}, {}));
  EXPECT_FALSE(f.SubmitEvents({}, {}));
  EXPECT_FALSE(f.SubmitServiceChecks({}, {}));
  EXPECT_FALSE(f.SubmitHostMetadata({}, {}));
  auto answers = f.SubmitOrchestratorChecks({}, {}, 0);
  ASSERT_TRUE(answers);
  EXPECT_FALSE((*answers)->Recv().has_value());  // closed: a reader never waits
  f.Stop();
}

}  // namespace
}  // namespace kelvane::forwarder
