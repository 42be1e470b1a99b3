#include "pkg/logs/client/http/destination.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "pkg/logs/client/http/intake_testutil.h"
#include "pkg/logs/metrics/metrics.h"
#include "pkg/util/eventually.h"

namespace kelvane::logs::client::http {
namespace {

config::Endpoint Local(int port, bool compress = true) {
  config::Endpoint e;
  e.APIKey = "key1";
  e.Host = "127.0.0.1";
  e.Port = port;
  e.UseCompression = compress;
  e.CompressionLevel = 6;
  e.BackoffFactor = 2;
  e.BackoffBase = 1;
  e.BackoffMax = 120;
  e.RecoveryInterval = 2;
  e.Version = 2;
  e.TrackType = "logs";
  e.Protocol = "agent-json";
  e.Origin = "agent";
  return e;
}

std::shared_ptr<DestinationsContext> Started() {
  auto c = std::make_shared<DestinationsContext>();
  c->Start();
  return c;
}

TEST(HTTPDestinationTest, URLs) {
  struct Case {
    std::string host;
    int64_t port;
    bool ssl;
    uint8_t version;
    std::string track, want;
  };
  for (const auto& c : std::vector<Case>{
           {"h", 0, true, 2, "t", "https://h/api/v2/t"},
           {"h", 0, true, 1, "t", "https://h/v1/input"},
           {"h", 0, true, 2, "", "https://h/v1/input"},
           {"h", 10516, false, 2, "logs", "http://h:10516/api/v2/logs"},
       }) {
    config::Endpoint e;
    e.Host = c.host;
    e.Port = c.port;
    e.UseSSL = c.ssl;
    e.Version = c.version;
    e.TrackType = c.track;
    EXPECT_EQ(BuildURL(e), c.want);
  }
}

TEST(HTTPDestinationTest, PostsGzipWithHeaders) {
  testutil::Intake intake;
  Destination d(Local(intake.Port()), "application/json", Started(), 0);
  ASSERT_FALSE(d.Send(R"([{"message":"hi"}])"));
  auto seen = intake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v2/logs");
  EXPECT_EQ(seen[0].body, R"([{"message":"hi"}])");
  EXPECT_EQ(seen[0].Header("Zr-Api-Key"), "key1");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("Content-Encoding"), "gzip");
  EXPECT_EQ(seen[0].Header("Zr-Protocol"), "agent-json");
  EXPECT_EQ(seen[0].Header("Zr-Evp-Origin"), "agent");
  EXPECT_FALSE(seen[0].Header("Zr-Evp-Origin-Version").empty());
}

// The compressors are reused between payloads and by concurrent sends:
// every body must still be the gzip stream of its own payload alone.
TEST(HTTPDestinationTest, EveryBodyIsItsOwnGzipStream) {
  testutil::Intake intake;
  Destination d(Local(intake.Port()), "application/json", Started(), 0);
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; t++) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        const std::string payload =
            "[" + std::to_string(t * 100 + i) + std::string(static_cast<size_t>(i * 500), 'z') + "]";
        EXPECT_FALSE(d.Send(payload));
      }
    });
  }
  for (auto& s : senders) s.join();
  std::set<std::string> want, got;
  for (int t = 0; t < 4; t++) {
    for (int i = 0; i < 10; i++) {
      want.insert("[" + std::to_string(t * 100 + i) + std::string(static_cast<size_t>(i * 500), 'z') + "]");
    }
  }
  for (const auto& r : intake.Requests()) got.insert(r.body);
  EXPECT_EQ(got, want);
}

TEST(HTTPDestinationTest, IdentityWithoutOriginOrProtocol) {
  testutil::Intake intake;
  auto e = Local(intake.Port(), false);
  e.Origin.clear();
  e.Protocol.clear();
  Destination d(e, "application/json", Started(), 0);
  ASSERT_FALSE(d.Send("abc"));
  auto seen = intake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rawBody, "abc");
  EXPECT_EQ(seen[0].Header("Content-Encoding"), "identity");
  EXPECT_EQ(seen[0].Header("Zr-Protocol"), "");
  EXPECT_EQ(seen[0].Header("Zr-Evp-Origin"), "");
  EXPECT_EQ(seen[0].Header("Zr-Evp-Origin-Version"), "");
}

TEST(HTTPDestinationTest, StatusClasses) {
  struct Case {
    int status;
    bool isErr, retryable;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{200, false, false, ""},
                                         {302, false, false, ""},
                                         {400, true, false, "client error"},
                                         {403, true, false, "client error"},
                                         {429, true, true, "server error"},
                                         {500, true, true, "server error"},
                                         {503, true, true, "server error"}}) {
    SCOPED_TRACE(c.status);
    testutil::Intake intake({c.status});
    auto e = Local(intake.Port());
    e.BackoffBase = 0.001;  // keep the pacing out of the test's way
    e.BackoffMax = 0.002;
    Destination d(e, "application/json", Started(), 0);
    util::Error err = d.Send("x");
    EXPECT_EQ(static_cast<bool>(err), c.isErr);
    EXPECT_EQ(IsRetryable(err), c.retryable);
    if (c.isErr) {
      EXPECT_EQ(err.message(), c.text);
    }
  }
}

TEST(HTTPDestinationTest, RetryableFailurePacesTheNextSend) {
  testutil::Intake intake({503});
  Destination d(Local(intake.Port()), "application/json", Started(), 0);
  EXPECT_TRUE(IsRetryable(d.Send("x")));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(d.Send("x"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));  // 1 to 2 s with one error
}

TEST(HTTPDestinationTest, StoppingTheContextEndsTheBackoffWait) {
  testutil::Intake intake({503});
  auto ctx = Started();
  Destination d(Local(intake.Port()), "application/json", ctx, 0);
  ctx->Stop();
  (void)d.Send("x");
  util::Error err = d.Send("y");  // no wait: the context is done
  EXPECT_TRUE(util::Is(err, util::ErrCanceled())) << err.message();
}

TEST(HTTPDestinationTest, DownIntakeIsRetryable) {
  int port;
  {
    testutil::Intake gone;
    port = gone.Port();
  }
  Destination d(Local(port), "application/json", Started(), 0);
  EXPECT_TRUE(IsRetryable(d.Send("x")));
}

TEST(HTTPDestinationTest, Connectivity) {
  testutil::Intake ok;
  EXPECT_TRUE(CheckConnectivity(Local(ok.Port())));
  auto seen = ok.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "");
  EXPECT_FALSE(seen[0].rawBody.empty());  // the gzip stream of nothing
  testutil::Intake notFound({404});
  EXPECT_FALSE(CheckConnectivity(Local(notFound.Port())));
  testutil::Intake busy({500});
  EXPECT_FALSE(CheckConnectivity(Local(busy.Port())));
}

TEST(HTTPDestinationTest, FullBackgroundQueueDropsAndCounts) {
  testutil::Intake intake;
  intake.Hang(true);
  auto e = Local(intake.Port());
  e.Host = "localhost";  // its own counter
  Destination d(e, "application/json", Started(), 0);
  const auto& m = metrics::Get();
  for (int i = 0; i < 102; i++) d.SendAsync("p");  // one in flight, 100 queued
  ASSERT_TRUE(util::Eventually([&] {
    auto v = std::dynamic_pointer_cast<expvar::Int>(m.DestinationLogsDropped->Get("localhost"));
    return v && v->Value() >= 1;
  }));
  for (int i = 0; i < 5; i++) d.SendAsync("p");  // never waits
  intake.Hang(false);
}

}  // namespace
}  // namespace kelvane::logs::client::http
