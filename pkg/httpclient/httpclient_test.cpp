#include "pkg/httpclient/httpclient.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <mutex>
#include <sstream>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/forwarder/transaction/test_receiver_testutil.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::httpclient {
namespace {

using kelvane::testutil::Receiver;
using namespace std::chrono_literals;

// Not hexadecimal and with a '-': a key the generic log scrubbing would
// not recognise, so only the client's own masking can hide it.
const std::string kKey = "secret-api-key-XYZ12";
const std::string kMasked = std::string(kKey.size() - 5, '*') + "XYZ12";

struct Recorded {
  std::mutex mu;
  std::vector<util::Duration> waits;
  std::vector<std::string> lines;
};

std::shared_ptr<retryableHTTPClient> NewTestClient(const std::string& host, std::shared_ptr<Recorded> rec,
                                                   std::string key = kKey) {
  ClientHost h;
  h.APIKey = std::move(key);
  h.Host = host;
  h.ContentEncoding = std::make_shared<GzipContentEncoding>(9);
  RetryPolicy p;
  p.sleep = [rec](util::Duration d) {
    std::lock_guard l(rec->mu);
    rec->waits.push_back(d);
  };
  p.logLine = [rec](const std::string& line) {
    std::lock_guard l(rec->mu);
    rec->lines.push_back(line);
  };
  return std::make_shared<retryableHTTPClient>(std::move(h), std::move(p));
}

void ExpectNoKey(const std::shared_ptr<Recorded>& rec, const HTTPResponse& r) {
  EXPECT_EQ(r.Err.message().find(kKey), std::string::npos) << r.Err.message();
  for (const auto& l : rec->lines) EXPECT_EQ(l.find(kKey), std::string::npos) << l;
}

class HTTPClientTest : public ::testing::Test {
 protected:
  Receiver rx_;
  std::shared_ptr<Recorded> rec_ = std::make_shared<Recorded>();
};

TEST_F(HTTPClientTest, ServiceUnavailableEveryTimeGivesUpAfterFiveAttempts) {
  rx_.SetScript(R"([{"path": "/intake", "status": 503}])");
  auto c = NewTestClient(rx_.URL(), rec_);
  const std::string body = R"({"transactions": [1, 2, 3]})";
  auto r = c->Post("intake", body);
  EXPECT_FALSE(r.Response.has_value());
  EXPECT_EQ(r.RequestPayload, body);
  const std::string url = rx_.URL() + "/intake?api_key=" + kMasked;
  EXPECT_EQ(r.Err.message(),
            "POST " + url + " giving up after 5 attempt(s): unexpected HTTP status 503 Service Unavailable");
  EXPECT_EQ(rec_->waits, (std::vector<util::Duration>{1s, 2s, 4s, 8s}));
  EXPECT_EQ(rec_->lines.front(), "[DEBUG] POST " + url);
  EXPECT_NE(std::find(rec_->lines.begin(), rec_->lines.end(),
                      "[DEBUG] POST " + url + " (status: 503): retrying in 8s (1 left)"),
            rec_->lines.end());
  ExpectNoKey(rec_, r);

  auto reqs = rx_.WaitForRequests(5, "/intake");
  ASSERT_EQ(reqs.size(), 5u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q["method"], "POST");
    EXPECT_EQ(q["raw_query"], "api_key=" + kKey);
    EXPECT_EQ(Receiver::Body(q), body);  // the receiver undid the gzip
    EXPECT_EQ(Receiver::HeaderValues(q, "Content-Encoding"), std::vector<std::string>{"gzip"});
    EXPECT_EQ(Receiver::HeaderValues(q, "Kel-Api-Key"), std::vector<std::string>{kKey});
    EXPECT_EQ(Receiver::HeaderValues(q, "Kel-Hostname"), std::vector<std::string>{rx_.URL()});
    EXPECT_EQ(Receiver::HeaderValues(q, "Kel-Agent-Version").size(), 1u);
    EXPECT_EQ(Receiver::HeaderValues(q, "Content-Type"), std::vector<std::string>{"application/json"});
  }
}

// Retry-After is honoured on 429 and 503 but never beyond the longest
// back-off wait.
TEST_F(HTTPClientTest, RetryAfterIsHonouredUpToTheBackoffMaximum) {
  struct Case {
    const char* name;
    int status;
    const char* retryAfter;  // nullptr: none
    util::Duration want;
  };
  const std::vector<Case> cases = {
      {"429 with seconds", 429, "3", 3s},
      {"503 with seconds", 503, "2", 2s},
      {"hour-long wait is capped", 429, "3600", 10s},
      {"date form is ignored", 429, "Wed, 21 Oct 2015 07:28:00 GMT", 1s},
      {"500 ignores it", 500, "7", 1s},
      {"429 without it", 429, nullptr, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_->waits.clear();
    std::string headers = c.retryAfter ? util::Sprintf(R"(, "headers": {"Retry-After": "%s"})", c.retryAfter) : "";
    rx_.SetScript(util::Sprintf(
        R"([{"path": "/intake", "responses": [{"status": %d, "times": 1%s}, {"status": 200}]}])", c.status, headers));
    auto r = NewTestClient(rx_.URL(), rec_)->Post("intake", "{}");
    ASSERT_FALSE(r.Err) << r.Err.message();
    ASSERT_TRUE(r.Response.has_value());
    EXPECT_EQ(r.Response->status, 200);
    EXPECT_EQ(rec_->waits, std::vector<util::Duration>{c.want});
  }
}

TEST_F(HTTPClientTest, StatusesThatEndTheCall) {
  struct Case {
    int status;
    int wantAttempts;
  };
  for (const Case& c : std::vector<Case>{{404, 1}, {400, 1}, {403, 1}, {501, 1}, {202, 1}}) {
    SCOPED_TRACE(c.status);
    rx_.Reset();
    rec_->waits.clear();
    rx_.SetScript(util::Sprintf(R"([{"path": "/intake", "status": %d, "body": "nope"}])", c.status));
    auto r = NewTestClient(rx_.URL(), rec_)->Post("intake", "{}");
    EXPECT_FALSE(r.Err) << r.Err.message();
    ASSERT_TRUE(r.Response.has_value());
    EXPECT_EQ(r.Response->status, c.status);
    EXPECT_EQ(r.Response->body, "nope");
    EXPECT_TRUE(rec_->waits.empty());
    EXPECT_EQ(rx_.Requests("/intake").size(), static_cast<size_t>(c.wantAttempts));
  }
}

TEST_F(HTTPClientTest, TooManyRequestsToTheEndHasNoCause) {
  rx_.SetScript(R"([{"path": "/intake", "status": 429}])");
  auto r = NewTestClient(rx_.URL(), rec_)->Put("intake", "{}");
  EXPECT_EQ(r.Err.message(), "PUT " + rx_.URL() + "/intake?api_key=" + kMasked + " giving up after 5 attempt(s)");
  EXPECT_EQ(rx_.Requests("/intake").size(), 5u);
}

TEST_F(HTTPClientTest, GetHasNoBodyAndBaseURLWithSlashGivesADoubleSlash) {
  auto r = NewTestClient(rx_.URL() + "/", rec_)->Get("intake");
  ASSERT_FALSE(r.Err) << r.Err.message();
  auto reqs = rx_.WaitForRequests(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["path"], "//intake");
  EXPECT_EQ(reqs[0]["body_size"], 0);
  EXPECT_TRUE(Receiver::HeaderValues(reqs[0], "Content-Encoding").empty());
  EXPECT_EQ(Receiver::HeaderValues(reqs[0], "Content-Type"), std::vector<std::string>{"application/json"});
}

TEST(HTTPClient, ReceiverDownRetriesThenGivesUpWithTheMaskedCause) {
  auto rec = std::make_shared<Recorded>();
  const std::string host = "http://127.0.0.1:" + std::to_string(Receiver::FreePort());
  auto r = NewTestClient(host, rec)->Post("intake", "{}");
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err.message().starts_with("POST " + host + "/intake?api_key=" + kMasked +
                                          " giving up after 5 attempt(s): "))
      << r.Err.message();
  EXPECT_EQ(rec->waits.size(), 4u);
  EXPECT_EQ(std::count_if(rec->lines.begin(), rec->lines.end(),
                          [](const std::string& l) { return l.starts_with("[ERR] POST "); }),
            5);
  ExpectNoKey(rec, r);
}

TEST(HTTPClient, FailuresThatAreNotRetried) {
  auto rec = std::make_shared<Recorded>();
  // No base URL: no scheme, so no retry.
  auto empty = NewTestClient("", rec)->Post("intake", "{}");
  ASSERT_TRUE(empty.Err);
  EXPECT_NE(empty.Err.message().find("giving up after 1 attempt(s)"), std::string::npos) << empty.Err.message();
  EXPECT_NE(empty.Err.message().find("unsupported protocol scheme"), std::string::npos);
  EXPECT_TRUE(rec->waits.empty());
  ExpectNoKey(rec, empty);

  // A base URL that does not parse: nothing is sent.
  auto bad = NewTestClient("http://[::1", rec)->Post("intake", "{}");
  EXPECT_TRUE(bad.Err.message().starts_with("could not create request to http://[::1/intake: "))
      << bad.Err.message();
  EXPECT_TRUE(bad.RequestPayload.empty());
  ExpectNoKey(rec, bad);
}

TEST(HTTPClient, GzipAtBestCompression) {
  GzipContentEncoding g(9);
  std::string body(10000, 'a');
  auto out = g.encode(body);
  ASSERT_TRUE(out.has_value());
  ASSERT_GT(out->size(), 10u);
  EXPECT_EQ(static_cast<uint8_t>((*out)[0]), 0x1f);
  EXPECT_EQ(static_cast<uint8_t>((*out)[1]), 0x8b);
  EXPECT_EQ(static_cast<uint8_t>((*out)[8]), 2);  // XFL: best compression
  std::string back(body.size() + 1, '\0');
  z_stream zs{};
  ASSERT_EQ(inflateInit2(&zs, 31), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(out->data());
  zs.avail_in = static_cast<uInt>(out->size());
  zs.next_out = reinterpret_cast<Bytef*>(back.data());
  zs.avail_out = static_cast<uInt>(back.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  back.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(back, body);
  // An impossible level falls back to the uncompressed body.
  EXPECT_FALSE(GzipContentEncoding(42).encode("x").has_value());
}

TEST(HTTPClient, SettingsFromTheConfiguration) {
  auto recorder = std::make_shared<log::logtest::Recorder>();
  log::logtest::ResetForTest();
  log::SetupLogger(recorder, "debug");
  struct Case {
    const char* name;
    const char* yaml;
    bool wantNoProxy;
    bool wantProxy;
    const char* wantLog;
  };
  const std::vector<Case> cases = {
      {"proxy used", "kel_url: https://intake.example\nproxy:\n  https: http://proxy.example:3128\n", false, true,
       "configuring proxy through: http://proxy.example:3128"},
      {"exact no_proxy entry", "kel_url: https://intake.example\nproxy:\n  https: http://p.example:3128\n  no_proxy: [https://intake.example]\n",
       true, true, nullptr},
      {"no suffix matching", "kel_url: https://intake.example\nproxy:\n  https: http://p.example:3128\n  no_proxy: [intake.example]\n",
       false, true, "configuring proxy through: http://p.example:3128"},
      {"bad proxy URL", "kel_url: https://intake.example\nproxy:\n  https: \"http://[bad\"\n", false, false,
       "Failed to parse proxy URL from proxy.https configuration: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = recorder->Messages().size();
    auto cfg = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
    config::InitConfig(*cfg);
    cfg->SetConfigType("yaml");
    std::istringstream in(std::string(c.yaml) + "api_key: abcdefghij\ntransactional_forwarder_retry_min: 2s\n");
    ASSERT_FALSE(cfg->ReadConfig(in));
    auto client = makeRetryableHTTPClientWith(*cfg, "kel_url");
    EXPECT_EQ(client->host().Host, "https://intake.example");
    EXPECT_EQ(client->host().APIKey, "abcdefghij");
    EXPECT_EQ(client->host().NoProxy, c.wantNoProxy);
    EXPECT_EQ(client->host().ProxyURL.has_value(), c.wantProxy);
    auto msgs = recorder->Messages();
    bool found = false;
    for (size_t i = before; i < msgs.size(); i++) found |= c.wantLog && msgs[i].starts_with(c.wantLog);
    EXPECT_EQ(found, c.wantLog != nullptr);
  }
  log::logtest::ResetForTest();
}

}  // namespace
}  // namespace kelvane::httpclient
