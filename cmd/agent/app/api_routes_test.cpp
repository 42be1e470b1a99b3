#include "cmd/agent/app/api_routes.h"

#include <gtest/gtest.h>

#include <thread>

#include "cmd/agent/common/common.h"
#include "pkg/api/apiutil/apiutil_impl.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"

namespace kelvane::agent::app {
namespace {

const std::string kRouteTok(64, 'd');

class AgentRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::kelvane::api::apiutil::SetAuthTokenForTest(kRouteTok);
    cfg_ = config::NewConfig("kelvane", "KEL_TEST_ROUTES", cascara::Replacer{{".", "_"}});
    config::InitConfig(*cfg_);
    cfg_->Set("api_key", "0123456789abcdef0123456789abcdef");
    router_ = NewAgentRouter(*cfg_, [] { return static_cast<const zepstatsd::Server*>(nullptr); });
  }
  void TearDown() override { ::kelvane::api::apiutil::ResetAuthTokenForTest(); }
  api::Response Call(std::string method, std::string path) {
    api::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.authorization = "Bearer " + kRouteTok;
    return router_->Serve(std::move(r));
  }
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<api::Router> router_;
};

// What the routes answer while their subsystems are absent.
TEST_F(AgentRoutesTest, AnswersOfAbsentComponents) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/agent/py/status", 200, ""},
           {"GET", "/agent/foo/status", 404, "bad url or resource does not exist\n"},
           {"POST", "/agent/jmx/status", 404, "bad url or resource does not exist\n"},
           {"GET", "/agent/jmx/configs", 404, "bad url or resource does not exist\n"},
           {"GET", "/agent/config-check", 503, "{\"error\":\"agent not initialized\"}\n"},
           {"POST", "/agent/stream-logs", 405, "The logs agent is not running\n"},
           {"GET", "/agent/gui/csrf-token", 200, ""},
           {"GET", "/agent/tagger-list", 200, R"({"entities":{}})"},
           {"GET", "/agent/zepstatsd-stats", 400,
            R"({"error":"Zepstatsd not enabled in the Agent configuration","error_type":"no server"})"},
           {"POST", "/agent/status", 405, ""},
           {"GET", "/check/", 200, "Not yet implemented."},
           {"DELETE", "/check/foo", 200, "Not yet implemented."},
           {"POST", "/check/foo/reload", 200, "Not yet implemented."},
       }) {
    api::Response r = Call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
  api::Response status = Call("GET", "/agent/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.contentType, "application/json");
  EXPECT_NE(status.body.find("\"flavor\":\"agent\""), std::string::npos) << status.body;
  api::Response formatted = Call("GET", "/agent/status/formatted");
  EXPECT_EQ(formatted.status, 200);
  EXPECT_NE(formatted.body.find("\nAgent (v"), std::string::npos) << formatted.body;
  EXPECT_NE(formatted.body.find("APM Agent\n"), std::string::npos);
  api::Response flare = Call("POST", "/agent/flare");
  EXPECT_EQ(flare.status, 500);
}

TEST_F(AgentRoutesTest, ConfigIsScrubbed) {
  api::Response r = Call("GET", "/agent/config");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("0123456789abcdef0123456789abcdef"), std::string::npos);
  EXPECT_NE(r.body.find("bcdef"), std::string::npos) << "the key's end stays visible";
}

TEST_F(AgentRoutesTest, StopHandsTheRequestToTheRunLoop) {
  std::optional<bool> got;
  std::thread loop([&] { got = common::StopQueue().Recv(); });
  api::Response r = Call("POST", "/agent/stop");
  loop.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\"\"");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
}

}  // namespace
}  // namespace kelvane::agent::app
