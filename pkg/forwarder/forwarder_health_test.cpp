#include "pkg/forwarder/forwarder_health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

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

const std::string kFake(32, '0');

ResolverMap Resolvers(const std::vector<std::pair<std::string, std::vector<std::string>>>& domains) {
  ResolverMap m;
  for (const auto& [d, keys] : domains) m[d] = std::make_shared<resolver::SingleDomainResolver>(d, keys);
  return m;
}

std::string KeyStatus(const std::string& key) {
  auto v = std::dynamic_pointer_cast<expvar::String>(
      GetForwarderCounters().APIKeyStatus->Get("API key ending with " + key.substr(key.size() - 5)));
  return v ? v->Value() : "";
}

class ForwarderHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::logtest::ResetForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec_, "debug");
  }
  void TearDown() override { log::logtest::ResetForTest(); }
  bool Logged(const std::string& needle) const {
    for (const auto& m : rec_->Messages()) {
      if (m.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::shared_ptr<log::logtest::Recorder> rec_;
};

TEST_F(ForwarderHealthTest, FakeKeySkipsValidation) {
  Receiver rx;
  forwarderHealth h(Resolvers({{rx.URL(), {kFake}}}), false, 60min);
  h.init();
  EXPECT_TRUE(h.hasValidAPIKey());
  EXPECT_EQ(KeyStatus(kFake), "Fake API Key that skips validation");
  EXPECT_TRUE(rx.Requests().empty());
}

TEST_F(ForwarderHealthTest, KeyStatusesByAnswer) {
  struct Case {
    int status;  // 0: nothing listening
    bool passResult;
    const char* keyStatus;
    const char* errorPart;
  };
  const Case cases[] = {
      {200, true, "API Key valid", ""},
      {403, false, "API Key invalid", ""},
      {401, true, "Unable to validate API Key", "Unexpected response code from the apikey validation endpoint: 401"},
      {500, true, "Unable to validate API Key", "Unexpected response code from the apikey validation endpoint: 500"},
      {0, true, "Unable to validate API Key", ""},
  };
  int i = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.status);
    const std::string key = "abcdefabcdefabcdefabcdefabcd" + std::to_string(1000 + i++);
    std::unique_ptr<Receiver> rx;
    std::string url = "http://127.0.0.1:" + std::to_string(Receiver::FreePort());
    if (tc.status) {
      rx = std::make_unique<Receiver>();
      rx->SetScript(R"([{"path": "/api/v1/validate", "status": )" + std::to_string(tc.status) + "}]");
      url = rx->URL();
    }
    forwarderHealth h(Resolvers({{url, {key}}}), false, 60min);
    h.init();
    EXPECT_EQ(h.hasValidAPIKey(), tc.passResult);
    EXPECT_EQ(KeyStatus(key), tc.keyStatus);
    auto valid = h.validateAPIKey(key, url);
    EXPECT_EQ(valid.value_or(false), tc.status == 200);
    const std::string err = valid ? "" : valid.error().message();
    if (*tc.errorPart) {
      EXPECT_THAT(err, HasSubstr(tc.errorPart));
    }
    // The key never shows unmasked in an error.
    EXPECT_THAT(err, ::testing::Not(HasSubstr(key)));
    if (rx) {
      auto reqs = rx->Requests("/api/v1/validate");
      ASSERT_FALSE(reqs.empty());
      EXPECT_EQ(reqs[0]["method"], "GET");
      EXPECT_EQ(reqs[0]["raw_query"], "api_key=" + key);
      auto ua = Receiver::HeaderValues(reqs[0], "User-Agent");
      ASSERT_EQ(ua.size(), 1u);
      EXPECT_THAT(ua[0], ::testing::StartsWith("zephrel-agent/"));
    }
  }
  // Log lines show the key masked.
  for (const auto& m : rec_->Messages()) EXPECT_THAT(m, ::testing::Not(HasSubstr("abcdefabcdefabcdefabcdefabcd")));
  EXPECT_TRUE(Logged("api_key '***************************d1000' for domain "));
}

// One key refused and one accepted: ready. Later both refused: the loop
// logs the error and ends; Stop then returns at once.
TEST_F(ForwarderHealthTest, TurnsUnhealthyWhenEveryKeyIsRefused) {
  Receiver a, b;
  a.SetScript(R"([{"path": "/api/v1/validate", "status": 403}])");
  b.SetScript(R"([{"path": "/api/v1/validate", "status": 200}])");
  const std::string ka = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1", kb = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb2";
  util::FakeClock clock;
  forwarderHealth h(Resolvers({{a.URL(), {ka}}, {b.URL(), {kb}}}), false, 60min, clock);
  h.Start();
  ASSERT_TRUE(util::Eventually([&] { return KeyStatus(ka) == "API Key invalid" && KeyStatus(kb) == "API Key valid"; }, 20s));
  ASSERT_TRUE(clock.BlockUntil(1));
  EXPECT_FALSE(h.LoopEnded());
  EXPECT_EQ(h.timeout, 5s);

  b.SetScript(R"([{"path": "/api/v1/validate", "status": 403}])");
  clock.Add(60min);
  ASSERT_TRUE(util::Eventually([&] { return h.LoopEnded(); }, 20s));
  EXPECT_EQ(KeyStatus(kb), "API Key invalid");
  EXPECT_TRUE(Logged("No valid api key found, reporting the forwarder as unhealthy."));
  h.Stop();
  EXPECT_EQ(b.Requests().size(), 2u);
}

TEST_F(ForwarderHealthTest, NoDestinationIsUnhealthyAtOnce) {
  util::FakeClock clock;
  forwarderHealth h({}, false, 60min, clock);
  h.Start();
  ASSERT_TRUE(util::Eventually([&] { return h.LoopEnded(); }, 20s));
  EXPECT_TRUE(Logged("No valid api key found, reporting the forwarder as unhealthy."));
  h.Stop();
}

TEST_F(ForwarderHealthTest, DisabledCheckerDoesNothing) {
  Receiver rx;
  forwarderHealth h(Resolvers({{rx.URL(), {"k"}}}), true, 60min);
  h.Start();
  EXPECT_FALSE(h.HealthHandle());
  h.Stop();
  EXPECT_TRUE(rx.Requests().empty());
}

TEST_F(ForwarderHealthTest, ValidationBasesAndTimeout) {
  forwarderHealth h(Resolvers({{"https://app.kelvane.com", {"k1"}},
                               {"https://app.us3.kelvane.com", {"k2"}},
                               {"https://custom.kelvane.com", {"k1"}},
                               {"http://127.0.0.1:8080", {"k3"}}}),
                    false, 60min);
  h.init();
  std::map<std::string, std::vector<std::string>, std::less<>> want{
      {"https://api.kelvane.com", {"k1", "k1"}},
      {"https://api.us3.kelvane.com", {"k2"}},
      {"http://127.0.0.1:8080", {"k3"}},
  };
  EXPECT_EQ(h.keysPerAPIEndpoint, want);
  EXPECT_EQ(h.timeout, util::Duration(2500000000));

  forwarderHealth three(Resolvers({{"http://127.0.0.1:1", {"a", "b", "c"}}}), false, 60min);
  three.init();
  EXPECT_EQ(three.timeout, util::Duration(3333333333));
}

TEST_F(ForwarderHealthTest, EmptyKeyUnreachableDomainEnds) {
  // The transport error of an empty key once never ended the masking.
  forwarderHealth h(Resolvers({{"http://127.0.0.1:1", {""}}}), false, 60min);
  h.init();
  auto valid = h.validateAPIKey("", "http://127.0.0.1:1");
  EXPECT_FALSE(valid);
}

TEST(HideAPIKeyTest, KeepsTheLastFiveCharacters) {
  EXPECT_EQ(HideAPIKey("0123456789abcdef0123456789abcdef"), "***************************bcdef");
  EXPECT_EQ(HideAPIKey("abc"), "***");
}

}  // namespace
}  // namespace kelvane::forwarder
